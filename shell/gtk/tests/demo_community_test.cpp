// The whole first run in the real window against the demo community: the
// launcher's page and commands, the demo's Drasl server (answering as Drasl
// 3.x), its static site with both builds published by quilmora-publish
// (demo/setup.sh), the demo Java game and the report endpoint. One test: each
// step needs the one before it.

#include <cairo.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "app/commands/app.hpp"
#include "app/commands/command_registry.hpp"
#include "app/launcher/command_table.hpp"
#include "core/file_bytes.hpp"
#include "core/strict_json.hpp"
#include "demo/server/demo_community.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/tests/window_harness.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_runner.hpp"

namespace quilmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::string file_text(const fs::path& path) {
  auto bytes = read_file_bytes(path, 64 * 1024 * 1024);
  return bytes ? *bytes : std::string();
}

struct Snapshot {
  bool finished = false;
  cairo_surface_t* surface = nullptr;
};

void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
  auto* snapshot = static_cast<Snapshot*>(data);
  snapshot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  snapshot->finished = true;
}

// Saves what the web view shows as test-artifacts/<name>.
void save_snapshot(WebKitWebView* view, const std::string& name) {
  auto* snapshot = new Snapshot;
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, snapshot_taken, snapshot);
  if (!spin_until([snapshot] { return snapshot->finished; }, 30s)) {
    return;  // left to the callback: a late answer must find it
  }
  std::unique_ptr<Snapshot> done(snapshot);
  ASSERT_NE(done->surface, nullptr);
  const fs::path folder = source_dir() / "test-artifacts";
  fs::create_directories(folder);
  EXPECT_EQ(cairo_surface_write_to_png(done->surface, (folder / name).c_str()),
            CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(done->surface);
}

