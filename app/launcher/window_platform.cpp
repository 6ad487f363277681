/*
 * Answers path queries through the platform layer and hands events and restart requests to the two
 * callbacks given by the shell. Events go straight through on the caller's thread, while a restart
 * is queued for the UI thread.
 */
#include "app/launcher/window_platform.hpp"

#include <utility>

#include "app/commands/app_config.hpp"
#include "app/os/platform.hpp"

namespace quilmora {

WindowPlatform::WindowPlatform(EmitEvent emit, RunOnUi run_on_ui)
    : m_emit(std::move(emit)), m_run_on_ui(std::move(run_on_ui)) {}

Result<std::filesystem::path, std::string> WindowPlatform::data_root() const {
  return os::platform_data_root(config::k_bundle_identifier);
}

Result<std::filesystem::path, std::string> WindowPlatform::resource_dir() const {
  return os::bundled_resource_dir();
}

void WindowPlatform::emit_event(std::string_view name, const OrderedJson& payload) {
  m_emit(name, payload);
}

void WindowPlatform::request_restart() {
  // The handler is tested inside the task because it belongs to the UI thread. The task holds a
  // bare this, so the platform must outlive it.
  m_run_on_ui([this] {
    if (!m_restart) {
      return;
    }
    try {
      m_restart();
    } catch (...) {
      // Nothing can be reported from here; the launcher keeps running.
    }
  });
}

}  // namespace quilmora
