#include "app/diagnostics/running_marker.hpp"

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
#include "app/diagnostics/launcher_status.hpp"
#include "app/os/os_services.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The launcher version is the build's (the CMake project version), its dots
// taken literally.
std::string version_pattern() {
  std::string pattern;
  for (const char c : config::k_version) {
    if (c == '.') {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

const std::regex k_marker_pattern("started_at=[0-9]+ launcher=" + version_pattern() +
                                  " os=linux arch=x86_64");

class MarkerTest : public ::testing::Test {
 protected:
  ~MarkerTest() override { reset_previous_run_unclean_for_tests(); }
  std::filesystem::path marker() const {
    return m_setup.data_root() / "diagnostics" / "launcher-running.marker";
  }
  Result<void, std::string> startup() {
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
  EXPECT_NE(read_file(marker()), old_text);
  // The page learns it from the status it asks for first.
  EXPECT_TRUE(previous_run_unclean());
  auto status = launcher_status(m_setup.app(), CommandCall("launcher_status", Json::object()));
  ASSERT_OK(status);
  EXPECT_EQ((*status)["previous_run_unclean"], true);
}

TEST_F(MarkerTest, UnreadableMarkerGivesAnEmptyExcerpt) {
  std::filesystem::create_directories(marker().parent_path());
  write_file(marker(), "started_at=\xFF\xFE");
  ASSERT_OK(startup());
  const auto records = unclean_records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].log_excerpt, "");
}

TEST_F(MarkerTest, FailsWhenTheMarkerCannotBeWritten) {
  std::filesystem::create_directories(marker());  // a folder: no record, no write
  EXPECT_FALSE(startup().has_value());
  EXPECT_TRUE(unclean_records().empty());

  TempDir other;
  write_file(other / "diagnostics", "a file where the folder goes");
  EXPECT_FALSE(check_and_write_running_marker(other.path()).has_value());
}

// The devserver in a child process, over its own data root.
class DevServerProcess {
 public:
  DevServerProcess(const std::filesystem::path& xdg_data_home,
                   const std::filesystem::path& resources) {
    int out[2];
    EXPECT_EQ(os::open_cloexec_pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env_storage = {"XDG_DATA_HOME=" + xdg_data_home.string(),
                                            "HOME=" + xdg_data_home.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& item : env_storage) {
      env.push_back(item.data());
    }
    env.push_back(nullptr);
    std::vector<std::string> arg_storage = {QUILMORA_DEVSERVER, "--port", "0", "--resources",
                                            resources.string()};
    std::vector<char*> args;
    for (auto& item : arg_storage) {
      args.push_back(item.data());
    }
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&m_pid, QUILMORA_DEVSERVER, &actions, nullptr, args.data(), env.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    m_out = fdopen(out[0], "r");
  }
  ~DevServerProcess() {
    if (m_pid > 0) {
      end(SIGKILL);
    }
    if (m_out != nullptr) {
      fclose(m_out);
    }
  }
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // True once the host printed its address (the setup step has returned).
  bool wait_until_listening() {
    char line[512];
    while (m_out != nullptr && fgets(line, sizeof line, m_out) != nullptr) {
      if (std::string_view(line).starts_with("listening http://127.0.0.1:")) {
        return true;
      }
    }
    return false;
  }

  // Sends `signal_number` and reaps the host.
  void end(int signal_number) {
    kill(m_pid, signal_number);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  FILE* m_out = nullptr;
};

class MarkerAcrossRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_resources);
    write_file(m_resources / "service-config.json",
               R"({"auth_api":"http://127.0.0.1:1/authlib-injector","server_address":"x"})");
  }
  // DevServerProcess sets HOME and XDG_DATA_HOME to the same folder.
  std::filesystem::path data_root() const {
    const std::string home = (m_dir / "xdg").string();
    return data_root_rule(k_build_os, {home, home, std::nullopt}, "game.quilmora.launcher").value();
  }
  std::filesystem::path marker() const {
    return data_root() / "diagnostics" / "launcher-running.marker";
  }
  std::vector<ErrorRecord> unclean_records() const {
    auto history = open_error_history(data_root());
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
    DevServerProcess host(m_dir / "xdg", m_resources);
    ASSERT_TRUE(host.wait_until_listening());
    host.end(signal_number);
  }

  TempDir m_dir;
  std::filesystem::path m_resources = m_dir / "resources";
};

TEST_F(MarkerAcrossRuns, KilledHostIsRecordedOnceAtTheNextStart) {
  run_host(SIGKILL);
  const std::string old_text = read_file(marker());
  EXPECT_TRUE(std::regex_match(old_text, k_marker_pattern)) << old_text;
  EXPECT_TRUE(unclean_records().empty());

  run_host(SIGTERM);
  const auto records = unclean_records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].log_excerpt, old_text);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(MarkerAcrossRuns, OrderlyExitLeavesNothingToRecord) {
  run_host(SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(marker()));
  run_host(SIGTERM);
  EXPECT_TRUE(unclean_records().empty());
}

}  // namespace
}  // namespace quilmora
