#include "shell/gtk/gtk_shell.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "app/commands/app_config.hpp"
#include "app/page/bridge_protocol.hpp"

namespace quilmora::gtk {

namespace {

// What the quilmora:// handler needs. Owned by the web context (which may
// outlive the shell while requests are in flight) and freed with it.
struct ServedFiles {
  std::function<const PageAsset*(std::string_view)> find_asset;
  std::string start_path;
  std::string content_security_policy;
};

void delete_served_files(gpointer data) {
  delete static_cast<ServedFiles*>(data);
}

void finish_not_found(WebKitURISchemeRequest* request, std::string_view path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %.*s",
                              static_cast<int>(path.size()), path.data());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void unref_reply(gpointer data) {
  webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(data));
}

gboolean unref_reply_on_ui(gpointer data) {
  unref_reply(data);
  return G_SOURCE_REMOVE;
}

// One answer travelling to the page. Holds its own reference to the reply
// object; `page` leads to the web view while it lives.
struct Answer {
  WebKitScriptMessageReply* reply;
  std::shared_ptr<PageEvents> page;
  bool ok;
  std::string text;  // the value's JSON text, or the error text
};

void delete_answer(gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (answer->reply != nullptr) {
    webkit_script_message_reply_unref(answer->reply);
  }
  delete answer;
}

// WebKit serializes a reply value inside its own shared script context,
// whatever context the value came from, and it drops that context after some
// seconds without a call and makes a new one. A value of any other context
// (one of ours, or an older shared one) mixes two JavaScriptCore VMs: its
// strings are entered in the shared VM's atom table, their own VM frees them,
// and the table is left pointing at freed memory, which the next reply or the
// VM's release reads. So the value is made in the context WebKit hands out at
// this moment: the one a script result of the page arrives in. The result and
// the reply are handled in one turn of the main loop, which the context's
// release (a timer of the same loop) cannot interrupt.
void answer_with_value(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Answer, decltype(&delete_answer)> answer(static_cast<Answer*>(data),
                                                           &delete_answer);
  GError* error = nullptr;
  JSCValue* probe =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (probe == nullptr) {
    // The page is gone or going; nobody is left to read the answer.
    g_clear_error(&error);
    webkit_script_message_reply_return_error_message(answer->reply,
                                                     "the launcher could not send the answer");
    return;
  }
  GBytes* bytes = g_bytes_new(answer->text.data(), answer->text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(probe), bytes);
  webkit_script_message_reply_return_value(answer->reply, value);
  g_object_unref(value);
  g_bytes_unref(bytes);
  g_object_unref(probe);
}

constexpr std::string_view k_context_probe = "null";

gboolean deliver_answer(gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (!answer->ok) {
    // Error texts travel as plain strings; no script value is made for them.
    webkit_script_message_reply_return_error_message(answer->reply, answer->text.c_str());
    return G_SOURCE_REMOVE;
  }
  WebKitWebView* view = answer->page->attached_view();
  if (view == nullptr) {
    return G_SOURCE_REMOVE;  // the window is closed
  }
  auto* travelling = new Answer{std::exchange(answer->reply, nullptr), answer->page, true,
                                std::move(answer->text)};
  webkit_web_view_evaluate_javascript(view, k_context_probe.data(),
                                      static_cast<gssize>(k_context_probe.size()), nullptr, nullptr,
                                      nullptr, &answer_with_value, travelling);
  return G_SOURCE_REMOVE;
}

// Answers `reply` on the UI thread. Any thread; takes over one reference.
void post_answer(WebKitScriptMessageReply* reply, std::shared_ptr<PageEvents> page, bool ok,
                 std::string text) {
  auto* answer = new Answer{reply, std::move(page), ok, std::move(text)};
  g_idle_add_full(G_PRIORITY_DEFAULT, &deliver_answer, answer, &delete_answer);
}

// The dispatcher's side of one page call. The dispatcher answers at most once,
// from its own threads; a call it never answers (a restarting self-update)
// still gives its reference back, on the UI thread, when the dispatcher drops
// the callback.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, std::shared_ptr<PageEvents> page)
      : m_reply(webkit_script_message_reply_ref(reply)), m_page(std::move(page)) {}
  ~PendingReply() {
    if (m_reply != nullptr) {
      g_idle_add(&unref_reply_on_ui, m_reply);
    }
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const CommandResult& result) noexcept {
    WebKitScriptMessageReply* reply = std::exchange(m_reply, nullptr);
    if (reply == nullptr) {
      return;
    }
    try {
      if (result.has_value()) {
        post_answer(
            reply, m_page, true,
            result.value().dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
      } else {
        post_answer(reply, m_page, false, result.error());
      }
    } catch (...) {
      post_answer(reply, m_page, false, "the launcher could not send the answer");
    }
  }

 private:
  WebKitScriptMessageReply* m_reply;
  std::shared_ptr<PageEvents> m_page;
};

void serve_page_file(const ServedFiles& files, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path != nullptr ? raw_path : "";
  if (uri == nullptr || !page::is_app_origin(uri)) {
    finish_not_found(request, path);
    return;
  }
  if (path.empty() || path == "/") {
    path = files.start_path;
  }
  const PageAsset* asset = files.find_asset(path);
  if (asset == nullptr) {
    finish_not_found(request, path);
    return;
  }
  const std::string mime(asset->mime);
  const auto size = static_cast<gssize>(asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), size, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              files.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

GtkShell::GtkShell(CommandDispatcher& dispatcher, std::shared_ptr<PageEvents> events,
                   ShellOptions options)
    : m_dispatcher(dispatcher), m_events(std::move(events)), m_options(std::move(options)) {}

Result<std::unique_ptr<GtkShell>, std::string> GtkShell::create(CommandDispatcher& dispatcher,
                                                                std::shared_ptr<PageEvents> events,
                                                                ShellOptions options) {
  std::unique_ptr<GtkShell> shell(new GtkShell(dispatcher, std::move(events), std::move(options)));
  if (auto built = shell->build(); !built) {
    return fail(built.error());
  }
  return shell;
}

Result<void, std::string> GtkShell::build() {
  WebKitWebContext* context =
      m_options.ephemeral_storage ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  if (context == nullptr) {
    return fail(std::string("the web view's context could not be made"));
  }
  const std::string scheme(page::k_app_scheme);
  auto* served = new ServedFiles{m_options.find_asset, m_options.start_path,
                                 page::page_content_security_policy()};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkShell::on_scheme_request,
                                         served, &delete_served_files);
  // A secure scheme lets the page count as a secure context, as https would.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), scheme.c_str());

  m_content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      std::string(page::bridge_user_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m_content, script);
  webkit_user_script_unref(script);
  const std::string channel(page::k_message_channel);
  const std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(m_content, signal.c_str(), G_CALLBACK(&GtkShell::on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          m_content, channel.c_str(), nullptr)) {
    g_object_unref(context);
    return fail(std::string("the command bridge could not be registered"));
  }

  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", m_content, nullptr));
  g_object_unref(context);  // the view holds it now
  if (view_widget == nullptr) {
    return fail(std::string("the web view could not be made"));
  }
  m_view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(m_view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(m_view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(m_view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
  g_signal_connect(m_view, "web-process-terminated",
                   G_CALLBACK(&GtkShell::on_web_process_terminated), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) {
    gtk_widget_destroy(view_widget);
    m_view = nullptr;
    return fail(std::string("the window could not be made"));
  }
  m_window = GTK_WINDOW(window);
  gtk_window_set_role(m_window, std::string(config::k_window_label).c_str());
  gtk_window_set_title(m_window, std::string(config::k_window_title).c_str());
  gtk_window_set_default_size(m_window, config::k_window_width, config::k_window_height);
  GdkGeometry limits{};
  limits.min_width = config::k_window_min_width;
  limits.min_height = config::k_window_min_height;
  gtk_window_set_geometry_hints(m_window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(m_window, TRUE);
  if (!m_options.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(m_options.icon_png.data()),
                                m_options.icon_png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader); written && closed && icon) {
      gtk_window_set_icon(m_window, icon);
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);

  m_events->attach(m_view);
  webkit_web_view_load_uri(m_view, page::app_url(m_options.start_path).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(m_window);
  return {};
}

GtkShell::~GtkShell() {
  if (m_content != nullptr) {
    g_signal_handlers_disconnect_by_data(m_content, this);
    webkit_user_content_manager_unregister_script_message_handler(
        m_content, std::string(page::k_message_channel).c_str());
  }
  if (m_window != nullptr) {
    m_events->detach();
    g_signal_handlers_disconnect_by_data(m_window, this);
    if (m_view != nullptr) {
      g_signal_handlers_disconnect_by_data(m_view, this);
    }
    gtk_widget_destroy(GTK_WIDGET(m_window));
  }
  if (m_content != nullptr) {
    g_object_unref(m_content);
  }
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  try {
    serve_page_file(*static_cast<const ServedFiles*>(data), request);
  } catch (...) {
    // Only the text handling before the answer can throw, so none was sent.
    finish_not_found(request, "");
  }
}

gboolean GtkShell::on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) noexcept {
  static_cast<GtkShell*>(data)->handle_call(value, reply);
  return TRUE;
}

void GtkShell::handle_call(JSCValue* value, WebKitScriptMessageReply* reply) noexcept {
  try {
    const char* page_uri = m_view != nullptr ? webkit_web_view_get_uri(m_view) : nullptr;
    if (page_uri == nullptr || !page::is_app_origin(page_uri)) {
      webkit_script_message_reply_return_error_message(
          reply, "command calls are accepted from the launcher's own page only");
      return;
    }
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "invalid command call");
      return;
    }
    char* raw = jsc_value_to_string(value);
    const std::string message = raw != nullptr ? raw : "";
    g_free(raw);
    auto call = page::parse_page_call(message);
    if (!call) {
      webkit_script_message_reply_return_error_message(reply, call.error().c_str());
      return;
    }
    auto pending = std::make_shared<PendingReply>(reply, m_events);
    const std::string name = call->name;
    const auto outcome =
        m_dispatcher.dispatch(std::move(call->name), std::move(call->args),
                              [pending](CommandResult result) { pending->answer(result); });
    if (outcome == CommandDispatcher::Dispatch::UnknownCommand) {
      pending->answer(CommandResult(fail(page::unknown_command_text(name))));
    }
  } catch (const std::exception& error) {
    webkit_script_message_reply_return_error_message(reply, error.what());
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "the call could not be handled");
  }
}

gboolean GtkShell::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer /*data*/) noexcept {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && page::is_app_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The launcher has exactly one window.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void GtkShell::on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event,
                               gpointer data) noexcept {
  auto* shell = static_cast<GtkShell*>(data);
  if (event == WEBKIT_LOAD_FINISHED && shell->m_options.on_page_loaded) {
    try {
      shell->m_options.on_page_loaded();
    } catch (...) {
      // An observer's failure is no reason to stop the window.
    }
  }
}

