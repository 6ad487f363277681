#pragma once
// The page's diagnostic commands: record_launcher_error, recent_errors and
// flush_error_reports.

#include "app/commands/command_registry.hpp"

namespace quilmora {

// Stores a "ui_error" record from the page (phase cut to 40 characters,
// summary to 500, details to 96,000; severity "error" when none is given),
// then queues its delivery on the delivery lane (app/reports/
// delivery_lane.hpp) and answers at once with the record's report_id: the
// inline lane never waits on the report endpoint. Fails only when the record
// cannot be stored. Deliveries go out one by one in the order recorded.
CommandResult record_launcher_error(App& app, const CommandCall& call);

// The newest `limit` records (at most 2,000), newest first.
CommandResult recent_errors(App& app, const CommandCall& call);

// Delivers the waiting reports among the newest 100 rows, oldest first, one
// after another; answers how many were delivered. Runs on the delivery lane
// behind the deliveries already queued and waits for it, so it is a worker
// command: it never holds the inline lane.
CommandResult flush_error_reports(App& app, const CommandCall& call);

void register_diagnostic_commands(CommandRegistry& registry);

}  // namespace quilmora
