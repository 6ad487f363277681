#include <gtest/gtest.h>

#include "app/diagnostics/delivery_lane.hpp"
#include "app/diagnostics/diagnostic_commands.hpp"
#include "app/diagnostics/launcher_record.hpp"
#include "app/diagnostics/launcher_status.hpp"
#include "app/diagnostics/report_delivery.hpp"
#include "core/redaction.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/report_endpoint.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

using testing::fake_game_profile;
using testing::write_file;

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    m_setup.install(m_setup.data_root(), fake_game_profile({}, m_endpoint.url()));
  }

  // Records through the command, then waits for the delivery it queued, so
  // the row and the endpoint show its outcome.
  CommandResult record(const Json& args) {
    CommandResult result =
        record_launcher_error(m_setup.app(), CommandCall("record_launcher_error", args));
    EXPECT_TRUE(wait_for_report_deliveries(std::chrono::seconds(60)));
    return result;
  }
  CommandResult flush() {
    return flush_error_reports(m_setup.app(), CommandCall("flush_error_reports", Json::object()));
  }
  CommandResult status() {
    return launcher_status(m_setup.app(), CommandCall("launcher_status", Json::object()));
  }
  // Stores a record straight into the history.
  ErrorRecord store(const std::string& summary) {
    ErrorRecord made = error_record("launcher", "error", "ui_error", "test", "launcher",
                                    ErrorRecordDetails{summary, "details", "", std::nullopt});
    auto history = open_error_history(m_setup.data_root());
    EXPECT_TRUE(history.has_value());
    EXPECT_TRUE(history && history->record(made).has_value());
    return made;
  }

  testing::GameSetup m_setup;
  testing::ReportEndpoint m_endpoint;
};

TEST_F(Diagnostics, ReportBodyHasSixteenSortedMembers) {
  ErrorRecord made = error_record("launcher", "warning", "ui_error", "update", "launcher",
                                  ErrorRecordDetails{"token Bearer abc123", "password: x",
                                                     R"({"access_token":"t"})", std::nullopt});
  LaunchProfile profile;
  profile.installation_id = "install-9";
  const std::string text = report_body(profile, made).dump();
  const Json body = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) {
    keys.push_back(key);
  }
  const std::vector<std::string> expected = {"arch",
                                             "context_json",
                                             "event_kind",
                                             "exit_code",
                                             "fingerprint",
                                             "installation_id",
                                             "launcher_version",
                                             "log_excerpt",
                                             "occurred_at",
                                             "os",
                                             "pack_version",
                                             "phase",
                                             "report_id",
                                             "severity",
                                             "source",
                                             "summary"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(text.starts_with("{\"arch\":")) << text;
  EXPECT_EQ(body["summary"], "token Bearer [REDACTED]");
  EXPECT_EQ(body["log_excerpt"], "password=[REDACTED]");
  EXPECT_EQ(body["context_json"], redact_log(made.context_json));
  EXPECT_TRUE(body["context_json"].is_string());
  EXPECT_EQ(body["exit_code"], nullptr);
  EXPECT_EQ(body["pack_version"], "launcher");
  EXPECT_EQ(body["installation_id"], "install-9");
}

TEST_F(Diagnostics, SendReportRefusals) {
  ErrorRecord made = store("x");
  LaunchProfile profile;
  EXPECT_ERROR_TEXT(send_report(profile, made, "token"), "report URL is not configured");
  profile.report_url = m_endpoint.url();
  EXPECT_ERROR_TEXT(send_report(profile, made, ""), "drasl access token is empty");
  // The token never goes in the clear to a public host.
  profile.report_url = "http://reports.example.com/r";
  EXPECT_ERROR_TEXT(send_report(profile, made, "token"),
                    "unsafe update URL: http://reports.example.com/r");
  m_endpoint.answer_with(400);
  profile.report_url = m_endpoint.url();
  EXPECT_FALSE(send_report(profile, made, "token").has_value());
  m_endpoint.answer_with(302);
  EXPECT_OK(send_report(profile, made, "token"));
  EXPECT_EQ(m_endpoint.reports().size(), 2U);
}

TEST_F(Diagnostics, SendReportPostsJsonToTheConfiguredAddressAsItIs) {
  ErrorRecord made = store("x");
  LaunchProfile profile;
  profile.installation_id = "install-1";
  // A query of the endpoint's own stays as configured; nothing is appended.
  profile.report_url = m_endpoint.url() + "?channel=wave11";
  ASSERT_OK(send_report(profile, made, "token-1"));
  const auto reports = m_endpoint.reports();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].target, "/reports?channel=wave11");
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(reports[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reports[0].body, report_body(profile, made).dump());
}