void GtkShell::on_web_process_terminated(WebKitWebView* view,
                                         WebKitWebProcessTerminationReason reason,
                                         gpointer data) noexcept {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    return;  // ended on purpose
  }
  auto* shell = static_cast<GtkShell*>(data);
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "its memory limit" : "a crash";
  // Without a page the window stays empty for as long as the launcher runs.
  // The page starts over as at the launcher's start; what runs on the native
  // side (an install, a game and its watch) goes on.
  if (!shell->m_reloads.allow(page::PageReloads::Clock::now())) {
    std::fprintf(stderr, "the page's web process ended (%s) again; not loading it once more\n",
                 why);
    return;
  }
  std::fprintf(stderr, "the page's web process ended (%s); loading the page again\n", why);
  webkit_web_view_load_uri(view, page::app_url(shell->m_options.start_path).c_str());
}

void GtkShell::on_destroy(GtkWidget* /*widget*/, gpointer data) noexcept {
  auto* shell = static_cast<GtkShell*>(data);
  shell->m_events->detach();
  if (shell->m_view != nullptr) {
    g_signal_handlers_disconnect_by_data(shell->m_view, shell);
  }
  shell->m_window = nullptr;
  shell->m_view = nullptr;
  if (shell->m_options.on_closed) {
    try {
      shell->m_options.on_closed();
    } catch (...) {
      // The window is gone either way.
    }
  }
}

}  // namespace quilmora::gtk
