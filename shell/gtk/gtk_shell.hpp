#pragma once
// The launcher window: a GTK window holding one WebKit web view that shows the
// app's page from the quilmora:// scheme, with the command bridge between the
// page and a CommandDispatcher.
//
// Everything here belongs to the UI thread (the thread that called gtk_init
// and runs the default GLib main context), except where a comment says
// otherwise. The shell holds no command logic: calls go to the dispatcher, and
// its answers, which arrive on the dispatcher's threads, are carried back onto
// the UI thread before they reach WebKit.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/command_registry.hpp"
#include "app/page/page_assets.hpp"
#include "app/page/page_reloads.hpp"
#include "core/result.hpp"
#include "shell/gtk/gtk_platform.hpp"

namespace quilmora::gtk {

struct ShellOptions {
  // The files served under quilmora://app/. Their bytes must outlive the
  // shell. By default the page compiled into the executable.
  std::function<const PageAsset*(std::string_view path)> find_asset = find_page_asset;
  std::string start_path = "/index.html";
  // PNG bytes of the window icon; empty for none.
  std::string_view icon_png;
  // Keep the web view's cookies, storage and caches in memory only.
  bool ephemeral_storage = false;
  // Called each time the page has finished loading.
  std::function<void()> on_page_loaded;
  // Called once when the window has been closed (destroyed).
  std::function<void()> on_closed;
};

class GtkShell {
 public:
  // Creates the window as the application configuration describes it and
  // starts loading the page. Events of `events` go to this window's page while
  // it lives. `dispatcher` must outlive the shell. Fails with a text when the
  // window or the web view cannot be made.
  static Result<std::unique_ptr<GtkShell>, std::string> create(CommandDispatcher& dispatcher,
                                                               std::shared_ptr<PageEvents> events,
                                                               ShellOptions options);
  ~GtkShell();
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  GtkWindow* window() const { return m_window; }
  WebKitWebView* web_view() const { return m_view; }

 private:
  GtkShell(CommandDispatcher& dispatcher, std::shared_ptr<PageEvents> events, ShellOptions options);
  Result<void, std::string> build();

  // Called by GTK and WebKit: none lets an exception out.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept;
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) noexcept;
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) noexcept;
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept;
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason,
                                        gpointer data) noexcept;
  static void on_destroy(GtkWidget* widget, gpointer data) noexcept;

  void handle_call(JSCValue* value, WebKitScriptMessageReply* reply) noexcept;

  CommandDispatcher& m_dispatcher;
  std::shared_ptr<PageEvents> m_events;
  ShellOptions m_options;
  GtkWindow* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  WebKitUserContentManager* m_content = nullptr;
  page::PageReloads m_reloads;
};

}  // namespace quilmora::gtk
