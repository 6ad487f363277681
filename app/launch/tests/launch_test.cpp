// The launch commands with a real JVM running the FakeGame stand-in.
#include "app/launch/launch_commands.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "app/builds/running_games.hpp"
#include "app/diagnostics/diagnostic_commands.hpp"
#include "app/launch/game_watch.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/report_endpoint.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

using testing::fake_game_profile;
using testing::read_file;
using testing::write_file;

class LaunchTest : public ::testing::Test {
 protected:
  CommandResult call(bool main_build) {
    CommandCall call(main_build ? "launch_game" : "launch_skyrend", Json::object());
    return main_build ? launch_game(m_setup.app(), call) : launch_skyrend(m_setup.app(), call);
  }

  // Launches, waits for the game and its watch, and returns the pid.
  std::uint32_t launch_and_wait(bool main_build) {
    auto pid = call(main_build);
    EXPECT_OK(pid);
    EXPECT_TRUE(wait_for_game_watches(std::chrono::seconds(60)));
    return pid ? pid->get<std::uint32_t>() : 0;
  }

  std::filesystem::path log(std::string_view name) const {
    return m_setup.data_root() / "diagnostics" / name;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
      out.push_back(line);
    }
    return out;
  }

  // The "game-exited" events the page was sent so far.
  std::vector<Json> exits() {
    std::vector<Json> out;
    for (const auto& event : m_setup.platform().events()) {
      if (event.name == "game-exited") {
        out.push_back(event.payload);
      }
    }
    return out;
  }

  static Json exit_event(std::string_view build, std::uint32_t pid, Json exit_code, Json signal,
                         bool crashed) {
    return Json{{"build", build},
                {"pid", pid},
                {"exit_code", exit_code},
                {"signal", signal},
                {"crashed", crashed}};
  }

  testing::GameSetup m_setup;
  testing::ReportEndpoint m_endpoint;
};

TEST_F(LaunchTest, MainBuildRunsTheAssembledCommandLine) {
  const auto root = m_setup.install(
      m_setup.data_root(), fake_game_profile({"${auth_player_name}", "--user=${auth_player_name}",
                                              "--stdout=one", "--stderr=two", "--stdout=three"},
                                             m_endpoint.url()));
  const std::uint32_t pid = launch_and_wait(true);
  EXPECT_GT(pid, 0U);

  const std::vector<std::string> expected = {
      "cwd=" + (root / "game").string(),
      "classpath=" + (root / "classes").string(),
      "property=" + (root / "prop").string(),
      "arg=Steve",
      "arg=--user=${auth_player_name}",
      "arg=--stdout=one",
      "one",
      "arg=--stderr=two",
      "two",
      "arg=--stdout=three",
      "three",
      "arg=--quickPlayMultiplayer=play.quilmora.example:25570",
  };
  EXPECT_EQ(lines(read_file(log("game-latest.log"))), expected);
  // Exit status 0: nothing recorded, nothing sent; the page hears of it.
  EXPECT_TRUE(m_setup.records().empty());
  EXPECT_TRUE(m_endpoint.reports().empty());
  EXPECT_EQ(exits(), std::vector<Json>{exit_event("main", pid, 0, nullptr, false)});
  EXPECT_FALSE(game_running(main_game_build()));
}

TEST_F(LaunchTest, SecondBuildHasNoServerArgumentAndItsOwnLog) {
  m_setup.write_raw_service_config("{broken");
  m_setup.install(m_setup.data_root(), fake_game_profile({"--stdout=main"}, std::nullopt));
  m_setup.install(m_setup.skyrend_root(), fake_game_profile({"--stdout=sky"}, std::nullopt));

  auto main = call(true);
  ASSERT_FALSE(main.has_value());
  EXPECT_TRUE(main.error().starts_with("Конфигурация сервиса повреждена: ")) << main.error();

  launch_and_wait(false);
  const auto output = lines(read_file(log("skyrend-latest.log")));
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), "sky");
  EXPECT_FALSE(std::filesystem::exists(log("game-latest.log")));
}

