// The real window under long use: the launcher's own page in a GtkShell,
// commands that answer as a healthy launcher does, thousands of bridge calls
// of several kinds with answers from empty to megabytes, events arriving
// meanwhile, the page's own flows (builds, installs with progress, play, the
// folder, the skin workshop, signing out and in), and idle pauses longer than
// WebKit keeps its script context for page calls (it drops it after about
// ten seconds without a call).
//
// The window runs in a child process, so that a crash fails this test with
// the way the window ended instead of taking the test binary down.
//
// WebKit's web process may end under the page: it has, inside WebKit, after
// some minutes of this. The window then loads its page again. A round that
// such an end cut short is given up, not failed, and the round after it must
// run clean on the page loaded again; two such rounds in a row fail.
//
// QUILMORA_SOAK_SECONDS sets how long the child keeps going (CI: a few
// minutes; scripts/soak.sh runs it for longer).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/commands/app.hpp"
#include "app/commands/command_registry.hpp"
#include "core/strict_json.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/tests/window_harness.hpp"

extern char** environ;

namespace quilmora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* k_child_variable = "QUILMORA_SOAK_CHILD";
constexpr const char* k_seconds_variable = "QUILMORA_SOAK_SECONDS";
constexpr int k_default_seconds = 60;

// Longer than WebKit keeps its context for page calls without a call.
constexpr auto k_idle_pause = 13s;

// "ж" `size` times and then "#<seed>": the page checks both, so an answer
// handed to the wrong call, cut or garbled, shows.
std::string soak_text(std::uint32_t size, std::uint32_t seed) {
  std::string text;
  text.reserve(size * 2 + 12);
  for (std::uint32_t i = 0; i < size; ++i) {
    text += "ж";
  }
  return text + "#" + std::to_string(seed);
}

// What the page sees of a signed-in player, and whether one is signed in.
struct SoakState {
  std::atomic<bool> signed_in{true};
  std::atomic<int> installs{0};
};

OrderedJson account_status(const SoakState& state) {
  if (!state.signed_in) {
    return OrderedJson{{"authenticated", false}};
  }
  return OrderedJson{{"authenticated", true}, {"profile_name", "Steve"}};
}

OrderedJson skin_status(std::string data_url) {
  return OrderedJson{{"ready", true},
                     {"profileName", "Steve"},
                     {"skinModel", "classic"},
                     {"hasCustomSkin", !data_url.empty()},
                     {"skinDataUrl", std::move(data_url)}};
}

// An install of `channel`: progress events from the blocking pool, then the
// installed version.
CommandResult install(App& app, SoakState& state, const std::string& channel,
                      const std::string& version) {
  ++state.installs;
  constexpr int k_steps = 25;
  for (int step = 1; step <= k_steps; ++step) {
    app.platform().emit_event(
        "download-progress",
        Json{{"channel", channel}, {"downloaded", step * 4096}, {"total", k_steps * 4096}});
    std::this_thread::sleep_for(4ms);
  }
  return OrderedJson{{"version", version}, {"updated", true}};
}