TEST_F(Diagnostics, RecordLauncherErrorStoresCutsAndSends) {
  const std::string phase = std::string(39, 'p') + "\xD0\x96" + std::string(20, 'q');
  const std::string summary = std::string(499, 's') + "\xF0\x9F\x98\x80" + "tail";
  auto id = record({{"phase", phase}, {"summary", summary}, {"details", "Bearer abc.def"}});
  ASSERT_OK(id);
  const auto records = m_setup.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(*id, records[0].report_id);
  EXPECT_EQ(records[0].phase, std::string(39, 'p') + "\xD0\x96");
  EXPECT_EQ(records[0].summary, std::string(499, 's') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(records[0].severity, "error");
  EXPECT_EQ(records[0].event_kind, "ui_error");
  EXPECT_EQ(records[0].version, "launcher");
  EXPECT_EQ(records[0].log_excerpt, "Bearer [REDACTED]");
  EXPECT_EQ(records[0].delivery_status, DeliveryStatus::Sent);
  EXPECT_TRUE(records[0].report_id.starts_with(records[0].phase + "-"));

  const auto reports = m_endpoint.reports();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer access-token-1234567890");
  EXPECT_EQ(Json::parse(reports[0].body)["log_excerpt"], "Bearer [REDACTED]");
}

TEST_F(Diagnostics, RecordLauncherErrorSeverityAndLongDetails) {
  ASSERT_OK(record({{"phase", "a"},
                    {"summary", "b"},
                    {"details", std::string(96001, 'd')},
                    {"severity", "warning"}}));
  ASSERT_OK(record({{"phase", "a"}, {"summary", "b"}, {"details", ""}, {"severity", nullptr}}));
  const auto records = m_setup.records();
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[1].severity, "warning");
  EXPECT_EQ(records[1].log_excerpt.size(), 96000U);
  EXPECT_EQ(records[0].severity, "error");
}

TEST_F(Diagnostics, WithoutSessionOrReportUrlTheRowReadsFailed) {
  ASSERT_OK(replace_cached_session(std::nullopt));
  ASSERT_OK(record({{"phase", "a"}, {"summary", "no session"}, {"details", ""}}));
  ASSERT_OK(replace_cached_session(testing::test_session()));
  m_setup.install(m_setup.data_root(), fake_game_profile({}, std::nullopt));
  ASSERT_OK(record({{"phase", "a"}, {"summary", "no url"}, {"details", ""}}));
  for (const auto& row : m_setup.records()) {
    EXPECT_EQ(row.delivery_status, DeliveryStatus::Failed) << row.summary;
    EXPECT_EQ(row.attempt_count, 1U);
  }
  EXPECT_TRUE(m_endpoint.reports().empty());
}

TEST_F(Diagnostics, RecordLauncherErrorFailsOnlyWhenItCannotStore) {
  std::filesystem::create_directories(m_setup.data_root());
  write_file(m_setup.data_root() / "diagnostics", "not a folder");
  auto result = record({{"phase", "a"}, {"summary", "b"}, {"details", ""}});
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(m_endpoint.reports().empty());
}

TEST_F(Diagnostics, FlushCountsOnlyDeliveredReports) {
  auto nothing = flush();
  ASSERT_OK(nothing);
  EXPECT_EQ(*nothing, 0);
  EXPECT_TRUE(m_endpoint.reports().empty());

  store("first Bearer zzz");
  store("second");
  store("third");
  auto history = open_error_history(m_setup.data_root());
  ASSERT_OK(history);
  auto waiting = history->pending(100);
  ASSERT_OK(waiting);
  ASSERT_EQ(waiting->size(), 3U);
  // Deliver the second one first so that the flush finds it Sent.
  m_endpoint.answer_with(200);
  EXPECT_EQ(deliver_report(m_setup.app(), m_setup.data_root(), (*waiting)[1]),
            DeliveryStatus::Sent);
  m_endpoint.answer_with(500);
  m_endpoint.clear();

  auto count = flush();
  ASSERT_OK(count);
  EXPECT_EQ(*count, 0);
  const auto reports = m_endpoint.reports();
  ASSERT_EQ(reports.size(), 2U);  // oldest first, the Sent one skipped
  EXPECT_EQ(Json::parse(reports[0].body)["summary"], "first Bearer [REDACTED]");
  EXPECT_EQ(Json::parse(reports[1].body)["summary"], "third");

  m_endpoint.answer_with(201);
  count = flush();
  ASSERT_OK(count);
  EXPECT_EQ(*count, 2);
  for (const auto& row : m_setup.records()) {
    EXPECT_EQ(row.delivery_status, DeliveryStatus::Sent);
    EXPECT_EQ(row.attempt_count, row.summary == "second" ? 1U : 2U) << row.summary;
  }
}

