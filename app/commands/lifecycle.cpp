#include "app/commands/lifecycle.hpp"

#include "app/commands/command_registry.hpp"
#include "app/diagnostics/delivery_lane.hpp"
#include "app/diagnostics/running_marker.hpp"

namespace quilmora {

Result<void, std::string> run_setup_step(App& app, CommandDispatcher& dispatcher) {
  auto root = app.data_root();
  if (!root) {
    return fail(root.error());
  }
  return diagnostics_startup(app, dispatcher);
}

void run_exit_handler(App& app) noexcept {
  // A report in flight gets a short grace; what is not sent by then stays
  // pending in the history for the next flush.
  stop_report_deliveries();
  diagnostics_exit(app);
}

}  // namespace quilmora
