#include "app/launch/game_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/os/posix/process.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/report_endpoint.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ReadLogTail, KeepsTheLastBytesAndReplacesACutCharacter) {
  TempDir dir;
  write_file(dir / "log",
             "ab\xD0\x96"
             "cd");
  auto whole = read_log_tail(dir / "log", 100);
  ASSERT_OK(whole);
  EXPECT_EQ(*whole,
            "ab\xD0\x96"
            "cd");
  auto cut = read_log_tail(dir / "log", 3);  // starts inside Ж
  ASSERT_OK(cut);
  EXPECT_EQ(*cut,
            "\xEF\xBF\xBD"
            "cd");
  EXPECT_ERROR_TEXT(read_log_tail(dir / "missing", 3), "No such file or directory");
}

class CrashEvidence : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(m_work / "crash-reports"); }
  // Sets the modification time `age` seconds into the past.
  static void age(const std::filesystem::path& path, int seconds) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }

  TempDir m_dir;
  std::filesystem::path m_work = m_dir / "work";
  std::filesystem::path m_log = m_dir / "game-latest.log";
};

TEST_F(CrashEvidence, EmptyWithoutAnyFile) {
  std::filesystem::remove(m_work / "crash-reports");
  EXPECT_EQ(crash_evidence(m_work, m_log), "");
  EXPECT_EQ(crash_evidence(m_dir / "absent", m_log), "");
}

TEST_F(CrashEvidence, SectionsInOrderWithTheNewestCrashFiles) {
  write_file(m_log, "log line\n");
  write_file(m_work / "crash-reports" / "crash-old.txt", "old");
  age(m_work / "crash-reports" / "crash-old.txt", 300);
  write_file(m_work / "crash-reports" / "Crash-2026-12-15.txt", "newest");
  age(m_work / "crash-reports" / "Crash-2026-12-15.txt", 10);
  write_file(m_work / "crash-reports" / "crash-middle.txt", "middle");
  age(m_work / "crash-reports" / "crash-middle.txt", 100);
  std::filesystem::create_directories(m_work / "crash-reports" / "crash-folder");  // not a file
  write_file(m_work / "hs_err_pid4242.log", "fatal");
  age(m_work / "hs_err_pid4242.log", 50);
  write_file(m_work / "latest.log", "not a crash file");  // newer, but no match

  EXPECT_EQ(crash_evidence(m_work, m_log),
            "=== game-latest.log ===\nlog line\n\n\n"
            "=== Crash-2026-12-15.txt ===\nnewest\n\n"
            "=== hs_err_pid4242.log ===\nfatal");
}

TEST_F(CrashEvidence, DumpsAndLinksCountAndTheLogHeaderIsFixed) {
  const auto skyrend_log = m_dir / "skyrend-latest.log";
  write_file(skyrend_log, "sky");
  write_file(m_dir / "target.txt", "dump");
  std::filesystem::create_symlink(m_dir / "target.txt", m_work / "java.DMP");
  EXPECT_EQ(crash_evidence(m_work, skyrend_log),
            "=== game-latest.log ===\nsky\n\n=== java.DMP ===\ndump");
}

TEST_F(CrashEvidence, TailsAreBounded) {
  write_file(m_log, std::string(200000, 'a') + "END");
  write_file(m_work / "crash-big.txt", std::string(200000, 'b') + "END");
  const std::string evidence = crash_evidence(m_work, m_log);
  const std::string log_section = "=== game-latest.log ===\n" + std::string(98301, 'a') + "END";
  const std::string crash_section = "=== crash-big.txt ===\n" + std::string(131069, 'b') + "END";
  EXPECT_EQ(evidence, log_section + "\n\n" + crash_section);
}

// The watch on a shell standing in for the game; run on the test's thread.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_work);
    std::filesystem::create_directories(m_setup.data_root() / "diagnostics");
  }

  GameWatch watch_of(const std::string& script, std::optional<std::string> report_url,
                     std::string token = "access-token-1234567890") {
    const int log = open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    os::SpawnRequest request{"/bin/sh", {"-c", script}, m_work.string(), log, log};
    auto pid = os::spawn_process(request);
    close(log);
    EXPECT_TRUE(pid.has_value());
    GameWatch watch;
    watch.pid = pid.value_or(0);
    watch.data_root = m_setup.data_root();
    watch.working_directory = m_work;
    watch.log_path = m_log;
    watch.profile.pack_version = "11.0-skyrend";
    watch.profile.installation_id = "install-7";
    watch.profile.report_url = std::move(report_url);
    watch.access_token = std::move(token);
    return watch;
  }

  testing::GameSetup m_setup;
  testing::ReportEndpoint m_endpoint;
  std::filesystem::path m_work = m_setup.data_root() / "work";
  std::filesystem::path m_log = m_setup.data_root() / "diagnostics" / "skyrend-latest.log";
};

