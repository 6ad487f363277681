#pragma once
// The launcher window on macOS: one NSWindow holding one WKWebView that shows
// the app's page from the quilmora:// scheme, with the command bridge between
// the page and a CommandDispatcher.
//
// Everything here belongs to the main thread. The shell holds no command
// logic: calls go to the dispatcher, and its answers, which arrive on the
// dispatcher's threads, are carried back onto the main queue before they
// reach WebKit. Free of AppKit and WebKit types; the implementation
// (macos_shell.mm) is Objective-C++ with ARC.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/command_registry.hpp"
#include "app/page/page_assets.hpp"
#include "core/result.hpp"
#include "shell/macos/macos_platform.hpp"

namespace quilmora::macos {

struct ShellOptions {
  // The files served under quilmora://app/. Their bytes must outlive the
  // shell. By default the page compiled into the executable.
  std::function<const PageAsset*(std::string_view path)> find_asset = find_page_asset;
  std::string start_path = "/index.html";
  // Called each time the page has finished loading.
  std::function<void()> on_page_loaded;
  // Whether a call of `command` is long work (a download, an install) that
  // the system must not slow down by napping the app while it runs. Called
  // on the main thread.
  std::function<bool(std::string_view command)> keeps_app_awake;
};

class MacShell {
 public:
  // Creates the window as the application configuration describes it, shows
  // it and starts loading the page. Events of `events` go to this window's
  // page while it lives. `dispatcher` must outlive the shell. Fails with a
  // text when the window or the web view cannot be made.
  static Result<std::unique_ptr<MacShell>, std::string> create(CommandDispatcher& dispatcher,
                                                               std::shared_ptr<PageEvents> events,
                                                               ShellOptions options);
  ~MacShell();
  MacShell(const MacShell&) = delete;
  MacShell& operator=(const MacShell&) = delete;

 private:
  struct Objects;
  MacShell();
  std::unique_ptr<Objects> m_objects;
};

}  // namespace quilmora::macos
