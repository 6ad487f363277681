#pragma once
// Drives a real GtkShell in the test process: a registry of test commands, the
// test page from shell/gtk/tests/test_page, and helpers that run the GLib
// main loop until the page has answered. Needs a display (run under Xvfb).

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/commands/app.hpp"
#include "app/commands/command_registry.hpp"
#include "core/strict_json.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora::testing {

inline constexpr std::string_view k_failure_text = "Не удалось: сервер ответил «нет»";

// Runs the default main context until `done` holds or `limit` passes.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

inline void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

// Holds "held_echo" calls on their worker threads until it is opened, so a
// test can have calls running in the launcher at a moment of its choosing.
class CallGate {
 public:
  void close() {
    std::lock_guard lock(m_mutex);
    m_open = false;
  }
  void open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }
  int waiting() {
    std::lock_guard lock(m_mutex);
    return m_waiting;
  }
  void pass() {
    std::unique_lock lock(m_mutex);
    ++m_waiting;
    m_changed.wait(lock, [this] { return m_open; });
    --m_waiting;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = true;
  int m_waiting = 0;
};

inline CallGate& call_gate() {
  static CallGate gate;
  return gate;
}

// Opens the gate when a test leaves, however it leaves: the dispatcher waits
// for its calls when it goes.
struct GateOpener {
  ~GateOpener() { call_gate().open(); }
};

// Commands that exist only for these tests: no logic of the launcher's own.
inline CommandRegistry test_registry() {
  CommandRegistry registry;
  registry.add({"held_echo",
                CommandMode::Worker,
                {{"text", ArgType::String}},
                [](App&, const CommandCall& call) -> CommandResult {
                  call_gate().pass();
                  return OrderedJson(call.string("text"));
                }});
  registry.add({"echo_text",
                CommandMode::Inline,
                {{"text", ArgType::String}},
                [](App&, const CommandCall& call) -> CommandResult {
                  return OrderedJson(call.string("text"));
                }});
  registry.add({"echo_on_worker",
                CommandMode::Worker,
                {{"text", ArgType::String}},
                [](App&, const CommandCall& call) -> CommandResult {
                  return OrderedJson{{"text", call.string("text")}, {"count", 3}};
                }});
  registry.add(
      {"always_fails", CommandMode::Inline, {}, [](App&, const CommandCall&) -> CommandResult {
         return fail(std::string(k_failure_text));
       }});
  registry.add(
      {"send_event",
       CommandMode::Worker,
       {{"event", ArgType::String}, {"text", ArgType::String}},
       [](App& app, const CommandCall& call) -> CommandResult {
         app.platform().emit_event(call.string("event"), Json{{"text", call.string("text")}});
         return OrderedJson(nullptr);
       }});
  return registry;
}

// The test page's files, read from the source tree once.
class TestPage {
 public:
  TestPage() {
    add("/index.html", "text/html; charset=utf-8", "index.html");
    add("/page.js", "text/javascript; charset=utf-8", "page.js");
  }
  const PageAsset* find(std::string_view path) const {
    const auto found = m_assets.find(std::string(path));
    return found == m_assets.end() ? nullptr : &found->second;
  }

 private:
  void add(const std::string& path, std::string_view mime, const std::string& file) {
    auto& bytes = m_bytes[path];
    bytes = read_file(source_dir() / "shell/gtk/tests/test_page" / file);
    m_assets[path] = PageAsset{m_bytes.find(path)->first, mime, bytes};
  }
  std::map<std::string, std::string> m_bytes;
  std::map<std::string, PageAsset> m_assets;
};

// What a script run in the page gave back: its JSON value, or the text of the
// exception it ended with.
struct PageOutcome {
  bool finished = false;
  std::optional<Json> value;
  std::string exception;
};

namespace detail {
inline void page_function_finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* outcome = static_cast<PageOutcome*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    outcome->exception = error != nullptr ? error->message : "unknown failure";
    g_clear_error(&error);
  } else {
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    outcome->value = json != nullptr ? Json::parse(json) : Json();
    g_free(json);
    g_object_unref(value);
  }
  outcome->finished = true;
}
}  // namespace detail