TEST(DemoCommunityWindow, FromRegistrationToSignOut) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "run the window tests under xvfb-run";
  TempDir work;
  fs::create_directories(work / "site");
  demo::DemoCommunity community(work / "site");
  run_tool_ok({"bash", (source_dir() / "demo/setup.sh").string(), binary_dir(),
               work.path().string(), community.auth_api(), community.site_url()});
  const fs::path data_root = work / "data";
  // setup.sh publishes into work/site, which the community serves.
  const fs::path resources = work / "bundle" / "resources";

  FolderPlatform platform(data_root, resources);
  const Json updater = Json::parse(file_text(resources / "demo-updater.json"));
  App app(platform, UpdaterSettings{{updater["endpoint"].get<std::string>()},
                                    updater["public_key"].get<std::string>()});
  const CommandRegistry registry = build_command_registry();
  CommandDispatcher dispatcher(registry, app);
  int loads = 0;
  gtk::ShellOptions options;
  options.ephemeral_storage = true;
  options.on_page_loaded = [&loads] { ++loads; };
  auto shell = gtk::GtkShell::create(dispatcher, platform.page_events(), std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  dispatcher.open();
  gtk_widget_show_all(GTK_WIDGET((*shell)->window()));
  ASSERT_TRUE(spin_until([&] { return loads > 0; }, 60s));
  LauncherPage page((*shell)->web_view(), 30s);
  // The start sequence finds the demo's main build.
  ASSERT_TRUE(page.text_becomes(
      "update-status", [](const std::string& text) { return contains(text, "26.2-demo.1"); }));

  // 1. Registration: Drasl 3.x sends the new account to /web/user.
  page.click("#register-tab");
  page.type("register-name", "DemoPlayer");
  page.type("register-password", "demo-password-1");
  page.type("register-confirm", "demo-password-1");
  page.click("#register-submit");
  ASSERT_TRUE(page.text_is("register-msg", "Аккаунт создан."));
  EXPECT_EQ(community.drasl().requests_to("/web/user").size(), 1u);
  ASSERT_TRUE(page.text_is("account-name", "DemoPlayer"));

  // 2. Sign-in, after signing out of the session the registration made.
  page.click("#logout");
  ASSERT_TRUE(page.text_is("account-name", ""));
  page.sign_in("DemoPlayer", "demo-password-1");
  ASSERT_TRUE(page.text_is("account-name", "DemoPlayer"));
  // Signed in, but nothing installed yet: the status names what is missing.
  ASSERT_TRUE(page.text_is("status-text", "DemoPlayer · НЕ УСТАНОВЛЕНА СБОРКА MINECRAFT 26.2"));

  // 3. Forced install of the main build; every text of the update line is
  // recorded in the page, so the progress seen is the page's own.
  page.value(
      "(() => { window.updateTexts = []; new MutationObserver(() => window.updateTexts.push("
      "document.getElementById('update-status').textContent)).observe("
      "document.getElementById('update-status'), {childList: true, characterData: true, "
      "subtree: true}); return true; })()");
  page.choose_build("main");
  page.click("#force-update");
  ASSERT_TRUE(page.text_is("update-status", "Установлена версия 26.2-demo.1", 300s));
  std::set<std::string> progress;
  if (auto texts = page.value("window.updateTexts"); texts && texts->is_array()) {
    for (const Json& text : *texts) {
      if (contains(text.get<std::string>(), "Основная сборка: скачано")) {
        progress.insert(text.get<std::string>());
      }
    }
  }
  EXPECT_GE(progress.size(), 2u) << "the progress line did not move";
  EXPECT_TRUE(progress.contains("Основная сборка: скачано 100%"));

  // 4. Play: the demo game starts with the player's name and the server.
  const fs::path game_log = data_root / "diagnostics" / "game-latest.log";
  ASSERT_TRUE(
      page.text_becomes("play", [](const std::string& text) { return contains(text, "Играть"); }));
  page.click("#play");
  ASSERT_TRUE(page.text_becomes(
      "status-text", [](const std::string& text) { return contains(text, "ЗАПУЩЕН · PID"); }));
  ASSERT_TRUE(spin_until(
      [&] {
        const std::string log = file_text(game_log);
        return contains(log, "Player: DemoPlayer") && contains(log, "Server: 127.0.0.1:25565");
      },
      120s))
      << file_text(game_log);

  // 5. A crashing game leaves a redacted report at the report endpoint.
  const std::string access_token =
      Json::parse(file_text(data_root / "session.json"))["accessToken"].get<std::string>();
  ASSERT_FALSE(access_token.empty());
  const fs::path version_root = data_root / "versions" / "26.2-demo.1";
  ASSERT_TRUE(spin_until(
      [&] {
        return !page.value("document.getElementById('play').disabled")
                    .value_or(Json(true))
                    .get<bool>();
      },
      60s));
  testing::write_file(version_root / "game" / "crash-next", "crash");
  page.click("#play");
  ASSERT_TRUE(spin_until([&] { return !community.reports().empty(); }, 180s))
      << file_text(game_log);
  const demo::ReceivedReport report = community.reports().front();
  EXPECT_EQ(report.authorization_scheme, "Bearer");
  EXPECT_EQ(report.body["exit_code"], 70) << report.raw;
  EXPECT_EQ(report.body["installation_id"], "quilmora-demo");
  EXPECT_FALSE(contains(report.raw, access_token)) << "the token reached the endpoint";
  EXPECT_TRUE(contains(report.raw, "[REDACTED]")) << report.raw;

  // 6. Skyrend: installed, and its mods counted.
  page.choose_build("skyrend");
  page.click("#force-update");
  ASSERT_TRUE(page.text_is("update-status", "Установлена версия 11.0-demo.1", 300s));
  EXPECT_TRUE(page.text_is("build-meta", "Forge 1.20.1 · 5 модов · без Prism"));

  // 7. A preset skin, applied and then served by the demo's Drasl server.
  page.click("#skins-open");
  ASSERT_TRUE(spin_until(
      [&] {
        return page.value("document.querySelectorAll('.preset-card').length")
                   .value_or(Json(0))
                   .get<int>() > 0;
      },
      30s));
  ASSERT_TRUE(spin_until(
      [&] {
        return !page.value("document.getElementById('apply-skin').disabled")
                    .value_or(Json(true))
                    .get<bool>();
      },
      60s));
  page.click(".preset-card");
  page.click("#apply-skin");
  ASSERT_TRUE(page.text_is("skin-status", "Скин применён к профилю DemoPlayer"));
  std::string skin_url;
  community.drasl().with_state([&](DraslState& state) {
    if (const DraslUser* user = state.find_user("DemoPlayer"); user != nullptr) {
      skin_url = user->players.front().skin_url.value_or("");
    }
  });
  ASSERT_TRUE(skin_url.starts_with(community.drasl_base_url() + "/web/texture/skin/")) << skin_url;
  httplib::Client client(community.drasl_base_url());
  auto picture = client.Get(skin_url.substr(community.drasl_base_url().size()));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200);
  EXPECT_EQ(picture->get_header_value("Content-Type"), "image/png");
  EXPECT_TRUE(picture->body.starts_with("\x89PNG\r\n\x1a\n"));
  page.click("#skins-close");

  // 8. Sign-out forgets the session.
  page.click("#logout");
  ASSERT_TRUE(page.text_is("status-text", "ВЫ ВЫШЛИ ИЗ АККАУНТА"));
  EXPECT_FALSE(fs::exists(data_root / "session.json"));
  EXPECT_TRUE(page.text_is("account-name", ""));

  // The page at the end, for a person to look at.
  save_snapshot((*shell)->web_view(), "window-demo-community.png");
}

}  // namespace
}  // namespace quilmora::testing