TEST_F(LaunchTest, ExitOneIsRecordedWithEvidenceAndSentRedacted) {
  m_setup.install(m_setup.data_root(),
                  fake_game_profile({"--stdout=session=s3cret", "--crash-report=crash-1.txt",
                                     "--cwd-file=hs_err_pid77.log", "--exit=1"},
                                    m_endpoint.url()));
  const std::uint32_t pid = launch_and_wait(true);

  const auto records = m_setup.records();
  ASSERT_EQ(records.size(), 1U);
  const ErrorRecord& record = records[0];
  EXPECT_EQ(record.event_kind, "process_exit");
  EXPECT_EQ(record.exit_code, 1);
  EXPECT_EQ(record.summary, "Minecraft завершился с кодом 1");
  EXPECT_EQ(record.version, "26.2-wave11");
  EXPECT_EQ(record.context_json, "{\"pid\":" + std::to_string(pid) + ",\"success\":false}");
  EXPECT_TRUE(record.report_id.starts_with("game-")) << record.report_id;
  EXPECT_NE(record.report_id.find("-" + std::to_string(pid) + "-"), std::string::npos);
  EXPECT_EQ(record.delivery_status, DeliveryStatus::Sent);

  const std::string& evidence = record.log_excerpt;
  const auto log_at = evidence.find("=== game-latest.log ===\n");
  const auto crash_at = evidence.find("\n\n=== crash-1.txt ===\ncrash report crash-1.txt");
  const auto hs_err_at =
      evidence.find("\n\n=== hs_err_pid77.log ===\nfatal error log hs_err_pid77.log");
  EXPECT_EQ(log_at, 0U);
  ASSERT_NE(crash_at, std::string::npos) << evidence;
  ASSERT_NE(hs_err_at, std::string::npos) << evidence;
  EXPECT_LT(crash_at, hs_err_at);
  EXPECT_EQ(evidence.find("s3cret"), std::string::npos);
  EXPECT_NE(evidence.find("session=[REDACTED]"), std::string::npos);

  const auto reports = m_endpoint.reports();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer access-token-1234567890");
  EXPECT_EQ(reports[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reports[0].body.find("s3cret"), std::string::npos);
  const Json body = Json::parse(reports[0].body);
  EXPECT_EQ(body["log_excerpt"], evidence);
  EXPECT_EQ(body["context_json"], record.context_json);
  EXPECT_EQ(body["pack_version"], "26.2-wave11");
  EXPECT_EQ(body["report_id"], record.report_id);
  EXPECT_EQ(exits(), std::vector<Json>{exit_event("main", pid, 1, nullptr, true)});
}

TEST_F(LaunchTest, SignalIsRecordedAndAFailedSendIsFlushedLater) {
  m_setup.install(
      m_setup.data_root(),
      fake_game_profile({"--stdout=password=hunter2", "--kill-self"}, m_endpoint.url()));
  m_endpoint.answer_with(503);
  const std::uint32_t pid = launch_and_wait(true);
  EXPECT_EQ(exits(), std::vector<Json>{exit_event("main", pid, nullptr, 9, true)});

  auto records = m_setup.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].event_kind, "process_signal");
  EXPECT_EQ(records[0].exit_code, std::nullopt);
  EXPECT_EQ(records[0].summary, "Minecraft завершился с кодом -1");
  EXPECT_EQ(records[0].delivery_status, DeliveryStatus::Failed);
  ASSERT_EQ(m_endpoint.reports().size(), 1U);

  m_endpoint.answer_with(200);
  m_endpoint.clear();
  CommandCall flush("flush_error_reports", Json::object());
  auto delivered = flush_error_reports(m_setup.app(), flush);
  ASSERT_OK(delivered);
  EXPECT_EQ(*delivered, 1);
  const auto reports = m_endpoint.reports();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].body.find("hunter2"), std::string::npos);
  const Json body = Json::parse(reports[0].body);
  EXPECT_EQ(body["log_excerpt"], m_setup.records()[0].log_excerpt);
  EXPECT_EQ(body["exit_code"], nullptr);
  records = m_setup.records();
  EXPECT_EQ(records[0].delivery_status, DeliveryStatus::Sent);
  EXPECT_EQ(records[0].attempt_count, 2U);
}