// The page's own commands as they arrived, the latest last, printed when the
// soak fails: what the page asked for tells where its flow stopped.
class CallTrace {
 public:
  void note(const std::string& what) {
    const auto since = std::chrono::steady_clock::now() - m_start;
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::to_string(ms) + " ms " + what);
    if (m_lines.size() > 120) {
      m_lines.erase(m_lines.begin());
    }
  }
  std::string dump() {
    std::lock_guard lock(m_mutex);
    std::string text;
    for (const std::string& line : m_lines) {
      text += "  " + line + "\n";
    }
    return text;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

CallTrace& call_trace() {
  static CallTrace trace;
  return trace;
}

void add(CommandRegistry& registry, std::string name, CommandMode mode, std::vector<ArgSpec> args,
         CommandHandler handler) {
  if (!name.starts_with("soak_")) {
    handler = [inner = std::move(handler)](App& app, const CommandCall& call) {
      call_trace().note(call.name());
      CommandResult result = inner(app, call);
      call_trace().note(call.name() + (result ? " answered" : " failed"));
      return result;
    };
  }
  registry.add({std::move(name), mode, std::move(args), std::move(handler)});
}

// The commands the launcher's page calls, answering as a healthy launcher with
// a signed-in player, plus the soak's own commands of every mode.
CommandRegistry soak_registry(SoakState& state) {
  CommandRegistry registry;
  auto value = [&registry](std::string name, CommandMode mode, OrderedJson answer) {
    add(registry, std::move(name), mode, {},
        [answer](App&, const CommandCall&) -> CommandResult { return answer; });
  };
  const OrderedJson current{
      {"current_version", "26.2-7"}, {"latest_version", "26.2-7"}, {"update_available", false}};
  value("launcher_status", CommandMode::Inline,
        OrderedJson{{"data_root", "/soak"},
                    {"active", nullptr},
                    {"profile_ready", true},
                    {"error_count", 0},
                    {"server_address", "127.0.0.1:25565"}});
  value("launcher_version", CommandMode::Inline, OrderedJson("0.2.6"));
  value("flush_error_reports", CommandMode::Inline, OrderedJson(0));
  value("check_update", CommandMode::Blocking, current);
  value("check_skyrend_update", CommandMode::Blocking, current);
  value(
      "check_launcher_update", CommandMode::Worker,
      OrderedJson{
          {"current_version", "0.2.6"}, {"latest_version", "0.2.6"}, {"update_available", false}});
  value("skyrend_status", CommandMode::Inline, OrderedJson{{"ready", true}, {"mod_count", 211}});
  value("launch_game", CommandMode::Inline, OrderedJson(4242));
  value("launch_skyrend", CommandMode::Inline, OrderedJson(4243));
  value("open_game_folder", CommandMode::Inline, OrderedJson(nullptr));
  value("skin_status", CommandMode::Inline, skin_status(""));
  add(registry, "account_status", CommandMode::Inline, {},
      [&state](App&, const CommandCall&) -> CommandResult { return account_status(state); });
  add(registry, "login_drasl", CommandMode::Inline,
      {{"username", ArgType::String}, {"password", ArgType::String}},
      [&state](App&, const CommandCall&) -> CommandResult {
        state.signed_in = true;
        return account_status(state);
      });
  add(registry, "logout_drasl", CommandMode::Inline, {},
      [&state](App&, const CommandCall&) -> CommandResult {
        state.signed_in = false;
        return OrderedJson(nullptr);
      });
  add(registry, "apply_skin", CommandMode::Inline,
      {{"skinBase64", ArgType::String}, {"skinModel", ArgType::String}},
      [](App&, const CommandCall& call) -> CommandResult {
        return skin_status(call.string("skinBase64"));
      });
  add(registry, "record_launcher_error", CommandMode::Inline,
      {{"phase", ArgType::String},
       {"summary", ArgType::String},
       {"details", ArgType::String},
       {"severity", ArgType::OptionalString}},
      [](App&, const CommandCall& call) -> CommandResult {
        // A healthy launcher under this page reports nothing; what it does
        // report says where a failing flow went wrong.
        std::fprintf(stderr, "soak: the page reported %s: %s\n", call.string("phase").c_str(),
                     call.string("summary").c_str());
        return OrderedJson("soak-report");
      });
  add(registry, "install_update", CommandMode::Blocking, {},
      [&state](App& app, const CommandCall&) { return install(app, state, "wave11", "26.2-7"); });
  add(registry, "install_skyrend_update", CommandMode::Blocking, {},
      [&state](App& app, const CommandCall&) { return install(app, state, "skyrend", "11.0-3"); });

  const std::vector<ArgSpec> sized{{"size", ArgType::UnsignedInt32},
                                   {"seed", ArgType::UnsignedInt32}};
  add(registry, "soak_text", CommandMode::Inline, sized,
      [](App&, const CommandCall& call) -> CommandResult {
        return OrderedJson(soak_text(call.u32("size"), call.u32("seed")));
      });
  add(registry, "soak_worker", CommandMode::Worker, sized,
      [](App&, const CommandCall& call) -> CommandResult {
        OrderedJson items = OrderedJson::array();
        for (std::uint32_t i = 0; i < call.u32("size") / 16; ++i) {
          items.push_back(OrderedJson{{"n", i}, {"name", "предмет"}});
        }
        return OrderedJson{{"seed", call.u32("seed")}, {"items", std::move(items)}};
      });
  add(registry, "soak_blocking", CommandMode::Blocking, sized,
      [](App&, const CommandCall& call) -> CommandResult {
        return OrderedJson{{"seed", call.u32("seed")},
                           {"text", soak_text(call.u32("size"), call.u32("seed"))}};
      });
  add(registry, "soak_fails", CommandMode::Inline, sized,
      [](App&, const CommandCall& call) -> CommandResult {
        return fail("Не удалось: " + soak_text(call.u32("size") % 4096, call.u32("seed")));
      });
  add(registry, "soak_events", CommandMode::Worker, sized,
      [](App& app, const CommandCall& call) -> CommandResult {
        const std::string text = soak_text(call.u32("size") % 8192, call.u32("seed"));
        for (int i = 0; i < 3; ++i) {
          app.platform().emit_event("soak-event", Json{{"seed", call.u32("seed")}, {"text", text}});
        }
        return OrderedJson(3);
      });
  return registry;
}

// Thousands of calls from the page, `parallel` at a time, of every kind and of
// sizes from nothing to megabytes; the page checks each answer and counts
// what was wrong.
constexpr std::string_view k_burst_script = R"js(
const kinds = ["soak_text", "soak_worker", "soak_blocking", "soak_fails", "soak_events",
               "soak_text", "launcher_status", "no_such_command"];
const sizes = [0, 1, 7, 100, 1000, 4096, 65536, 300000];
const wrong = [];
let answered = 0;
const expectText = (text, size, seed) =>
  typeof text === "string" && text.length === size + 1 + String(seed).length &&
  text.endsWith("#" + seed) && (size === 0 || text[0] === "ж");
async function one(i) {
  const seed = first + i;
  const kind = kinds[i % kinds.length];
  // Now and then a really big answer.
  const size = i % 97 === 0 ? 1500000 : sizes[(i * 7) % sizes.length];
  const args = { size, seed };
  try {
    const answer = await window.quilmora.invoke(kind, args);
    answered++;
    if (kind === "soak_text" && !expectText(answer, size, seed)) wrong.push([kind, seed]);
    if (kind === "soak_worker" && (answer.seed !== seed || answer.items.length !== Math.floor(size / 16)))
      wrong.push([kind, seed]);
    if (kind === "soak_blocking" && (answer.seed !== seed || !expectText(answer.text, size, seed)))
      wrong.push([kind, seed]);
    if (kind === "soak_events" && answer !== 3) wrong.push([kind, seed]);
    if (kind === "launcher_status" && answer.profile_ready !== true) wrong.push([kind, seed]);
    if (kind === "soak_fails" || kind === "no_such_command") wrong.push([kind, seed, "answered"]);
  } catch (error) {
    answered++;
    if (kind === "soak_fails") {
      if (typeof error !== "string" || !error.startsWith("Не удалось: ") || !error.endsWith("#" + seed))
        wrong.push([kind, seed, String(error).slice(0, 80)]);
    } else if (kind === "no_such_command") {
      if (error !== "command `no_such_command` not found") wrong.push([kind, seed, String(error)]);
    } else {
      wrong.push([kind, seed, String(error).slice(0, 200)]);
    }
  }
}
if (window.soakEvents === undefined) {
  window.soakEvents = 0;
  await window.quilmora.listen("soak-event", () => { window.soakEvents++; });
}
const before = window.soakEvents;
let next = 0;
async function lane() {
  while (next < count) {
    await one(next++);
  }
}
await Promise.all(Array.from({ length: parallel }, lane));
return { answered, wrong: wrong.slice(0, 10), wrongCount: wrong.length,
         events: window.soakEvents - before };
)js";

