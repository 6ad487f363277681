#pragma once
// The Platform of a launcher window, the same for every window shell: the
// data root and resource folder of the installed application, events handed
// to the shell's page, and restart requests run on the shell's UI thread.
// Each shell supplies only how to reach its UI thread and its page.

#include <functional>
#include <string>
#include <string_view>

#include "app/commands/platform.hpp"

namespace quilmora {

class WindowPlatform final : public Platform {
 public:
  // Sends one event to the page; called from any thread, so it must marshal
  // onto the UI thread itself.
  using EmitEvent = std::function<void(std::string_view name, const OrderedJson& payload)>;
  // Runs `task` later on the UI thread; called from any thread.
  using RunOnUi = std::function<void(std::function<void()> task)>;

  WindowPlatform(EmitEvent emit, RunOnUi run_on_ui);

  Result<std::filesystem::path, std::string> data_root() const override;
  Result<std::filesystem::path, std::string> resource_dir() const override;
  void emit_event(std::string_view name, const OrderedJson& payload) override;
  // Runs the restart handler on the UI thread; nothing happens without one.
  void request_restart() override;

  // Set on the UI thread before any command can run.
  void set_restart_handler(std::function<void()> handler) { m_restart = std::move(handler); }

 private:
  EmitEvent m_emit;
  RunOnUi m_run_on_ui;
  std::function<void()> m_restart;  // UI thread only
};

}  // namespace quilmora
