/*
 * Setup succeeds once the data root is available and otherwise passes on its error; exit does
 * nothing.
 */
#include "main/lifecycle.hpp"

#include "main/command_registry.hpp"

namespace quilmora {

Result<void, std::string> run_setup_step(App& app, CommandDispatcher& dispatcher) {
  (void)dispatcher;
  auto root = app.data_root();
  if (!root) {
    return fail(root.error());
  }
  return {};
}

void run_exit_handler(App& app) noexcept { (void)app; }

}  // namespace quilmora
