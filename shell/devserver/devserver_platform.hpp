#pragma once
// The platform as the loopback devserver provides it: the launcher's own
// data-root rule, a chosen resource folder, events fanned out to the page's
// event streams, and restarts handed to the host's main loop.

#include <filesystem>
#include <functional>

#include "app/commands/platform.hpp"
#include "shell/devserver/event_hub.hpp"

namespace quilmora::devserver {

class DevserverPlatform final : public Platform {
 public:
  // `on_restart` is called from whichever thread asks for a restart; it must
  // only signal the main loop and return.
  DevserverPlatform(Result<std::filesystem::path, std::string> resource_dir, EventHub& events,
                    std::function<void()> on_restart)
      : m_resource_dir(std::move(resource_dir)),
        m_events(events),
        m_on_restart(std::move(on_restart)) {}

  Result<std::filesystem::path, std::string> data_root() const override;
  Result<std::filesystem::path, std::string> resource_dir() const override {
    return m_resource_dir;
  }
  void emit_event(std::string_view name, const OrderedJson& payload) override;
  void request_restart() override;

 private:
  Result<std::filesystem::path, std::string> m_resource_dir;
  EventHub& m_events;
  std::function<void()> m_on_restart;
};

}  // namespace quilmora::devserver
