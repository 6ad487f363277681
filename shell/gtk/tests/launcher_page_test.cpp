// The launcher's own page in the real window under Xvfb: it comes up through the
// GTK bridge, shows what stub commands answer, follows progress events, and is
// saved as a screenshot in test-artifacts/.

#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/app.hpp"
#include "app/commands/command_registry.hpp"
#include "core/strict_json.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/tests/window_harness.hpp"
#include "tests/support/build_paths.hpp"

namespace quilmora::testing {
namespace {

using namespace std::chrono_literals;

// Answers of a healthy launcher with a signed-in player; no network, no disk.
CommandRegistry stub_launcher_registry() {
  CommandRegistry registry;
  // The mode is a parameter here, so the canned answers travel through inline, blocking and worker
  // calls alike.
  auto answer = [&registry](std::string name, CommandMode mode, OrderedJson value,
                            std::vector<ArgSpec> args = {}) {
    registry.add({std::move(name), mode, std::move(args),
                  [value](App&, const CommandCall&) -> CommandResult { return value; }});
  };
  answer("launcher_status", CommandMode::Inline, OrderedJson{{"profile_ready", true}});
  answer("launcher_version", CommandMode::Inline, OrderedJson("0.3.1"));
  answer("account_status", CommandMode::Inline,
         OrderedJson{{"authenticated", true}, {"profile_name", "Steve"}});
  answer("flush_error_reports", CommandMode::Inline, OrderedJson(0));
  // Both versions are equal and no update is offered, which leads to the "Установлена актуальная
  // версия 26.2-7" line that the tests wait for.
  const OrderedJson current{
      {"current_version", "26.2-7"}, {"latest_version", "26.2-7"}, {"update_available", false}};
  answer("check_update", CommandMode::Blocking, current);
  answer(
      "check_launcher_update", CommandMode::Worker,
      OrderedJson{
          {"current_version", "0.3.1"}, {"latest_version", "0.3.1"}, {"update_available", false}});
  answer("skyrend_status", CommandMode::Inline, OrderedJson{{"ready", true}, {"mod_count", 211}});
  answer("check_skyrend_update", CommandMode::Blocking, current);
  answer("record_launcher_error", CommandMode::Inline, OrderedJson("report"),
         {{"phase", ArgType::String},
          {"summary", ArgType::String},
          {"details", ArgType::String},
          {"severity", ArgType::OptionalString}});
  return registry;
}

// Filled by snapshot_finished. `surface` belongs to whoever reads the outcome and must be
// destroyed by them; `error` is set only when `surface` is null.
struct SnapshotOutcome {
  bool finished = false;
  cairo_surface_t* surface = nullptr;
  std::string error;
};

// All tests share one window and one loaded page, so what one test changes on the page stays for
// the next. A test that needs the start-up texts has to run before one that replaces them.
class LauncherPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_fixture = new Fixture;
    // The reason for a failed start is kept, and SetUp then fails each test with it before its
    // body touches the shell.
    s_start_error = s_fixture->start();
  }
  static void TearDownTestSuite() {
    delete s_fixture;
    // Cleared so that a repeated run of the suite starts from a fresh fixture and not from a
    // dangling pointer.
    s_fixture = nullptr;
  }
  void SetUp() override { ASSERT_EQ(s_start_error, "") << "the window could not be started"; }

  // Reads one expression of the page, as JSON.
  static std::optional<Json> page_value(const std::string& expression) {
    PageOutcome outcome =
        run_in_page(s_fixture->shell->web_view(), "return " + expression + ";", nullptr, 10s);
    // No value means that the script failed or timed out. A script that returns undefined still
    // gives a value, JSON null.
    return outcome.exception.empty() ? std::move(outcome.value) : std::nullopt;
  }