class SoakWindow : public LauncherPage {
 public:
  explicit SoakWindow(WebKitWebView* view) : LauncherPage(view) {
    on_click = [](const std::string& selector) { call_trace().note("click " + selector); };
  }

  // One burst of `count` calls; the page's own report of it.
  Json burst(int count, int parallel, int first) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "count", g_variant_new_int32(count));
    g_variant_builder_add(&arguments, "{sv}", "parallel", g_variant_new_int32(parallel));
    g_variant_builder_add(&arguments, "{sv}", "first", g_variant_new_int32(first));
    PageOutcome outcome =
        run_in_page(view(), std::string(k_burst_script), g_variant_builder_end(&arguments), 600s);
    if (!outcome.exception.empty() || !outcome.value) {
      ADD_FAILURE() << "the burst did not finish: " << outcome.exception;
      return Json();
    }
    return *outcome.value;
  }
};

// The page's own flows, as a player clicks through them. `end_game` tells
// the page that the game it started has ended, as the game watch does.
void play_through_the_page(SoakWindow& page,
                           const std::function<void(const char* build, int pid)>& end_game) {
  for (const auto& [build, version, started, pid] :
       {std::tuple{"main", "26.2-7", "ЗАПУЩЕН · PID 4242", 4242},
        std::tuple{"skyrend", "11.0-3", "ЗАПУЩЕН · PID 4243", 4243}}) {
    page.choose_build(build);
    ASSERT_TRUE(page.becomes_enabled("force-update"));
    page.watch("update-status");
    page.click("#force-update");
    ASSERT_TRUE(page.was_shown("update-status", std::string("Установлена версия ") + version));
    ASSERT_TRUE(page.becomes_enabled("play"));
    page.watch("status-text");
    page.click("#play");
    ASSERT_TRUE(page.was_shown("status-text", started));
    end_game(build, pid);
  }
  ASSERT_TRUE(page.becomes_enabled("open-folder"));
  page.watch("status-text");
  page.click("#open-folder");
  ASSERT_TRUE(page.was_shown("status-text", "ПАПКА С ИГРОЙ ОТКРЫТА"));

  page.click("#skins-open");
  ASSERT_TRUE(page.text_is("skin-account", "Steve · Drasl"));
  ASSERT_TRUE(page.becomes_enabled("apply-skin"));
  page.click(".preset-card");
  page.click("#apply-skin");
  ASSERT_TRUE(page.text_is("skin-status", "Скин применён к профилю Steve"));
  page.click("#skins-close");

  ASSERT_TRUE(page.becomes_enabled("logout"));
  page.click("#logout");
  ASSERT_TRUE(page.text_is("status-text", "ВЫ ВЫШЛИ ИЗ АККАУНТА"));
  page.sign_in("Steve", "soak-password-1");
  ASSERT_TRUE(page.text_is("account-name", "Steve"));
}

