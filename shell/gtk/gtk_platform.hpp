#pragma once
// The window's Platform: the Linux folders, events carried onto the UI thread
// into the web view, and restart requests handed to the event loop's owner.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/commands/platform.hpp"

namespace quilmora::gtk {

// Where events for the page go. `emit` may be called from any thread; the
// script is built on the calling thread and run on the UI thread (the default
// GLib main context). `attach`/`detach` belong to the UI thread. An event that
// arrives while no view is attached, or before the page has set up its bridge,
// is dropped.
class PageEvents : public std::enable_shared_from_this<PageEvents> {
 public:
  void emit(std::string_view name, const Json& payload);

  void attach(WebKitWebView* view) { m_view = view; }
  void detach() { m_view = nullptr; }
  // The view while it lives (answers to page calls go there too); UI thread.
  WebKitWebView* attached_view() const { return m_view; }

 private:
  static int run_on_ui(void* data) noexcept;
  WebKitWebView* m_view = nullptr;  // UI thread only
};

class GtkPlatform final : public Platform {
 public:
  GtkPlatform();

  Result<std::filesystem::path, std::string> data_root() const override;
  Result<std::filesystem::path, std::string> resource_dir() const override;
  void emit_event(std::string_view name, const Json& payload) override;
  // Runs the restart handler on the UI thread; nothing happens without one.
  void request_restart() override;

  const std::shared_ptr<PageEvents>& page_events() const { return m_events; }
  // Set on the UI thread before any command can run.
  void set_restart_handler(std::function<void()> handler) { m_restart = std::move(handler); }

 private:
  static int restart_on_ui(void* data) noexcept;
  std::shared_ptr<PageEvents> m_events;
  std::function<void()> m_restart;
};

}  // namespace quilmora::gtk