  // Polls until the text equals `expected` exactly. On time-out it records the failure itself,
  // with the last text seen, so callers need no message of their own.
  static bool page_text_becomes(const std::string& id, const std::string& expected) {
    // The id is pasted in unescaped, so it must not contain a quote or a backslash.
    const std::string expression = "document.getElementById(\"" + id + "\").textContent";
    std::string last;
    const bool reached = spin_until(
        [&] {
          const auto value = page_value(expression);
          last = value && value->is_string() ? value->get<std::string>() : "";
          return last == expected;
        },
        20s);
    if (!reached) {
      ADD_FAILURE() << id << ": expected \"" << expected << "\", got \"" << last << "\"";
    }
    return reached;
  }

  // The order of the members matters: the platform takes the events, the app the platform, the
  // dispatcher the registry and the app. The shell is declared after them and is therefore
  // destroyed before them.
  struct Fixture {
    std::shared_ptr<gtk::PageEvents> events = std::make_shared<gtk::PageEvents>();
    WindowPlatform platform = gtk::window_platform(events);
    App app{platform, UpdaterSettings{}};
    CommandRegistry registry = stub_launcher_registry();
    CommandDispatcher dispatcher{registry, app};
    std::unique_ptr<gtk::GtkShell> shell;
    int loads = 0;

    // Returns an empty text on success, otherwise the reason. The order is GTK first, then the
    // shell, then the dispatcher, and last the wait for the page.
    std::string start() {
      if (!gtk_init_check(nullptr, nullptr)) {
        return "no display: run the window tests under xvfb-run";
      }
      gtk::ShellOptions options;  // the page compiled into the launcher
      options.ephemeral_storage = true;
      // Captures this fixture's address, so the fixture must not move; it is created with new and
      // reached through a pointer.
      options.on_page_loaded = [this] { ++loads; };
      auto created = gtk::GtkShell::create(dispatcher, events, std::move(options));
      if (!created) {
        return created.error();
      }
      shell = std::move(*created);
      dispatcher.open();
      gtk_widget_show_all(GTK_WIDGET(shell->window()));
      if (!spin_until([this] { return loads > 0; })) {
        return "the launcher page did not load";
      }
      return {};
    }
  };

  // A pointer, so that the window is created only when the suite starts, not during static
  // initialisation before main.
  static Fixture* s_fixture;
  static std::string s_start_error;
};

LauncherPageTest::Fixture* LauncherPageTest::s_fixture = nullptr;
std::string LauncherPageTest::s_start_error;

// Called from the main loop when WebKit is done with the snapshot. `data` is the SnapshotOutcome
// given with the request and must still be alive then.
void snapshot_finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* outcome = static_cast<SnapshotOutcome*>(data);
  GError* error = nullptr;
  outcome->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (outcome->surface == nullptr) {
    // The message is copied into the outcome before the GError that owns it is freed.
    outcome->error = error != nullptr ? error->message : "no snapshot";
    g_clear_error(&error);
  }
  // Set last, because the waiting test reads the other fields as soon as it sees this flag.
  outcome->finished = true;
}

TEST_F(LauncherPageTest, ShowsTheLaunchDockWithTheCommandsAnswers) {
  // The answers reach the page asynchronously, so each text is waited for; the button and the
  // title are read once after that.
  EXPECT_TRUE(page_text_becomes("status-text", "Steve · ГОТОВ К ИГРЕ"));
  EXPECT_TRUE(page_text_becomes("update-status", "Установлена актуальная версия 26.2-7"));
  EXPECT_TRUE(page_text_becomes("launcher-ver", "Лаунчер v0.3.1"));
  EXPECT_EQ(page_value("document.getElementById(\"play\").disabled"), Json(false));
  EXPECT_EQ(page_value("document.title"), Json("Minecraft"));
}