int soak_seconds() {
  const char* text = std::getenv(k_seconds_variable);
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : k_default_seconds;
}

// The soak itself, in the child process.
void run_soak() {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run the window tests under xvfb-run";
  SoakState state;
  auto events = std::make_shared<gtk::PageEvents>();
  WindowPlatform platform = gtk::window_platform(events);
  App app(platform, UpdaterSettings{});
  const CommandRegistry registry = soak_registry(state);
  CommandDispatcher dispatcher(registry, app);
  int loads = 0;
  gtk::ShellOptions options;  // the page compiled into the launcher
  options.ephemeral_storage = true;
  options.on_page_loaded = [&loads] { ++loads; };
  auto shell = gtk::GtkShell::create(dispatcher, events, std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  dispatcher.open();
  ASSERT_TRUE(spin_until([&] { return loads > 0; }, 60s));
  SoakWindow page((*shell)->web_view());
  ASSERT_TRUE(page.text_is("status-text", "Steve · ГОТОВ К ИГРЕ"));

  // Events from another thread all along, idle pauses included.
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    for (int i = 0; ticking; ++i) {
      platform.emit_event("soak-tick", Json{{"i", i}});
      std::this_thread::sleep_for(50ms);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(soak_seconds());
  int calls = 0;
  int rounds = 0;
  int cut_short = 0;
  bool last_cut_short = false;
  const auto one_round = [&] {
    const int count = 600;
    const Json report = page.burst(count, 24, calls);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["answered"], count);
    EXPECT_EQ(report["wrongCount"], 0) << report["wrong"].dump();
    EXPECT_GT(report["events"].get<int>(), 0);
    calls += count;
    play_through_the_page(page, [&platform](const char* build, int pid) {
      call_trace().note(std::string("game-exited sent for ") + build);
      platform.emit_event("game-exited", OrderedJson{{"build", build},
                                                     {"pid", pid},
                                                     {"exit_code", 0},
                                                     {"signal", nullptr},
                                                     {"crashed", false}});
    });
  };
  // At least two rounds: the second begins after WebKit has dropped the
  // context the first one's calls used.
  while (rounds < 2 || std::chrono::steady_clock::now() < end) {
    const int loads_before = loads;
    ::testing::TestPartResultArray failures;
    {
      const ::testing::ScopedFakeTestPartResultReporter held(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      one_round();
    }
    ++rounds;
    // A script cut off by the end of the web process fails at once; the page
    // is loaded again a moment later.
    const bool page_lost = failures.size() > 0 && !last_cut_short &&
                           spin_until([&] { return loads != loads_before; }, 30s);
    if (page_lost) {
      ++cut_short;
      last_cut_short = true;
      std::fprintf(stderr,
                   "soak: round %d cut short: the page's web process ended and the page was "
                   "loaded again; its first failure: %s\n",
                   rounds, failures.GetTestPartResult(0).summary());
      // The page loaded again runs its start sequence; a round cut short
      // between signing out and in leaves it signed out.
      if (!page.text_is("account-name", "Steve", 10s)) {
        page.sign_in("Steve", "soak-password-1");
      }
      EXPECT_TRUE(page.text_is("account-name", "Steve")) << "the page loaded again is not usable";
      continue;
    }
    last_cut_short = false;
    for (int i = 0; i < failures.size(); ++i) {
      const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
      ADD_FAILURE_AT(failure.file_name() != nullptr ? failure.file_name() : "unknown",
                     failure.line_number())
          << failure.message();
    }
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "soak: round %d failed; the page's last commands:\n%s", rounds,
                   call_trace().dump().c_str());
      break;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::printf("soak: round %d done, %d bridge calls and %d installs in %lld s; idle now\n",
                rounds, calls, state.installs.load(), static_cast<long long>(elapsed.count()));
    std::fflush(stdout);
    spin_for(k_idle_pause);
  }
  ticking = false;
  ticker.join();
  if (!::testing::Test::HasFailure()) {
    // The rounds after a reload are the proof that the page works again.
    std::printf("soak: %d rounds clean, %d cut short; the page was loaded again %d times\n",
                rounds - cut_short, cut_short, loads - 1);
  }
}

// Starts this test binary again, running only `test_name`, as the soak child.
pid_t start_child(const std::string& test_name) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  entries.push_back(std::string(k_child_variable) + "=1");
  std::vector<char*> envp;
  for (auto& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test_name;
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = -1;
  const int started = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data());
  return started == 0 ? pid : -1;
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) {
    return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

TEST(WindowSoak, SurvivesLongUseWithIdlePauses) {
  if (std::getenv(k_child_variable) != nullptr) {
    run_soak();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = start_child("WindowSoak.SurvivesLongUseWithIdlePauses");
  ASSERT_GT(child, 0) << "the soak could not be started";
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the window process ended after " << seconds << " s: " << how_it_ended(status);
}

}  // namespace
}  // namespace quilmora::testing