TEST_F(WatchTest, ExitZeroLeavesNoTrace) {
  run_game_watch(watch_of("echo fine", m_endpoint.url()));
  EXPECT_TRUE(m_setup.records().empty());
  EXPECT_TRUE(m_endpoint.reports().empty());
}

TEST_F(WatchTest, ExitCodeBecomesARecordSentAtOnce) {
  const GameWatch watch =
      watch_of("echo 'Authorization: Bearer abc.def'; exit 3", m_endpoint.url());
  run_game_watch(watch);
  const auto records = m_setup.records();
  ASSERT_EQ(records.size(), 1U);
  const ErrorRecord& record = records[0];
  EXPECT_EQ(record.source, "minecraft");
  EXPECT_EQ(record.severity, "critical");
  EXPECT_EQ(record.event_kind, "process_exit");
  EXPECT_EQ(record.phase, "game");
  EXPECT_EQ(record.version, "11.0-skyrend");
  EXPECT_EQ(record.exit_code, 3);
  EXPECT_EQ(record.summary, "Minecraft завершился с кодом 3");
  EXPECT_EQ(record.context_json, "{\"pid\":" + std::to_string(watch.pid) + ",\"success\":false}");
  EXPECT_TRUE(record.report_id.starts_with("game-")) << record.report_id;
  EXPECT_NE(record.report_id.find("-" + std::to_string(watch.pid) + "-"), std::string::npos);
  EXPECT_EQ(record.log_excerpt, "=== game-latest.log ===\nAuthorization=[REDACTED] [REDACTED]\n");
  EXPECT_EQ(record.delivery_status, DeliveryStatus::Sent);
  EXPECT_EQ(record.attempt_count, 1U);

  const auto reports = m_endpoint.reports();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer access-token-1234567890");
  const Json body = Json::parse(reports[0].body);
  EXPECT_EQ(body["log_excerpt"], record.log_excerpt);
  EXPECT_EQ(body["exit_code"], 3);
  EXPECT_EQ(body["installation_id"], "install-7");
}

TEST_F(WatchTest, SignalBecomesARecordWithoutExitCode) {
  run_game_watch(watch_of("kill -KILL $$", m_endpoint.url()));
  const auto records = m_setup.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].event_kind, "process_signal");
  EXPECT_EQ(records[0].exit_code, std::nullopt);
  EXPECT_EQ(records[0].summary, "Minecraft завершился с кодом -1");
  EXPECT_EQ(Json::parse(m_endpoint.reports().at(0).body)["exit_code"], nullptr);
}

TEST_F(WatchTest, WithoutReportUrlOrTokenTheRecordReadsFailed) {
  run_game_watch(watch_of("exit 1", std::nullopt));
  run_game_watch(watch_of("exit 2", m_endpoint.url(), ""));
  const auto records = m_setup.records();
  ASSERT_EQ(records.size(), 2U);
  for (const auto& record : records) {
    EXPECT_EQ(record.delivery_status, DeliveryStatus::Failed);
    EXPECT_EQ(record.attempt_count, 1U);
    EXPECT_TRUE(record.last_attempt_at.has_value());
  }
  EXPECT_TRUE(m_endpoint.reports().empty());
}

TEST_F(WatchTest, AnUnavailableHistoryLosesTheRecordQuietly) {
  // A file where the diagnostics folder should be: the history cannot open.
  const GameWatch original = watch_of("exit 1", m_endpoint.url());
  GameWatch watch = original;
  watch.data_root = m_setup.data_root() / "blocked";
  write_file(watch.data_root / "diagnostics", "");
  run_game_watch(watch);
  EXPECT_TRUE(m_endpoint.reports().empty());
}

TEST_F(WatchTest, StartsOnItsOwnThread) {
  ASSERT_OK(start_game_watch(watch_of("sleep 0.2; exit 4", m_endpoint.url())));
  ASSERT_TRUE(wait_for_game_watches(std::chrono::seconds(30)));
  const auto records = m_setup.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].exit_code, 4);
}

}  // namespace
}  // namespace quilmora
