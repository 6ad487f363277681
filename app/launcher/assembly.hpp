#pragma once
// The one assembly every executable's main runs: the GTK window, the demo
// window, the macOS application and the devserver differ only in their
// transport and their Platform.
//
//   prepare_launcher_process();             // first thing in main
//   Launcher launcher(platform, settings);  // App, command table, dispatcher
//   launcher.start();                       // once the event loop is up
//   launcher.stop();                        // once it has ended in order
//
// Main thread only. A Launcher lives until the process ends: commands may
// still be running on its threads when the process exits.

#include <string>

#include "app/commands/app.hpp"
#include "app/commands/command_registry.hpp"
#include "app/commands/platform.hpp"
#include "core/result.hpp"

namespace quilmora {

// Once, first thing in main, before any thread starts: the HTTP client's
// global setup, and the running executable's path pinned before a
// self-update can move the bundle.
void prepare_launcher_process();

class Launcher {
 public:
  Launcher(Platform& platform, UpdaterSettings updater);
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  App& app() { return m_app; }
  CommandDispatcher& dispatcher() { return m_dispatcher; }
  const CommandRegistry& registry() const { return m_registry; }

  // The setup step, then the dispatcher opened to page calls
  // (run_setup_and_open). A failure is fatal to the application.
  Result<void, std::string> start() noexcept;

  // The exit handler (run_exit_handler). Never fails.
  void stop() noexcept;

 private:
  App m_app;
  const CommandRegistry m_registry;
  CommandDispatcher m_dispatcher;
};

}  // namespace quilmora
