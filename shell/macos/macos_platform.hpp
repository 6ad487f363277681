#pragma once
// The macOS window's Platform: the data root and resource folder from the
// platform table, events carried onto the main queue into the web view, and
// restart requests handed to the application delegate.
//
// Free of AppKit and WebKit types, so C++ code may include it; the
// implementation (macos_platform.mm) is Objective-C++ with ARC.

#include <functional>
#include <memory>
#include <string_view>

#include "app/commands/platform.hpp"

namespace quilmora::macos {

// Where events for the page go. `emit` may be called from any thread: the
// script is built on the calling thread and run on the main queue.
// `attach`/`detach` belong to the main thread. An event that arrives while no
// view is attached, or before the page has set up its bridge, is dropped.
class PageEvents {
 public:
  PageEvents();
  ~PageEvents();
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  void emit(std::string_view name, const OrderedJson& payload);

  // `web_view` is a WKWebView*, held weakly. Main thread only.
  void attach(void* web_view);
  void detach();

 private:
  struct View;
  // Shared with the blocks in flight to the main queue; read and written on
  // the main thread only.
  std::shared_ptr<View> m_view;
};

class MacPlatform final : public Platform {
 public:
  MacPlatform();

  Result<std::filesystem::path, std::string> data_root() const override;
  Result<std::filesystem::path, std::string> resource_dir() const override;
  void emit_event(std::string_view name, const OrderedJson& payload) override;
  // Runs the restart handler on the main queue; nothing happens without one.
  void request_restart() override;

  const std::shared_ptr<PageEvents>& page_events() const { return m_events; }
  // Set on the main thread before any command can run.
  void set_restart_handler(std::function<void()> handler) { m_restart = std::move(handler); }

 private:
  std::shared_ptr<PageEvents> m_events;
  std::function<void()> m_restart;
};

}  // namespace quilmora::macos
