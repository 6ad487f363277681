#pragma once
// The GTK side of the window's Platform (app/launcher/window_platform.hpp):
// events carried onto the UI thread into the web view, and the UI thread
// itself for restart requests.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/launcher/window_platform.hpp"

namespace quilmora::gtk {

// Where events for the page go. `emit` may be called from any thread; the
// script is built on the calling thread and run on the UI thread (the default
// GLib main context). `attach`/`detach` belong to the UI thread. An event that
// arrives while no view is attached, or before the page has set up its bridge,
// is dropped.
class PageEvents : public std::enable_shared_from_this<PageEvents> {
 public:
  void emit(std::string_view name, const OrderedJson& payload);

  void attach(WebKitWebView* view) { m_view = view; }
  void detach() { m_view = nullptr; }
  // The view while it lives (answers to page calls go there too); UI thread.
  WebKitWebView* attached_view() const { return m_view; }

 private:
  static int run_on_ui(void* data) noexcept;
  WebKitWebView* m_view = nullptr;  // UI thread only
};

// Runs `task` on the UI thread (the default GLib main context), later. Any
// thread.
void run_on_ui(std::function<void()> task);

// The window's Platform: events go to `events`' view, restart requests run on
// the UI thread.
WindowPlatform window_platform(const std::shared_ptr<PageEvents>& events);

}  // namespace quilmora::gtk
