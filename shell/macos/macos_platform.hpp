#pragma once
// The macOS side of the window's Platform (app/launcher/window_platform.hpp):
// events carried onto the main queue into the web view, and the main queue
// itself for restart requests.
//
// Free of AppKit and WebKit types, so C++ code may include it; the
// implementation (macos_platform.mm) is Objective-C++ with ARC.

#include <functional>
#include <memory>
#include <string_view>

#include "app/launcher/window_platform.hpp"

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

// Runs `task` on the main queue, later. Any thread.
void run_on_ui(std::function<void()> task);

// The window's Platform: events go to `events`' view, restart requests run on
// the main queue.
WindowPlatform window_platform(const std::shared_ptr<PageEvents>& events);

}  // namespace quilmora::macos
