/*
 * Binds the platform's calls to the devserver's parts: the data root follows from the bundle
 * identifier, events go straight to the hub, and restarts to an optional callback.
 */
#include "shell/devserver/devserver_platform.hpp"

#include "app/commands/app_config.hpp"
#include "app/os/platform.hpp"

namespace quilmora::devserver {

Result<std::filesystem::path, std::string> DevserverPlatform::data_root() const {
  return os::platform_data_root(config::k_bundle_identifier);
}

void DevserverPlatform::emit_event(std::string_view name, const OrderedJson& payload) {
  m_events.publish(name, payload);
}

void DevserverPlatform::request_restart() {
  if (m_on_restart) {
    m_on_restart();
  }
}

}  // namespace quilmora::devserver