// Runs `body` as the body of an async function in the page of `view`, with
// `arguments` (an a{sv} variant, or null) bound as its variables, and waits
// for its promise.
inline PageOutcome run_in_page(WebKitWebView* view, const std::string& body,
                               GVariant* arguments = nullptr,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // Heap-held: a script that never settles leaves the callback pointing at
  // it, so it is then given up rather than freed.
  auto* outcome = new PageOutcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), arguments, nullptr, nullptr, nullptr,
      &detail::page_function_finished, outcome);
  if (!spin_until([outcome] { return outcome->finished; }, limit)) {
    return PageOutcome{true, std::nullopt, "the page did not answer in time"};
  }
  PageOutcome done = std::move(*outcome);
  delete outcome;
  return done;
}

// The window's event path over fixed folders: the data root and resources a
// test laid out, with events carried into the page as the launcher's window
// carries them.
class FolderPlatform final : public Platform {
 public:
  FolderPlatform(std::filesystem::path data_root, std::filesystem::path resources)
      : m_data_root(std::move(data_root)), m_resources(std::move(resources)) {}
  Result<std::filesystem::path, std::string> data_root() const override { return m_data_root; }
  Result<std::filesystem::path, std::string> resource_dir() const override { return m_resources; }
  void emit_event(std::string_view name, const OrderedJson& payload) override {
    m_events->emit(name, payload);
  }
  void request_restart() override {}
  const std::shared_ptr<gtk::PageEvents>& page_events() const { return m_events; }

 private:
  std::filesystem::path m_data_root;
  std::filesystem::path m_resources;
  std::shared_ptr<gtk::PageEvents> m_events = std::make_shared<gtk::PageEvents>();
};

// `text` as a JavaScript string literal.
inline std::string js_string(const std::string& text) {
  return Json(text).dump();
}

// Works the launcher's own page in a window as a player does, by the ids of
// its elements. A script the page cannot run, and a wait that runs out, are
// test failures that say what the page showed.
class LauncherPage {
 public:
  explicit LauncherPage(WebKitWebView* view,
                        std::chrono::milliseconds limit = std::chrono::seconds(60))
      : m_view(view), m_limit(limit) {}

  // Told of every click before it is made (a soak keeps a trace of them).
  std::function<void(const std::string& selector)> on_click;

  WebKitWebView* view() const { return m_view; }

  std::optional<Json> value(const std::string& expression) {
    PageOutcome outcome = run_in_page(m_view, "return " + expression + ";", nullptr, m_limit);
    if (!outcome.exception.empty()) {
      ADD_FAILURE() << expression << ": " << outcome.exception;
      return std::nullopt;
    }
    return outcome.value;
  }
  std::string text(const std::string& id) {
    auto found = value("document.getElementById(" + js_string(id) + ").textContent");
    return found && found->is_string() ? found->get<std::string>() : "";
  }
  bool enabled(const std::string& id) {
    auto disabled = value("document.getElementById(" + js_string(id) + ").disabled");
    return disabled && disabled->is_boolean() && !disabled->get<bool>();
  }
  void click(const std::string& selector) {
    if (on_click) {
      on_click(selector);
    }
    value("(document.querySelector(" + js_string(selector) + ").click(), true)");
  }
  void type(const std::string& id, const std::string& text) {
    value("(() => { const field = document.getElementById(" + js_string(id) + "); field.value = " +
          js_string(text) + "; field.dispatchEvent(new Event('input')); return true; })()");
  }
  // Fills the sign-in form and sends it, as a player does.
  void sign_in(const std::string& username, const std::string& password) {
    type("username", username);
    type("password", password);
    click("#login-submit");
  }
  void choose_build(const std::string& build) {
    value("(() => { const select = document.getElementById('build-select'); select.value = " +
          js_string(build) + "; select.dispatchEvent(new Event('change')); return true; })()");
  }

  // Waits until `check` holds for the text of `id`.
  bool text_becomes(const std::string& id, const std::function<bool(const std::string&)>& check,
                    std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::string last;
    const bool reached = spin_until(
        [&] {
          last = text(id);
          return check(last);
        },
        limit);
    if (!reached) {
      ADD_FAILURE() << "#" << id << " stayed \"" << last << "\"";
    }
    return reached;
  }
  bool text_is(const std::string& id, const std::string& expected,
               std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return text_becomes(
        id, [&](const std::string& text) { return text == expected; }, limit);
  }
  bool becomes_enabled(const std::string& id) {
    const bool reached = spin_until([&] { return enabled(id); }, std::chrono::seconds(120));
    if (!reached) {
      ADD_FAILURE() << "#" << id << " stayed disabled";
    }
    return reached;
  }

