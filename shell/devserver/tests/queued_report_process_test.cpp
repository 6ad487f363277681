// A report whose delivery is in flight when the launcher ends, killed or in
// the orderly way, stays pending in the history and is sent exactly once by
// the next run's flush.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "app/accounts/session_store.hpp"
#include "app/commands/app_config.hpp"
#include "app/reports/delivery_lane.hpp"
#include "app/reports/report_delivery.hpp"
#include "core/strict_json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/devserver_process.hpp"
#include "tests/support/report_endpoint.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/stalling_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks across two launcher processes on one home directory that a report caught in mid-delivery
// is neither lost nor doubled. The first run sends to a server that accepts the connection and
// stays silent, and is then ended by the signal given as the test parameter. The history is read
// from disk between the runs, when no launcher is alive. The second run gets a profile pointing to
// a working endpoint, flushes, and both the endpoint and the history are compared. The profile and
// session have to be written before a launcher starts.
class QueuedReportProcess : public ::testing::TestWithParam<int> {
 protected:
  fs::path data_root() const { return m_home / "data" / config::k_bundle_identifier; }

  // The main build's active version, whose profile sends reports to `url`.
  void install_profile(const std::string& report_url) {
    // The directory name has to match "current" in active.json below. A second call reuses the
    // directory and overwrites both files, which is how the test moves the same build to another
    // report address.
    const fs::path version = data_root() / "versions" / "1.0.0";
    fs::create_directories(version);
    const Json profile = {
        {"java", "/usr/bin/java"},       {"working_directory", "${version_root}/game"},
        {"main_class", "Main"},          {"classpath", Json::array({"${version_root}/classes"})},
        {"jvm_args", Json::array()},     {"game_args", Json::array()},
        {"pack_version", "26.2-wave11"}, {"installation_id", "install-1"},
        {"report_url", report_url}};
    testing::write_file(version / "launch-profile.json", profile.dump());
    testing::write_file(data_root() / "active.json",
                        R"({"current":"1.0.0","previous":null,"confirmed":false})");
  }

  void sign_in() {
    auto text =
        session_to_json(StoredSession{"access-token-abcdef", "client-token",
                                      "0123456789abcdef0123456789abcdef", "Steve", std::nullopt});
    ASSERT_OK(text);
    const fs::path file = data_root() / "session.json";
    testing::write_file(file, *text);
    // Replaces the mode given at creation, leaving read and write for the owner alone.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  }

  std::unique_ptr<testing::DevserverProcess> start() {
    auto process = std::make_unique<testing::DevserverProcess>(
        testing::devserver_program(), m_home.path(),
        std::vector<std::string>{"--token", "test-token"});
    // ASSERT macros need a function returning void, so a failed start is passed on as null and
    // each caller asserts on it.
    if (!process->wait_listening()) {
      return nullptr;
    }
    return process;
  }

  std::vector<ErrorRecord> rows() const {
    auto history = open_error_history(data_root());
    // Recorded as a failure without leaving the function, hence the explicit return that keeps the
    // missing history from being dereferenced.
    EXPECT_TRUE(history.has_value());
    if (!history) {
      return {};
    }
    auto recent = history->recent(100);
    return recent ? *recent : std::vector<ErrorRecord>{};
  }

  testing::TempDir m_home;
};

TEST_P(QueuedReportProcess, TheNextFlushSendsItExactlyOnce) {
  testing::StallingServer silent(testing::StallingServer::Mode::Silent);
  install_profile(silent.url("/reports"));
  sign_in();

  // Declared outside the block because the id is compared again after the first launcher is gone.
  std::string report_id;
  {
    auto launcher = start();
    ASSERT_NE(launcher, nullptr);
    auto recorded = launcher->invoke("record_launcher_error",
                                     R"({"phase":"ui","summary":"queued","details":"d"})");
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->status, 200) << recorded->body;
    report_id = Json::parse(recorded->body).get<std::string>();
    // The delivery is in flight: the silent endpoint holds its connection.
    ASSERT_TRUE(silent.wait_for_connections(1, 10s)) << [this] {
      std::string states;
      for (const auto& row : rows()) {
        states +=
            row.report_id + " " + std::string(delivery_status_text(row.delivery_status)) + "; ";
      }
      return states;
    }() << launcher->stderr_text();

    // Taken before the signal, so the measured time covers the whole shutdown.
    const auto stopped_at = std::chrono::steady_clock::now();
    launcher->send_signal(GetParam());
    const auto status = launcher->wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
    std::printf("[ measured ] %s with a report in flight: ended after %.2f s\n",
                GetParam() == SIGKILL ? "SIGKILL" : "SIGTERM", took);
    // SIGKILL cannot be handled, so a normal exit and a bounded grace period are expected only of
    // SIGTERM.
    if (GetParam() == SIGTERM) {
      ASSERT_TRUE(WIFEXITED(*status)) << launcher->stderr_text();
      // The grace of the report in flight, plus the time to cut it off.
      EXPECT_LT(took, std::chrono::duration<double>(k_delivery_exit_grace + 10s).count());
    }
  }
  auto before = rows();
  // One row even after a kill, because the unclean shutdown is recorded only by the next run.
  ASSERT_EQ(before.size(), 1U);
  EXPECT_EQ(before[0].report_id, report_id);
  EXPECT_EQ(before[0].delivery_status, DeliveryStatus::Queued);
  // The interrupted delivery does not count as an attempt; the final check for exactly one attempt
  // builds on this.
  EXPECT_EQ(before[0].attempt_count, 0U);

  testing::ReportEndpoint endpoint;
  // Rewritten before the second start, since the silent server is still alive and the old address
  // would lead back to it.
  install_profile(endpoint.url());
  auto launcher = start();
  ASSERT_NE(launcher, nullptr);
  auto flushed = launcher->invoke("flush_error_reports");
  ASSERT_TRUE(flushed);
  // After a kill the new run also records the unclean shutdown; every
  // pending report goes out once.
  const std::size_t sent = endpoint.reports().size();
  // The flush replies with the number of reports sent: "2" after SIGKILL, for the queued report
  // and the shutdown record, and "1" after SIGTERM.
  EXPECT_EQ(flushed->body, std::to_string(sent));
  EXPECT_EQ(sent, GetParam() == SIGKILL ? 2U : 1U);
  // A second flush finds nothing pending, which shows that sent rows are not picked up again.
  flushed = launcher->invoke("flush_error_reports");
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->body, "0");

  // Counted by id, because a total of 2 after a kill could also be the same report sent twice.
  int copies = 0;
  for (const auto& report : endpoint.reports()) {
    copies += Json::parse(report.body)["report_id"] == report_id ? 1 : 0;
  }
  EXPECT_EQ(copies, 1);
  // The total was taken before the second flush, so equality means that flush delivered nothing
  // more.
  EXPECT_EQ(endpoint.reports().size(), sent);
  for (const auto& row : rows()) {
    EXPECT_EQ(row.delivery_status, DeliveryStatus::Sent) << row.summary;
    EXPECT_EQ(row.attempt_count, 1U) << row.summary;
  }
  launcher->send_signal(SIGTERM);
  EXPECT_TRUE(launcher->wait_exit(60s).has_value());
}

// The name function makes the cases end in "Killed" and "Terminated" instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Endings, QueuedReportProcess, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return std::string(param_info.param == SIGKILL ? "Killed"
                                                                          : "Terminated");
                         });

}  // namespace
}  // namespace quilmora
