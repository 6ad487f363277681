/*
 * Tests the running marker at two levels. MarkerTest calls the start-up and exit functions inside
 * the test process and prepares the leftover file by hand. MarkerAcrossRuns starts a real host
 * process, ends it with a signal, and then reads the marker and the error history that the host
 * left under its data root. Both filter the history for "unclean_shutdown" records, which a
 * start-up writes about the run before it.
 */
#include "app/reports/running_marker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "app/commands/app_config.hpp"
#include "app/commands/command_registry.hpp"
#include "app/launcher/launcher_status.hpp"
#include "app/os/os_services.hpp"
#include "app/os/platform.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/devserver_process.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

using testing::DevserverProcess;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The launcher version is the build's (the CMake project version), its dots
// taken literally.
std::string version_pattern() {
  std::string pattern;
  for (const char c : config::k_version) {
    // The version 0.2.5 becomes 0\.2\.5; a bare dot would match any character.
    if (c == '.') {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

// Used with regex_match, which must cover the whole text, so a trailing line break would fail. The
// system and architecture are fixed, so the pattern fits only a Linux x86_64 build.
const std::regex k_marker_pattern("started_at=[0-9]+ launcher=" + version_pattern() +
                                  " os=linux arch=x86_64");

class MarkerTest : public ::testing::Test {
 protected:
  // The flag belongs to the process, not to the fixture, and a start-up that fails leaves it as it
  // was, so a true from one test could reach the next.
  ~MarkerTest() override { reset_previous_run_unclean_for_tests(); }
  std::filesystem::path marker() const {
    return m_setup.data_root() / "diagnostics" / "launcher-running.marker";
  }
  Result<void, std::string> startup() {
    // The registry is declared first so that it outlives the dispatcher built on it. Both end with
    // this call, and the fault observer goes with the dispatcher.
    CommandRegistry registry;
    CommandDispatcher dispatcher(registry, m_setup.app());
    return diagnostics_startup(m_setup.app(), dispatcher);
  }
  std::vector<ErrorRecord> unclean_records() const {
    std::vector<ErrorRecord> out;
    for (auto& record : m_setup.records()) {
      if (record.event_kind == "unclean_shutdown") {
        out.push_back(std::move(record));
      }
    }
    return out;
  }

  testing::GameSetup m_setup;
};

TEST_F(MarkerTest, FirstStartWritesOneLineAndRecordsNothing) {
  ASSERT_OK(startup());
  const std::string text = read_file(marker());
  EXPECT_TRUE(std::regex_match(text, k_marker_pattern)) << text;
  EXPECT_TRUE(m_setup.records().empty());
  EXPECT_FALSE(previous_run_unclean());

  diagnostics_exit(m_setup.app());
  EXPECT_FALSE(std::filesystem::exists(marker()));
  diagnostics_exit(m_setup.app());  // nothing left to remove: still quiet
}

TEST_F(MarkerTest, LeftoverMarkerBecomesOneUncleanShutdownRecord) {
  // No start-up has run yet, so the folder has to be made by hand.
  std::filesystem::create_directories(marker().parent_path());
  const std::string old_text = "started_at=1700000000 launcher=0.2.5 os=linux arch=x86_64";
  write_file(marker(), old_text);
  ASSERT_OK(startup());

  const auto records = unclean_records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].source, "launcher");
  EXPECT_EQ(records[0].severity, "critical");
  EXPECT_EQ(records[0].phase, "startup");
  EXPECT_EQ(records[0].version, "launcher");
  EXPECT_EQ(records[0].summary, "Предыдущий запуск лаунчера завершился аварийно");
  EXPECT_EQ(records[0].log_excerpt, old_text);
  EXPECT_EQ(records[0].context_json, "");
  EXPECT_EQ(records[0].exit_code, std::nullopt);
  EXPECT_EQ(records[0].delivery_status, DeliveryStatus::Queued);
  // The fresh marker carries the current time, so the same text would mean the old file had not
  // been rewritten.
  EXPECT_NE(read_file(marker()), old_text);
  // The page learns it from the status it asks for first.
  EXPECT_TRUE(previous_run_unclean());
  auto status = launcher_status(m_setup.app(), CommandCall("launcher_status", Json::object()));
  ASSERT_OK(status);
  EXPECT_EQ((*status)["previous_run_unclean"], true);
}

TEST_F(MarkerTest, UnreadableMarkerGivesAnEmptyExcerpt) {
  std::filesystem::create_directories(marker().parent_path());
  // The bytes FF and FE never occur in UTF-8. The file can be read but fails the is_utf8 check, so
  // the record is still made, only without the marker's text.
  write_file(marker(), "started_at=\xFF\xFE");
  ASSERT_OK(startup());
  const auto records = unclean_records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].log_excerpt, "");
}

