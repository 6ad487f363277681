/*
 * Checks how report identifiers are put together and how error_record fills a record. The fixture
 * fixes the wall clock, so seconds can be compared with literals. REPORT_SEQUENCE is shared by the
 * whole process and keeps growing from test to test, so the tests read it first and expect offsets
 * from that value.
 */
#include "app/reports/launcher_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/commands/app_config.hpp"
#include "app/os/platform.hpp"
#include "core/clock.hpp"

namespace quilmora {
namespace {

using ::testing::ElementsAre;

// Cuts at every dash: "auth-1700000000-4242-7" gives "auth", "1700000000", "4242" and "7". The
// fixed indexes used below hold only for a prefix without dashes; "skin-upload-5-7-0" would have
// its seconds at index 3 instead of 1.
std::vector<std::string> split_dashes(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dash = text.find('-'); dash != std::string::npos; dash = text.find('-', start)) {
    parts.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

class FixedClock : public ::testing::Test {
 protected:
  void fix(std::chrono::seconds since_epoch) {
    set_wall_clock([since_epoch] { return std::chrono::system_clock::time_point(since_epoch); });
  }
  // The replaced clock outlives the test object, so it is cleared here to keep the fixed time out
  // of later tests.
  void TearDown() override { set_wall_clock({}); }
};

using ReportIdTest = FixedClock;

TEST_F(ReportIdTest, JoinsPrefixSecondsProcessIdAndSequence) {
  fix(std::chrono::seconds(1'700'000'000));
  const std::uint64_t before = REPORT_SEQUENCE.load();
  const std::string id = report_id("auth");
  // The identifier takes the counter's value from before the step: with the counter at 7, this one
  // ends in 7 and the next in 8.
  EXPECT_EQ(id, "auth-1700000000-" + std::to_string(::getpid()) + "-" + std::to_string(before));
  // A process id passed in takes the place of the launcher's own.
  EXPECT_EQ(report_id("game", 4242u), "game-1700000000-4242-" + std::to_string(before + 1));
}

TEST_F(ReportIdTest, KeepsAPrefixThatHoldsDashes) {
  fix(std::chrono::seconds(5));
  const std::string id = report_id("skin-upload", 7u);
  // rfind from position 0 can only match at the very start, so this tests for a prefix; the
  // sequence after it is left open.
  EXPECT_EQ(id.rfind("skin-upload-5-7-", 0), 0u) << id;
}

TEST_F(ReportIdTest, ClockBefore1970GivesZeroSeconds) {
  // One day before the epoch. Written as it is, -86400 would add a dash and leave an empty part at
  // index 1.
  fix(std::chrono::seconds(-86'400));
  EXPECT_EQ(split_dashes(report_id("auth", 1u))[1], "0");
  const ErrorRecord record =
      error_record("launcher", "error", "ui_error", "launch", "launcher", ErrorRecordDetails{});
  EXPECT_EQ(record.occurred_at, "0");
  EXPECT_EQ(split_dashes(record.report_id)[1], "0");
}

TEST_F(ReportIdTest, EveryIdentifierAdvancesTheSequence) {
  fix(std::chrono::seconds(1'700'000'000));
  const std::uint64_t before = REPORT_SEQUENCE.load();
  const std::string first = report_id("auth");
  // error_record draws its identifier from the same counter, so it takes the number between the
  // two report_id calls.
  const ErrorRecord record =
      error_record("launcher", "error", "ui_error", "auth", "launcher", ErrorRecordDetails{});
  const std::string third = report_id("auth");
  // Same prefix, second and process: only the sequence tells them apart.
  EXPECT_EQ(split_dashes(first)[3], std::to_string(before));
  EXPECT_EQ(split_dashes(record.report_id)[3], std::to_string(before + 1));
  EXPECT_EQ(split_dashes(third)[3], std::to_string(before + 2));
  EXPECT_EQ(REPORT_SEQUENCE.load(), before + 3);
}

using ErrorRecordTest = FixedClock;

TEST_F(ErrorRecordTest, FillsTheLauncherFieldsAndLeavesTextUnredacted) {
  fix(std::chrono::seconds(1'765'000'000));
  const ErrorRecord record =
      error_record("minecraft", "critical", "process_exit", "game", "11.0.3",
                   ErrorRecordDetails{"Minecraft завершился с кодом 1", "token Bearer abc.def",
                                      R"({"pid":12,"success":false})", 1});
  // The identifier's prefix is the phase, "game", not the source, "minecraft".
  EXPECT_EQ(split_dashes(record.report_id)[0], "game");
  EXPECT_EQ(record.occurred_at, "1765000000");
  EXPECT_EQ(record.source, "minecraft");
  EXPECT_EQ(record.severity, "critical");
  EXPECT_EQ(record.event_kind, "process_exit");
  EXPECT_EQ(record.phase, "game");
  EXPECT_EQ(record.version, "11.0.3");
  // Source, phase and summary alone make the fingerprint, so the exit code, the version and the
  // excerpt do not change it.
  EXPECT_EQ(record.fingerprint,
            error_fingerprint("minecraft", "game", "Minecraft завершился с кодом 1"));
  EXPECT_EQ(record.launcher_version, config::k_version);
  EXPECT_EQ(record.os, os::platform_os());
  EXPECT_EQ(record.arch, os::platform_arch());
  EXPECT_EQ(record.exit_code, 1);
  EXPECT_EQ(record.summary, "Minecraft завершился с кодом 1");
  // Text that merely looks like a token passes through error_record unchanged.
  EXPECT_EQ(record.log_excerpt, "token Bearer abc.def");
  EXPECT_EQ(record.context_json, R"({"pid":12,"success":false})");
  EXPECT_EQ(record.delivery_status, DeliveryStatus::Queued);
  EXPECT_EQ(record.attempt_count, 0u);
  EXPECT_EQ(record.last_attempt_at, std::nullopt);
}

}  // namespace
}  // namespace quilmora