  // A flow may rewrite a line several times at once (the start sequence that
  // follows an install does), so the page records every text that `id` shows
  // from now on: each change's own text, as one observer call may bring
  // several.
  void watch(const std::string& id) {
    value("(() => { const id = " + js_string(id) +
          "; window.shownTexts = window.shownTexts || {}; window.shownTexts[id] = []; "
          "window.textWatches = window.textWatches || {}; if (!window.textWatches[id]) { "
          "window.textWatches[id] = new MutationObserver((changes) => { for (const change of "
          "changes) { const texts = change.type === 'characterData' ? [change.target.data] : "
          "Array.from(change.addedNodes, (node) => node.textContent); "
          "window.shownTexts[id].push(...texts); } }); "
          "window.textWatches[id].observe(document.getElementById(id), {childList: true, "
          "characterData: true, subtree: true}); } return true; })()");
  }
  // Whether `id` has shown a text holding `part` since `watch(id)`.
  bool was_shown(const std::string& id, const std::string& part) {
    const std::string seen = "window.shownTexts[" + js_string(id) + "]";
    const bool shown = spin_until(
        [&] {
          auto found = value(seen + ".some((text) => text.includes(" + js_string(part) + "))");
          return found && found->is_boolean() && found->get<bool>();
        },
        std::chrono::seconds(120));
    if (!shown) {
      ADD_FAILURE() << "#" << id << " never showed \"" << part << "\"; it showed "
                    << value(seen).value_or(Json()).dump() << ", the big button says \""
                    << text("play") << "\" and is " << (enabled("play") ? "enabled" : "disabled");
    }
    return shown;
  }

 private:
  WebKitWebView* m_view;
  std::chrono::milliseconds m_limit;
};

// One shell with the test page, loaded and with its dispatcher open.
class ShellUnderTest {
 public:
  ShellUnderTest()
      : m_app(m_platform, UpdaterSettings{}),
        m_registry(test_registry()),
        m_dispatcher(m_registry, m_app) {}

  // Creates the window and waits for the page. Returns an empty text or the
  // reason it failed. Without `open_dispatcher` calls wait until the test
  // opens it, as they wait for the setup step in the launcher.
  std::string start(bool open_dispatcher = true) {
    if (!gtk_init_check(nullptr, nullptr)) {
      return "no display: run the window tests under xvfb-run";
    }
    gtk::ShellOptions options;
    options.find_asset = [this](std::string_view path) { return m_page.find(path); };
    options.ephemeral_storage = true;
    options.on_page_loaded = [this] { ++m_loads; };
    auto shell = gtk::GtkShell::create(m_dispatcher, m_events, std::move(options));
    if (!shell) {
      return shell.error();
    }
    m_shell = std::move(*shell);
    if (open_dispatcher) {
      m_dispatcher.open();
    }
    if (!spin_until([this] { return m_loads > 0; })) {
      return "the test page did not load";
    }
    return {};
  }

  gtk::GtkShell& shell() { return *m_shell; }
  WindowPlatform& platform() { return m_platform; }
  CommandDispatcher& dispatcher() { return m_dispatcher; }
  int loads() const { return m_loads; }

  // Runs `body` as the body of an async function in the page, with `text`
  // bound to the variable `text`, and waits for its promise.
  PageOutcome run(const std::string& body, const std::string& text = {}) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(text.c_str()));
    return run_in_page(m_shell->web_view(), body, g_variant_builder_end(&arguments));
  }

 private:
  std::shared_ptr<gtk::PageEvents> m_events = std::make_shared<gtk::PageEvents>();
  WindowPlatform m_platform = gtk::window_platform(m_events);
  App m_app;
  CommandRegistry m_registry;
  CommandDispatcher m_dispatcher;
  TestPage m_page;
  int m_loads = 0;
  std::unique_ptr<gtk::GtkShell> m_shell;
};

}  // namespace quilmora::testing
