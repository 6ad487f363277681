// The game's end in the real window under Xvfb: the page launches the test
// game through the real launch command, the game crashes, and the status
// changes from the "game-exited" event that the game watch sends through the
// GTK platform's event path.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "app/commands/app.hpp"
#include "app/commands/command_registry.hpp"
#include "app/launch/game_watch.hpp"
#include "app/launch/launch_commands.hpp"
#include "core/strict_json.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/tests/window_harness.hpp"
#include "tests/support/game_fixture.hpp"

namespace quilmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A signed-in player with the main build installed; launching is real.
CommandRegistry game_registry() {
  // Only the registry leaves this function. The helper's reference to it ends here, while each
  // handler keeps its own copy of its answer.
  CommandRegistry registry;
  auto answer = [&registry](std::string name, OrderedJson value, std::vector<ArgSpec> args = {}) {
    registry.add({std::move(name), CommandMode::Inline, std::move(args),
                  [value](App&, const CommandCall&) -> CommandResult { return value; }});
  };
  answer("launcher_status", OrderedJson{{"profile_ready", true}});
  answer("launcher_version", OrderedJson("0.3.1"));
  answer("account_status", OrderedJson{{"authenticated", true}, {"profile_name", "Steve"}});
  answer("flush_error_reports", OrderedJson(0));
  const OrderedJson current{
      {"current_version", "1.2.3"}, {"latest_version", "1.2.3"}, {"update_available", false}};
  answer("check_update", current);
  answer("check_launcher_update", OrderedJson{{"current_version", "0.3.1"},
                                              {"latest_version", "0.3.1"},
                                              {"update_available", false}});
  answer("skyrend_status", OrderedJson{{"ready", false}, {"mod_count", 0}});
  answer("check_skyrend_update", current);
  // Answers "report" whatever the page passes and sends nothing, so the crash status can say that
  // the report went out without any network.
  answer("record_launcher_error", OrderedJson("report"),
         {{"phase", ArgType::String},
          {"summary", ArgType::String},
          {"details", ArgType::String},
          {"severity", ArgType::OptionalString}});
  // The one command here that is not a canned answer: it runs the real launch code against the
  // profile installed in SetUp.
  registry.add({"launch_game", CommandMode::Inline, {}, launch_game});
  return registry;
}

// Each test gets its own window and data root. Members are destroyed in reverse order, so the
// shell goes before the dispatcher it was given, and the dispatcher before the registry, app and
// platform it works on.
class GameExitWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run the window tests under xvfb-run";
    // The fake game keeps running until a file named "quit" appears in its game folder, then ends
    // with code 70. This lets the test choose the moment of the crash.
    m_root = m_setup.install(m_setup.data_root(),
                             fake_game_profile({"--wait-for=quit", "--exit=70"}, std::nullopt));
    gtk::ShellOptions options;  // the page compiled into the launcher
    options.ephemeral_storage = true;
    options.on_page_loaded = [this] { ++m_loads; };
    // The shell gets the same PageEvents object that m_platform emits into. With a separate one,
    // "game-exited" would not reach this window's page.
    auto created =
        gtk::GtkShell::create(m_dispatcher, m_platform.page_events(), std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    m_shell = std::move(*created);
    m_dispatcher.open();
    gtk_widget_show_all(GTK_WIDGET(m_shell->window()));
    // The load callback runs from the GLib main loop, so the loop has to be turned here; a plain
    // sleep would not let the page load.
    ASSERT_TRUE(spin_until([this] { return m_loads > 0; }));
  }

  void TearDown() override {
    // A game left running by a failed test is ended through its own file.
    write_file(m_root / "game" / "quit", "");
    // TearDown runs before the members are destroyed, so a game watch that still has to emit
    // through m_platform ends while the platform exists.
    EXPECT_TRUE(wait_for_game_watches(60s));
  }

  std::string page_text(const std::string& expression) {
    PageOutcome outcome = run_in_page(m_shell->web_view(), "return " + expression + ";");
    // A script that throws, times out or gives something other than a string yields an empty text,
    // which the callers see as a mismatch.
    return outcome.value && outcome.value->is_string() ? outcome.value->get<std::string>() : "";
  }

  // The whole text must match, not a part of it. `last` keeps the latest text read, for the
  // caller's failure message. The limit is checked only between reads, and one read may itself
  // take up to 20 seconds.
  bool text_becomes(const std::string& id, const std::regex& expected, std::string& last,
                    std::chrono::milliseconds limit = 60s) {
    return spin_until(
        [&] {
          last = page_text("document.getElementById(\"" + id + "\").textContent");
          return std::regex_match(last, expected);
        },
        limit);
  }

  bool play_disabled() {
    PageOutcome outcome =
        run_in_page(m_shell->web_view(), "return document.getElementById(\"play\").disabled;");
    // Only a JSON true counts as disabled; a script that gave no value compares unequal and reads
    // as false.
    return outcome.value == Json(true);
  }

  GameSetup m_setup;
  fs::path m_root;
  // Built from m_setup's data root, so it has to stay declared after m_setup.
  FolderPlatform m_platform{m_setup.data_root(), m_setup.data_root().parent_path() / "resources"};
  App m_app{m_platform, UpdaterSettings{}};
  CommandRegistry m_registry = game_registry();
  CommandDispatcher m_dispatcher{m_registry, m_app};
  std::unique_ptr<gtk::GtkShell> m_shell;
  int m_loads = 0;
};

TEST_F(GameExitWindowTest, ACrashOfTheLaunchedGameReachesTheStatus) {
  std::string last;
  // The ready line shows that the start-up answers have arrived; clicking earlier could meet a
  // button that is not yet usable.
  ASSERT_TRUE(text_becomes("status-text", std::regex("Steve · ГОТОВ К ИГРЕ"), last)) << last;
  ASSERT_FALSE(play_disabled());

  // Returns once the click has been made, not once the game is up, so the next step waits for the
  // status.
  run_in_page(m_shell->web_view(), "document.getElementById(\"play\").click();");
  // The process id differs on each run, hence a pattern; the dot is escaped so that it matches
  // only a dot.
  ASSERT_TRUE(
      text_becomes("status-text", std::regex("MINECRAFT 26\\.2 ЗАПУЩЕН · PID [0-9]+"), last))
      << last;
  EXPECT_EQ(page_text("document.querySelector(\"#play span\").textContent"), "Игра запущена");
  EXPECT_TRUE(play_disabled());

  // Releases the game, which ends with --exit=70; that number comes back as "КОД 70" in the
  // status.
  write_file(m_root / "game" / "quit", "");
  EXPECT_TRUE(text_becomes(
      "status-text",
      std::regex("MINECRAFT 26\\.2 АВАРИЙНО ЗАВЕРШИЛСЯ \\(КОД 70\\) · ОТЧЁТ ОБ ОШИБКЕ ОТПРАВЛЕН"),
      last))
      << last;
  // These are read once, without waiting, so the page must have set the class and the button by
  // the time the status text shows.
  EXPECT_EQ(page_text("document.getElementById(\"status-text\").className"), "play-motto error");
  EXPECT_EQ(page_text("document.querySelector(\"#play span\").textContent"), "Играть");
  EXPECT_FALSE(play_disabled());
}

}  // namespace
}  // namespace quilmora::testing