TEST_F(LauncherPageTest, ProgressEventsOfTheRealBridgeReachTheUpdateLine) {
  // The start-up check writes the same line; let it finish first, or its answer
  // would overwrite the progress shown below.
  ASSERT_TRUE(page_text_becomes("update-status", "Установлена актуальная версия 26.2-7"));
  // 3 of 4 is 75 percent, and the "skyrend" channel selects the "Skyrend" label.
  s_fixture->platform.emit_event("download-progress",
                                 Json{{"channel", "skyrend"}, {"downloaded", 3}, {"total", 4}});
  EXPECT_TRUE(page_text_becomes("update-status", "Skyrend: скачано 75%"));
  // 9 of 4 would be 225 percent; the page has to stop at 100. The other channel name also has to
  // switch the label.
  s_fixture->platform.emit_event("download-progress",
                                 Json{{"channel", "wave11"}, {"downloaded", 9}, {"total", 4}});
  EXPECT_TRUE(page_text_becomes("update-status", "Основная сборка: скачано 100%"));
}

TEST_F(LauncherPageTest, ScreenshotShowsTheLandscapeBehindTheDock) {
  ASSERT_TRUE(page_text_becomes("status-text", "Steve · ГОТОВ К ИГРЕ"));
  spin_for(500ms);  // a few animation frames of the landscape
  // Held on the heap because the callback may come after the wait has run out. In that case the
  // outcome is left alone; the unique_ptr takes it over only once the callback has finished.
  auto* outcome = new SnapshotOutcome;
  webkit_web_view_get_snapshot(s_fixture->shell->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshot_finished, outcome);
  ASSERT_TRUE(spin_until([outcome] { return outcome->finished; }, 20s));
  std::unique_ptr<SnapshotOutcome> done(outcome);
  ASSERT_NE(done->surface, nullptr) << done->error;
  // Owns the surface from here on, so a failed assertion further down still releases it.
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(done->surface,
                                                                             cairo_surface_destroy);

  const std::filesystem::path artifacts = source_dir() / "test-artifacts";
  std::filesystem::create_directories(artifacts);
  const std::string file = (artifacts / "window-launcher-page.png").string();
  // The picture is written before the pixels are checked, so it is there to look at when a colour
  // check fails.
  ASSERT_EQ(cairo_surface_write_to_png(surface.get(), file.c_str()), CAIRO_STATUS_SUCCESS);

  cairo_surface_t* image = surface.get();
  // The size, stride and data calls below work only on image surfaces.
  ASSERT_EQ(cairo_surface_get_type(image), CAIRO_SURFACE_TYPE_IMAGE);
  // Cairo requires a flush before the pixels are read directly, so that pending drawing is in
  // memory.
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  // The minimum size keeps the sample points well inside the view: at 601 by 401 the sky is read
  // at (30, 20) and the dock at (300, 361).
  ASSERT_GT(width, 600);
  ASSERT_GT(height, 400);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  // Native-endian ARGB32: blue, green, red in the low three bytes on x86.
  auto pixel = [&](int x, int y) {
    // Rows are `stride` bytes apart, which may be more than width * 4. The result is reordered to
    // red, green, blue.
    const auto* p = data + y * stride + x * 4;
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  // The day sky at the top left is blue, not an empty white or black view.
  const auto sky = pixel(width / 20, height / 20);
  // Blue must exceed red by more than 60. White (255, 255, 255) and black (0, 0, 0) both give a
  // difference of 0 and fail.
  EXPECT_GT(sky[2], sky[0] + 60) << sky[0] << "," << sky[1] << "," << sky[2];
  // The dock's dark panel sits in the bottom half, centred.
  const auto dock = pixel(width / 2, height - 40);
  // The three channels must add up to less than 240, an average below 80 each: (20, 30, 40) gives
  // 90 and passes, mid-grey (128, 128, 128) gives 384 and fails.
  EXPECT_LT(dock[0] + dock[1] + dock[2], 3 * 80) << dock[0] << "," << dock[1] << "," << dock[2];
}

}  // namespace
}  // namespace quilmora::testing
