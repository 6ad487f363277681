/*
 * Ties the app, the command table and the dispatcher into one object and passes start and stop on
 * to the lifecycle functions.
 */
#include "app/launcher/assembly.hpp"

#include <utility>

#include "app/launcher/command_table.hpp"
#include "app/launcher/lifecycle.hpp"
#include "app/net/http_client.hpp"
#include "app/os/platform.hpp"

namespace quilmora {

void prepare_launcher_process() {
  http::http_global_init();
  (void)os::running_executable();
}

// The dispatcher is built from the registry and the app, so the class must keep declaring it after
// both: declaration order decides construction.
Launcher::Launcher(Platform& platform, UpdaterSettings updater)
    : m_app(platform, std::move(updater)),
      m_registry(build_command_registry()),
      m_dispatcher(m_registry, m_app) {}

Result<void, std::string> Launcher::start() noexcept {
  return run_setup_and_open(m_app, m_dispatcher);
}

void Launcher::stop() noexcept {
  run_exit_handler(m_app);
}

}  // namespace quilmora
