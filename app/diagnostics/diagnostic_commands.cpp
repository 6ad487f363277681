#include "app/diagnostics/diagnostic_commands.hpp"

#include <future>
#include <memory>

#include "app/accounts/session_store.hpp"
#include "app/launch/delivery_target.hpp"
#include "app/reports/delivery_lane.hpp"
#include "app/reports/launcher_record.hpp"
#include "app/reports/report_delivery.hpp"
#include "core/utf8_text.hpp"

namespace quilmora {
namespace {

constexpr std::size_t k_phase_chars = 40;
constexpr std::size_t k_summary_chars = 500;
constexpr std::size_t k_details_chars = 96000;
constexpr std::uint32_t k_flush_window = 100;

// Hands the stored `record` to the delivery lane with the profile and session
// of this moment (local files only). When the attempt cannot even start (no
// target, no report URL, no token) it is Failed at once, as it would be on
// the lane, and nothing is queued.
void queue_delivery(const App& app, const std::filesystem::path& data_root, ErrorRecord record) {
  auto target = current_delivery_target(app, data_root);
  if (!target || !target->report_url || target->access_token.empty()) {
    (void)deliver_to(data_root, record, target);
    return;
  }
  std::string report_id = record.report_id;
  auto job = std::make_shared<std::pair<ErrorRecord, DeliveryTarget>>(std::move(record),
                                                                      std::move(*target));
  (void)post_delivery_job({std::move(report_id),
                           [data_root, job](const std::atomic<bool>& cancel) {
                             (void)deliver_to(data_root, job->first, job->second, &cancel);
                           },
                           {}});
}

// The flush itself, on the delivery lane: every pending record, oldest first,
// each taking over its own queued delivery so it is sent once.
CommandResult flush_pending(const App& app, const std::filesystem::path& data_root,
                            const std::atomic<bool>& cancel) {
  std::vector<ErrorRecord> waiting;
  {
    auto history = open_error_history(data_root);
    if (!history) {
      return fail(history.error());
    }
    auto pending = history->pending(k_flush_window);
    if (!pending) {
      return fail(pending.error().display());
    }
    waiting = std::move(pending).value();
  }
  std::uint32_t delivered = 0;
  for (const auto& record : waiting) {
    if (cancel.load()) {
      break;  // the exit: the rest stay pending
    }
    (void)take_queued_delivery(record.report_id);
    if (deliver_report(app, data_root, record, &cancel) == DeliveryStatus::Sent) {
      ++delivered;
    }
  }
  return OrderedJson(delivered);
}

}  // namespace

CommandResult record_launcher_error(App& app, const CommandCall& call) {
  auto data_root = app.data_root();
  if (!data_root) {
    return fail(data_root.error());
  }
  const std::string phase(cut_to_chars(call.string("phase"), k_phase_chars));
  ErrorRecordDetails details;
  details.summary = std::string(cut_to_chars(call.string("summary"), k_summary_chars));
  details.log_excerpt = std::string(cut_to_chars(call.string("details"), k_details_chars));
  const std::string severity = call.optional_string("severity").value_or("error");
  // The stored session's tokens are scrubbed even when no command has read it.
  load_session_secrets(app);
  ErrorRecord record =
      error_record("launcher", severity, "ui_error", phase, "launcher", std::move(details));
  {
    auto history = open_error_history(*data_root);
    if (!history) {
      return fail(history.error());
    }
    if (auto stored = history->record(record); !stored) {
      return fail(stored.error().display());
    }
  }
  std::string report_id = record.report_id;
  queue_delivery(app, *data_root, std::move(record));
  return OrderedJson(std::move(report_id));
}

CommandResult recent_errors(App& app, const CommandCall& call) {
  auto data_root = app.data_root();
  if (!data_root) {
    return fail(data_root.error());
  }
  auto history = open_error_history(*data_root);
  if (!history) {
    return fail(history.error());
  }
  auto records = history->recent(call.u32("limit"));
  if (!records) {
    return fail(records.error().display());
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& record : *records) {
    list.push_back(error_record_json(record));
  }
  return list;
}

CommandResult flush_error_reports(App& app, const CommandCall& /*call*/) {
  auto data_root = app.data_root();
  if (!data_root) {
    return fail(data_root.error());
  }
  auto answer = std::make_shared<std::promise<CommandResult>>();
  std::future<CommandResult> done = answer->get_future();
  (void)post_delivery_job({"",
                           [&app, root = *data_root, answer](const std::atomic<bool>& cancel) {
                             try {
                               answer->set_value(flush_pending(app, root, cancel));
                             } catch (...) {
                               answer->set_exception(std::current_exception());
                             }
                           },
                           // Dropped by the exit before it began: nothing was delivered.
                           [answer] { answer->set_value(OrderedJson(std::uint32_t{0})); }});
  return done.get();
}

void register_diagnostic_commands(CommandRegistry& registry) {
  registry.add({"record_launcher_error",
                CommandMode::Inline,
                {{"phase", ArgType::String},
                 {"summary", ArgType::String},
                 {"details", ArgType::String},
                 {"severity", ArgType::OptionalString}},
                record_launcher_error});
  registry.add(
      {"recent_errors", CommandMode::Inline, {{"limit", ArgType::UnsignedInt32}}, recent_errors});
  registry.add({"flush_error_reports", CommandMode::Worker, {}, flush_error_reports});
}

}  // namespace quilmora
