#include "app/commands/lifecycle.hpp"

#include "app/commands/command_registry.hpp"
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
  diagnostics_exit(app);
}

}  // namespace quilmora
