// The real quilmora-devserver with a game running: one game a build, no
// launcher update under a live game, and the "game-exited" event as the page's
// event stream carries it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "app/accounts/session_store.hpp"
#include "app/commands/app.hpp"
#include "app/commands/app_config.hpp"
#include "app/os/platform.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/devserver_process.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

// Runs a real devserver process on a temporary home and drives a fake game through it from launch
// to exit. The fixture prepares what the server finds on disk: service settings, a saved session
// and an installed build whose game waits for a file named "quit" and then exits with code 70. The
// test therefore decides when the game ends by creating that file. Launch and update calls go over
// HTTP, while a background reader holds the event stream and hands back the exit frame through a
// future. A reader has to be opened before each launch it is meant to observe.
class DevserverGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Worked out with the launcher's own rule for the build's system, so the session and the game
    // written here land where the server started on the same home looks for them.
    m_data_root =
        os::data_root_rule(os::k_build_os,
                           {(m_home / "data").string(), m_home.path().string(), std::nullopt},
                           config::k_bundle_identifier)
            .value();
    fs::create_directories(m_resources);
    testing::write_file(m_resources / "service-config.json",
                        R"({"auth_api":"http://127.0.0.1:1/authlib-injector",)"
                        R"("server_address":"127.0.0.1:25565"})");
    // The devserver reads the session from its data root, as after a sign-in.
    testing::FakePlatform platform(m_data_root, m_resources);
    // This app lives only until the end of SetUp, so the session is on disk before a test starts
    // the server.
    App app(platform, UpdaterSettings{});
    ASSERT_OK(save_session(app, testing::test_session()));
    m_game_root = m_setup.install(
        m_data_root, testing::fake_game_profile({"--wait-for=quit", "--exit=70"}, std::nullopt));
  }

  // The first "game-exited" frame of the event stream, or what came instead.
  // Returns once the stream is open, so no event can slip past it.
  std::future<std::string> read_game_exited(const testing::DevserverProcess& server) {
    // The thread is detached and may outlive this call, so the promises are shared and the port
    // and token are copied; the thread never touches the server object.
    auto frame = std::make_shared<std::promise<std::string>>();
    auto opened = std::make_shared<std::promise<void>>();
    auto future = frame->get_future();
    auto open_future = opened->get_future();
    std::thread([port = server.port, token = server.token, frame, opened] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(std::chrono::seconds(120));
      std::string buffer;
      bool found = false;
      bool head = false;
      (void)cli.Get(("/events?token=" + token).c_str(), httplib::Headers{},
                    [&](const httplib::Response&) {
                      head = true;
                      opened->set_value();
                      return true;
                    },
                    [&](const char* data, std::size_t length) {
                      // A frame may arrive split over several chunks. If one ends after "event:
                      // game-exited\ndata: {", no blank line follows yet and reading goes on with
                      // the text kept.
                      buffer.append(data, length);
                      const auto start = buffer.find("event: game-exited\n");
                      // The search for the blank line begins at the event name, as the end of an
                      // earlier frame would otherwise match.
                      const auto end =
                          start == std::string::npos ? start : buffer.find("\n\n", start);
                      if (end == std::string::npos) {
                        return true;
                      }
                      found = true;
                      // The two added characters keep the closing blank line in the result, which
                      // the test's exact comparison expects.
                      frame->set_value(buffer.substr(start, end + 2 - start));
                      return false;
                    });
      // Without a response head the handler never released the caller, which would wait forever
      // below.
      if (!head) {
        opened->set_value();
      }
      // A promise accepts one value only, so this runs just when no frame was delivered; the text
      // collected so far then shows up in the failed comparison.
      if (!found) {
        frame->set_value("stream ended: " + buffer);
      }
    }).detach();
    open_future.wait();
    return future;
  }

  static std::string error_text(const httplib::Result& res) {
    if (!res || res->status == 200) {
      return "(no error)";
    }
    // An error body that is a JSON string is decoded, so tests compare plain text without quotes
    // or escapes; other bodies come back raw.
    auto text = parse_strict_json(res->body);
    return text && text->is_string() ? text->get<std::string>() : res->body;
  }

  testing::TempDir m_home;
  fs::path m_resources = m_home / "resources";
  fs::path m_data_root;
  fs::path m_game_root;
  testing::GameSetup m_setup;
};

TEST_F(DevserverGameTest, RunningGameRefusesASecondLaunchAndTheUpdateUntilItsEndIsSent) {
  testing::DevserverProcess server(testing::devserver_program(), m_home.path(),
                                   {"--token", "game-token", "--resources", m_resources.string()});
  ASSERT_TRUE(server.wait_listening());
  auto exited = read_game_exited(server);

  auto first = server.invoke("launch_game");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  // The reply is the bare process id, pasted unquoted into the expected event data below.
  const std::string pid = first->body;

  EXPECT_EQ(error_text(server.invoke("launch_game")), "Игра уже запущена");
  EXPECT_EQ(error_text(server.invoke("install_launcher_update")),
            "Закройте игру перед обновлением лаунчера");

  testing::write_file(m_game_root / "game" / "quit", "");
  EXPECT_EQ(exited.get(), "event: game-exited\ndata: {\"build\":\"main\",\"pid\":" + pid +
                              ",\"exit_code\":70,\"signal\":null,\"crashed\":true}\n\n");

  // The slot was freed before the event went out.
  EXPECT_NE(error_text(server.invoke("install_launcher_update")),
            "Закройте игру перед обновлением лаунчера");
  // The leftover file would satisfy the second game's wait at once, so it goes before the
  // relaunch.
  fs::remove(m_game_root / "game" / "quit");
  // The first reader stopped at its frame, so the second game needs a stream of its own.
  auto again = read_game_exited(server);
  auto second = server.invoke("launch_game");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200) << second->body;
  testing::write_file(m_game_root / "game" / "quit", "");
  EXPECT_NE(again.get().find("\"exit_code\":70"), std::string::npos);
}

}  // namespace
}  // namespace quilmora