TEST_F(LaunchTest, TwoLaunchesInARowKeepOnlyTheSecondOutput) {
  m_setup.install(m_setup.data_root(), fake_game_profile({"--stdout=first-run"}, std::nullopt));
  const std::uint32_t first = launch_and_wait(true);
  m_setup.install(m_setup.data_root(), fake_game_profile({"--stdout=second-run"}, std::nullopt));
  const std::uint32_t second = launch_and_wait(true);
  EXPECT_NE(first, second);
  const std::string output = read_file(log("game-latest.log"));
  EXPECT_TRUE(output.starts_with("cwd=")) << output;
  EXPECT_EQ(output.find("first-run"), std::string::npos);
  EXPECT_NE(output.find("second-run"), std::string::npos);
}

struct SpawnFailure {
  const char* name;
  std::string java;
  std::string working_directory;
};

class LaunchSpawnFailure : public LaunchTest, public ::testing::WithParamInterface<SpawnFailure> {};

TEST_P(LaunchSpawnFailure, RecordsProcessSpawnWithTheJavaPath) {
  Json profile = fake_game_profile({}, m_endpoint.url());
  profile["java"] = GetParam().java;
  profile["working_directory"] = GetParam().working_directory;
  const auto root = m_setup.install(m_setup.data_root(), profile);
  const std::string java = GetParam().java == "${version_root}/runtime/bin/missing-java"
                               ? (root / "runtime" / "bin" / "missing-java").string()
                               : GetParam().java;

  EXPECT_ERROR_TEXT(call(true), "Не удалось запустить Minecraft: No such file or directory");
  const auto records = m_setup.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].event_kind, "process_spawn");
  EXPECT_EQ(records[0].source, "launcher");
  EXPECT_EQ(records[0].severity, "error");
  EXPECT_EQ(records[0].phase, "launch");
  EXPECT_EQ(records[0].version, "26.2-wave11");
  EXPECT_EQ(records[0].summary, "Не удалось запустить Java");
  EXPECT_EQ(records[0].log_excerpt, "No such file or directory");
  EXPECT_EQ(records[0].context_json, Json({{"java", java}}).dump());
  EXPECT_EQ(records[0].delivery_status, DeliveryStatus::Queued);
  EXPECT_TRUE(m_endpoint.reports().empty());
  EXPECT_FALSE(std::filesystem::exists(root / "absent"));
  // Nothing started: the build can be launched again at once.
  EXPECT_FALSE(game_running(main_game_build()));
  EXPECT_TRUE(exits().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchSpawnFailure,
                         ::testing::Values(SpawnFailure{"MissingJava",
                                                        "${version_root}/runtime/bin/missing-java",
                                                        "${version_root}/game"},
                                           SpawnFailure{"MissingWorkingFolder", "/usr/bin/java",
                                                        "${version_root}/absent"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LaunchTest, OneGameABuildUntilItsWatchSeesItEnd) {
  const auto main_root = m_setup.install(
      m_setup.data_root(), fake_game_profile({"--wait-for=quit", "--exit=70"}, std::nullopt));
  const auto sky_root =
      m_setup.install(m_setup.skyrend_root(), fake_game_profile({"--wait-for=quit"}, std::nullopt));
  auto first = call(true);
  ASSERT_OK(first);
  EXPECT_TRUE(game_running(main_game_build()));
  EXPECT_ERROR_TEXT(call(true), "Игра уже запущена");
  // The other build has a slot of its own.
  auto sky = call(false);
  ASSERT_OK(sky);
  EXPECT_ERROR_TEXT(call(false), "Игра уже запущена");
  EXPECT_TRUE(exits().empty());
  // Recorded for the launcher's later runs, as long as the games run.
  EXPECT_TRUE(recorded_game_running(m_setup.data_root()));
  EXPECT_TRUE(recorded_game_running(m_setup.skyrend_root()));

  write_file(main_root / "game" / "quit", "");
  write_file(sky_root / "game" / "quit", "");
  ASSERT_TRUE(wait_for_game_watches(std::chrono::seconds(60)));
  EXPECT_FALSE(any_game_running());
  for (const auto& root : {m_setup.data_root(), m_setup.skyrend_root()}) {
    EXPECT_FALSE(std::filesystem::exists(root / "running-game.json")) << root;
  }
  auto ended = exits();
  std::sort(ended.begin(), ended.end(),
            [](const Json& a, const Json& b) { return a["build"] < b["build"]; });
  EXPECT_EQ(ended, (std::vector<Json>{
                       exit_event("main", first->get<std::uint32_t>(), 70, nullptr, true),
                       exit_event("skyrend", sky->get<std::uint32_t>(), 0, nullptr, false)}));
  // One crash recorded: the refused launches left nothing behind.
  EXPECT_EQ(m_setup.records().size(), 1U);

  std::filesystem::remove(main_root / "game" / "quit");
  write_file(main_root / "game" / "quit", "");
  launch_and_wait(true);
}

// A game outlives the launcher: one that an earlier run started is not
// started a second time, and this run tells the page when it ends.
TEST_F(LaunchTest, AGameAnEarlierRunStartedIsWatchedNotStartedAgain) {
  m_setup.install(m_setup.data_root(), fake_game_profile({"--exit=0"}, std::nullopt));
  const pid_t earlier = fork();
  ASSERT_GE(earlier, 0);
  if (earlier == 0) {
    pause();
    _exit(0);
  }
  record_started_game(m_setup.data_root(), earlier);

  EXPECT_ERROR_TEXT(call(true), "Игра уже запущена");
  EXPECT_ERROR_TEXT(call(true), "Игра уже запущена");
  EXPECT_TRUE(game_running(main_game_build()));
  EXPECT_FALSE(std::filesystem::exists(log("game-latest.log"))) << "no game was started";

  ASSERT_EQ(kill(earlier, SIGKILL), 0);
  ASSERT_EQ(waitpid(earlier, nullptr, 0), earlier);
  ASSERT_TRUE(wait_for_game_watches(std::chrono::seconds(20)));
  EXPECT_FALSE(game_running(main_game_build()));
  EXPECT_FALSE(std::filesystem::exists(m_setup.data_root() / "running-game.json"));
  // How it ended is not known to this run.
  EXPECT_EQ(exits(), std::vector<Json>{exit_event("main", static_cast<std::uint32_t>(earlier),
                                                  nullptr, nullptr, false)});
  EXPECT_TRUE(m_setup.records().empty());

  launch_and_wait(true);
  EXPECT_EQ(exits().size(), 2U);
}

TEST(GameExitedPayload, KeysInTheOrderThePageIsPromised) {
  struct Case {
    GameEnding ending;
    const char* json;
  };
  const Case cases[] = {
      {{0, std::nullopt, false},
       R"({"build":"main","pid":4242,"exit_code":0,"signal":null,"crashed":false})"},
      {{70, std::nullopt, true},
       R"({"build":"main","pid":4242,"exit_code":70,"signal":null,"crashed":true})"},
      {{std::nullopt, 11, true},
       R"({"build":"main","pid":4242,"exit_code":null,"signal":11,"crashed":true})"},
      {{}, R"({"build":"main","pid":4242,"exit_code":null,"signal":null,"crashed":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(game_exited_payload(main_game_build(), 4242, c.ending).dump(), c.json);
  }
  EXPECT_EQ(game_exited_payload(skyrend_game_build(), 7, {0, std::nullopt, false})["build"],
            "skyrend");
}

TEST_F(LaunchTest, NobodySignedInLeavesTheLogUntouched) {
  m_setup.install(m_setup.data_root(), fake_game_profile({}, std::nullopt));
  m_setup.install(m_setup.skyrend_root(), fake_game_profile({}, std::nullopt));
  write_file(log("game-latest.log"), "previous game");
  write_file(log("skyrend-latest.log"), "previous sky");
  ASSERT_OK(replace_cached_session(std::nullopt));
  EXPECT_ERROR_TEXT(call(true), "Сначала войдите в аккаунт drasl");
  EXPECT_ERROR_TEXT(call(false), "Сначала войдите в аккаунт drasl");
  EXPECT_EQ(read_file(log("game-latest.log")), "previous game");
  EXPECT_EQ(read_file(log("skyrend-latest.log")), "previous sky");
}

TEST_F(LaunchTest, EachBuildNamesItsMissingVersion) {
  EXPECT_ERROR_TEXT(call(true), "Активная версия сборки не установлена");
  EXPECT_ERROR_TEXT(call(false), "Сначала скачайте Skyrend 11.0");
  m_setup.install(m_setup.data_root(), fake_game_profile({}, std::nullopt));
  std::filesystem::remove(m_setup.data_root() / "versions" / "1.2.3" / "launch-profile.json");
  auto missing = call(true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Профиль запуска не найден: ")) << missing.error();
}

}  // namespace
}  // namespace quilmora