TEST_F(MarkerTest, FailsWhenTheMarkerCannotBeWritten) {
  // is_regular_file is false for a folder, so nothing is recorded, and opening a folder for
  // writing fails.
  std::filesystem::create_directories(marker());  // a folder: no record, no write
  EXPECT_FALSE(startup().has_value());
  EXPECT_TRUE(unclean_records().empty());

  TempDir other;
  // Here the failure comes earlier: create_directories cannot make a folder where a file stands,
  // so the marker is never looked for.
  write_file(other / "diagnostics", "a file where the folder goes");
  EXPECT_FALSE(check_and_write_running_marker(other.path()).has_value());
}

class MarkerAcrossRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_resources);
    write_file(m_resources / "service-config.json",
               R"({"auth_api":"http://127.0.0.1:1/authlib-injector","server_address":"x"})");
  }
  // The devserver's data root under the home DevserverProcess gives it.
  std::filesystem::path data_root() const {
    const std::filesystem::path home = m_dir / "home";
    return os::data_root_rule(os::k_build_os,
                              {(home / "data").string(), home.string(), std::nullopt},
                              "game.quilmora.launcher")
        .value();
  }
  std::filesystem::path marker() const {
    return data_root() / "diagnostics" / "launcher-running.marker";
  }
  std::vector<ErrorRecord> unclean_records() const {
    auto history = open_error_history(data_root());
    // EXPECT instead of ASSERT, because ASSERT returns without a value and this function has to
    // return a list; hence the separate check for a missing history.
    EXPECT_TRUE(history.has_value());
    std::vector<ErrorRecord> out;
    if (!history) {
      return out;
    }
    auto recent = history->recent(100);
    EXPECT_TRUE(recent.has_value());
    for (auto& record : recent.value_or(std::vector<ErrorRecord>{})) {
      if (record.event_kind == "unclean_shutdown") {
        out.push_back(record);
      }
    }
    return out;
  }
  // Starts a host, waits for its setup, ends it with `signal_number`.
  void run_host(int signal_number) {
    // Port 0 asks the system for a free port, so the host does not clash with another program.
    DevserverProcess host(testing::devserver_program(), m_dir / "home",
                          {"--port", "0", "--resources", m_resources.string()});
    // The signal has to wait until setup is over; a host ended before it wrote its marker would
    // leave nothing to find.
    ASSERT_TRUE(host.wait_listening());
    host.send_signal(signal_number);
    // The callers read the marker and the history next, so the process must be gone by then.
    ASSERT_TRUE(host.wait_exit(std::chrono::minutes(5)).has_value()) << "the host did not end";
  }

  TempDir m_dir;
  std::filesystem::path m_resources = m_dir / "resources";
};

TEST_F(MarkerAcrossRuns, KilledHostIsRecordedOnceAtTheNextStart) {
  // SIGKILL cannot be caught, so no exit work runs and the marker stays.
  run_host(SIGKILL);
  const std::string old_text = read_file(marker());
  EXPECT_TRUE(std::regex_match(old_text, k_marker_pattern)) << old_text;
  // The first host found no marker, and being killed writes nothing; the record can only come from
  // the next start.
  EXPECT_TRUE(unclean_records().empty());

  // This host finds the old marker at its start and records it, then ends in an orderly way on
  // SIGTERM and removes its own.
  run_host(SIGTERM);
  const auto records = unclean_records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].log_excerpt, old_text);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(MarkerAcrossRuns, OrderlyExitLeavesNothingToRecord) {
  run_host(SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  // A second start is needed, because only a start-up would record a marker left by the first run.
  run_host(SIGTERM);
  EXPECT_TRUE(unclean_records().empty());
}

}  // namespace
}  // namespace quilmora
