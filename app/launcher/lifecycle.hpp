#pragma once
// The setup step and the exit handler, shared by both transports.

#include <string>

#include "app/commands/app.hpp"
#include "core/result.hpp"

namespace quilmora {

class CommandDispatcher;

// Once, before any page call is served: determines the data root, reads the
// stored session's tokens for the scrub of records, and runs the
// diagnostics' start-up work. A failure is fatal to the application.
Result<void, std::string> run_setup_step(App& app, CommandDispatcher& dispatcher);

// The setup step, then the dispatcher opened to page calls: what every shell
// runs once its event loop is up. An exception becomes the failure's text.
Result<void, std::string> run_setup_and_open(App& app, CommandDispatcher& dispatcher) noexcept;

// Once, when the event loop ends in the orderly way: stops the report
// deliveries (at most k_delivery_exit_grace plus about a second for a report
// in flight) and removes the running marker. Never fails.
void run_exit_handler(App& app) noexcept;

}  // namespace quilmora