TEST_F(Diagnostics, FlushWithOneOfThreeDelivered) {
  store("a");
  store("b");
  store("c");
  // Only the first attempt (the oldest record) is accepted.
  std::atomic<int> calls{0};
  testing::LoopbackServer picky;
  picky.http().Post("/r", [&calls](const httplib::Request&, httplib::Response& response) {
    response.status = calls.fetch_add(1) == 0 ? 200 : 500;
  });
  picky.start();
  m_setup.install(m_setup.data_root(), fake_game_profile({}, picky.url("/r")));
  auto count = flush();
  ASSERT_OK(count);
  EXPECT_EQ(*count, 1);
  const auto rows = m_setup.records();  // newest first
  EXPECT_EQ(rows[2].delivery_status, DeliveryStatus::Sent);
  for (int index : {0, 1}) {
    EXPECT_EQ(rows[index].delivery_status, DeliveryStatus::Failed);
    EXPECT_EQ(rows[index].attempt_count, 1U);
  }
}

TEST_F(Diagnostics, RecentErrorsNewestFirst) {
  for (const char* summary : {"one", "two", "three", "four"}) {
    store(summary);
  }
  auto list = recent_errors(m_setup.app(), CommandCall("recent_errors", Json{{"limit", 3}}));
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3U);
  EXPECT_EQ((*list)[0]["summary"], "four");
  EXPECT_EQ((*list)[2]["summary"], "two");
  EXPECT_EQ((*list)[0].begin().key(), "report_id");
  EXPECT_EQ((*list)[0]["exit_code"], nullptr);
}

TEST_F(Diagnostics, CommandsAreRegisteredInline) {
  CommandRegistry registry;
  register_game_and_diagnostics_commands(registry);
  for (const char* name : {"launch_game", "launch_skyrend", "record_launcher_error",
                           "recent_errors", "launcher_status"}) {
    const CommandSpec* entry = registry.find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->mode, CommandMode::Inline) << name;
  }
  // The flush waits for its deliveries, so it runs off the inline lane.
  const CommandSpec* flush_entry = registry.find("flush_error_reports");
  ASSERT_NE(flush_entry, nullptr);
  EXPECT_EQ(flush_entry->mode, CommandMode::Worker);
  EXPECT_FALSE(check_arguments(*registry.find("recent_errors"), Json{{"limit", -1}}).has_value());
  EXPECT_FALSE(check_arguments(*registry.find("recent_errors"), Json{{"limit", "3"}}).has_value());
  EXPECT_OK(check_arguments(*registry.find("record_launcher_error"),
                            Json{{"phase", ""}, {"summary", ""}, {"details", ""}}));
}

class LauncherStatusTest : public ::testing::Test {
 protected:
  CommandResult status() {
    return launcher_status(m_setup.app(), CommandCall("launcher_status", Json::object()));
  }
  testing::GameSetup m_setup;
};

TEST_F(LauncherStatusTest, FirstStartOnACleanMachine) {
  auto answer = status();
  ASSERT_OK(answer);
  const OrderedJson expected = {{"data_root", m_setup.data_root().string()},
                                {"active", nullptr},
                                {"profile_ready", false},
                                {"error_count", 0},
                                {"server_address", "play.quilmora.example:25570"},
                                {"previous_run_unclean", false}};
  EXPECT_EQ(answer->dump(), expected.dump());
}

TEST_F(LauncherStatusTest, ActiveVersionAndProfile) {
  m_setup.install(m_setup.data_root(), fake_game_profile({}, std::nullopt));
  auto answer = status();
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["active"].dump(), R"({"current":"1.2.3","previous":null,"confirmed":false})");
  EXPECT_EQ((*answer)["profile_ready"], true);

  const auto profile = m_setup.data_root() / "versions" / "1.2.3" / "launch-profile.json";
  std::filesystem::remove(profile);
  EXPECT_EQ((*status())["profile_ready"], false);
  std::filesystem::create_directory(profile);
  EXPECT_EQ((*status())["profile_ready"], false);

  write_file(m_setup.data_root() / "active.json", "{not json");
  answer = status();
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["active"], nullptr);
  EXPECT_EQ((*answer)["profile_ready"], false);
}

TEST_F(LauncherStatusTest, CountsAtMostTwoHundredErrors) {
  auto history = open_error_history(m_setup.data_root());
  ASSERT_OK(history);
  for (int index = 0; index < 201; ++index) {
    ASSERT_OK(history->record(error_record("launcher", "error", "ui_error", "t", "launcher",
                                           ErrorRecordDetails{"s", "", "", std::nullopt})));
  }
  EXPECT_EQ((*status())["error_count"], 200);
}

TEST_F(LauncherStatusTest, FailsWithTheServiceConfigurationText) {
  std::filesystem::remove(*m_setup.app().resource_dir() / "service-config.json");
  auto answer = status();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Конфигурация сервиса не найдена: ")) << answer.error();
}

TEST_F(LauncherStatusTest, FailsWhenTheDataRootIsUnknown) {
  m_setup.platform().fail_data_root("no home folder");
  EXPECT_ERROR_TEXT(status(), "no home folder");
}

}  // namespace
}  // namespace quilmora
