#include "app/launcher/lifecycle.hpp"

#include <exception>

#include "app/accounts/session_store.hpp"
#include "app/commands/command_registry.hpp"
#include "app/reports/delivery_lane.hpp"
#include "app/reports/running_marker.hpp"
#include "app/self_update/self_update.hpp"

namespace quilmora {

Result<void, std::string> run_setup_step(App& app, CommandDispatcher& dispatcher) {
  auto root = app.data_root();
  if (!root) {
    return fail(root.error());
  }
  // Before anything can be recorded: no record of this run may hold the
  // stored session's tokens, whether or not a command reads the session.
  load_session_secrets(app);
  // What an earlier self-update could not remove before its restart.
  remove_stale_update_downloads();
  return diagnostics_startup(app, dispatcher);
}

Result<void, std::string> run_setup_and_open(App& app, CommandDispatcher& dispatcher) noexcept {
  try {
    if (auto setup = run_setup_step(app, dispatcher); !setup) {
      return setup;
    }
    dispatcher.open();
    return {};
  } catch (const std::exception& error) {
    return fail(std::string(error.what()));
  } catch (...) {
    return fail(std::string("unknown failure"));
  }
}

void run_exit_handler(App& app) noexcept {
  // A report in flight gets a short grace; what is not sent by then stays
  // pending in the history for the next flush.
  stop_report_deliveries();
  diagnostics_exit(app);
}

}  // namespace quilmora
