// The session's tokens never reach a record or a report, whatever path the
// record takes and wherever in the text the token stands.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "app/accounts/accounts.hpp"
#include "app/diagnostics/diagnostic_commands.hpp"
#include "app/launch/game_watch.hpp"
#include "app/os/posix/process.hpp"
#include "app/reports/delivery_lane.hpp"
#include "app/reports/launcher_record.hpp"
#include "app/reports/report_delivery.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/report_endpoint.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

// One call of remove_secrets: the text, the secrets to take out of it, and the exact result.
struct SecretCase {
  const char* name;
  std::string text;
  std::vector<std::string> secrets;
  std::string expected;
};

class RemoveSecrets : public ::testing::TestWithParam<SecretCase> {};

TEST_P(RemoveSecrets, ReplacesEveryAppearance) {
  EXPECT_EQ(remove_secrets(GetParam().text, GetParam().secrets), GetParam().expected);
}

// The token shared by the cases that need none of their own. With its last digit missing, as in
// "prefix_only", it is no longer a match and stays.
const std::vector<std::string> k_tok = {"tok123456"};

// In "overlapping_tokens", abcd covers positions 0 to 3 and cdef 2 to 5; together they cover the
// whole text, so one mark replaces it. In "split_by_crlf" the breaks inside the token go with it,
// while the last one, after the 6, stays. An empty secret would match at every position, so it has
// to be skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveSecrets,
    ::testing::Values(
        SecretCase{"alone", "tok123456", k_tok, "[REDACTED]"},
        SecretCase{"launch_argument", "java --accessToken tok123456 --version 1", k_tok,
                   "java --accessToken [REDACTED] --version 1"},
        SecretCase{"every_appearance", "a tok123456 b tok123456", k_tok,
                   "a [REDACTED] b [REDACTED]"},
        // Inside a longer word the token is removed too; the rest of the word
        // stays.
        SecretCase{"inside_a_word", "xxtok123456yy", k_tok, "xx[REDACTED]yy"},
        SecretCase{"after_equals", "token=tok123456;", k_tok, "token=[REDACTED];"},
        // A token a log wrapped over lines is found across the breaks; the
        // whole stretch, breaks included, is replaced.
        SecretCase{"split_by_lf", "head tok12\n3456 tail", k_tok, "head [REDACTED] tail"},
        SecretCase{"split_by_crlf", "tok\r\n123\r\n456\nnext", k_tok, "[REDACTED]\nnext"},
        SecretCase{"breaks_around_stay", "a\ntok123456\nb", k_tok, "a\n[REDACTED]\nb"},
        // Anything else between the parts is not a wrapped token.
        SecretCase{"split_by_space", "tok123 456", k_tok, "tok123 456"},
        SecretCase{"split_by_indent", "tok123\n  456", k_tok, "tok123\n  456"},
        SecretCase{"prefix_only", "tok12345", k_tok, "tok12345"},
        SecretCase{"two_tokens",
                   "api=apitok access=tok123456",
                   {"tok123456", "apitok"},
                   "api=[REDACTED] access=[REDACTED]"},
        // Overlapping appearances of two tokens become one replacement.
        SecretCase{"overlapping_tokens", "abcdef", {"abcd", "cdef"}, "[REDACTED]"},
        SecretCase{"empty_secret_ignored", "text", {""}, "text"},
        SecretCase{"no_secrets", "tok123456", {}, "tok123456"},
        SecretCase{"empty_text", "", k_tok, ""},
        SecretCase{"utf8_around", "Ключ:tok123456—конец", k_tok, "Ключ:[REDACTED]—конец"}),
    [](const ::testing::TestParamInfo<SecretCase>& param_info) {
      // GoogleTest takes only letters, digits and underscores in these names, and each must be
      // unique within the suite.
      return std::string(param_info.param.name);
    });

// Must equal the access token that testing::test_session() brings, since SetUp replaces only the
// API token.
constexpr const char* k_access = "access-token-1234567890";
constexpr const char* k_api = "api-token-abcdefghijkl";

class SessionSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    StoredSession session = testing::test_session();
    session.api_token = k_api;
    // error_record is given no tokens by its callers; those it removes come from this process-wide
    // session, so it has to be in place before a test makes a record.
    ASSERT_OK(replace_cached_session(session));
    // The installed profile carries the endpoint's URL, so reports arrive where the tests can read
    // them.
    m_setup.install(m_setup.data_root(), testing::fake_game_profile({}, m_endpoint.url()));
  }

  // Finds only a token in one piece; one broken over two lines would pass unnoticed.
  static void expect_clean(const std::string& text) {
    EXPECT_EQ(text.find(k_access), std::string::npos) << text;
    EXPECT_EQ(text.find(k_api), std::string::npos) << text;
  }

  testing::GameSetup m_setup;
  testing::ReportEndpoint m_endpoint;
};

TEST_F(SessionSecrets, PageRecordHoldsNoTokenStoredOrSent) {
  // The API token follows "api" without a space, so it has to be found inside a longer word:
  // "apiapi-token-abcdefghijkl" becomes "api[REDACTED]".
  const std::string leak = std::string("java --accessToken ") + k_access + " api" + k_api + "\n";
  auto id = record_launcher_error(
      m_setup.app(),
      CommandCall(
          "record_launcher_error",
          Json{{"phase", "ui"}, {"summary", std::string("token ") + k_access}, {"details", leak}}));
  ASSERT_OK(id);
  // The report is sent on the delivery lane, so the endpoint may have nothing yet when the command
  // returns.
  ASSERT_TRUE(wait_for_report_deliveries(std::chrono::seconds(60)));
  const auto rows = m_setup.records();
  ASSERT_EQ(rows.size(), 1U);
  expect_clean(rows[0].summary);
  expect_clean(rows[0].log_excerpt);
  EXPECT_EQ(rows[0].log_excerpt, "java --accessToken [REDACTED] api[REDACTED]\n");
  const auto reports = m_endpoint.reports();
  ASSERT_EQ(reports.size(), 1U);
  expect_clean(reports[0].body);
}

TEST_F(SessionSecrets, GameRecordHoldsNoTokenOfASessionSignedOutMeanwhile) {
  // The game was started with the session, which is then signed out: its
  // tokens stay secret for the rest of the run.
  ASSERT_OK(sign_out(m_setup.app()));
  const auto work = m_setup.data_root() / "work";
  const auto log = m_setup.data_root() / "diagnostics" / "game-latest.log";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(log.parent_path());
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Prints the token once whole and once cut after ten characters, as "wrapped access-tok" and
  // "en-1234567890" on the next line, the way a log wraps a long line. The exit code 2 makes the
  // run a failure, which is what gets recorded.
  const std::string script = std::string("echo '--accessToken ") + k_access + "'; echo 'wrapped " +
                             std::string(k_access).substr(0, 10) + "'; echo '" +
                             std::string(k_access).substr(10) + "'; exit 2";
  auto pid = os::spawn_process({"/bin/sh", {"-c", script}, work.string(), fd, fd});
  // The child has its own copies of the descriptor, so closing this one does not stop its output.
  close(fd);
  ASSERT_OK(pid);
  GameWatch watch;
  watch.pid = *pid;
  watch.data_root = m_setup.data_root();
  watch.working_directory = work;
  watch.log_path = log;
  watch.profile.pack_version = "26.2-wave11";
  watch.profile.report_url = m_endpoint.url();
  // The session is signed out by now, so this copy tells the watch which token to take out of the
  // log.
  watch.access_token = k_access;
  // The record and the report are read right after this call without waiting for the delivery
  // lane, so both must be finished when it returns.
  run_game_watch(watch);

  const auto rows = m_setup.records();
  ASSERT_EQ(rows.size(), 1U);
  expect_clean(rows[0].log_excerpt);
  EXPECT_NE(rows[0].log_excerpt.find("--accessToken [REDACTED]"), std::string::npos)
      << rows[0].log_excerpt;
  // The check that covers the wrapped token: expect_clean looks for the unbroken text and would
  // not notice the two halves.
  EXPECT_NE(rows[0].log_excerpt.find("wrapped [REDACTED]"), std::string::npos)
      << rows[0].log_excerpt;
  const auto reports = m_endpoint.reports();
  ASSERT_EQ(reports.size(), 1U);
  expect_clean(reports[0].body);
}

TEST_F(SessionSecrets, AnOlderRowIsClearedWhenItIsSent) {
  // A row stored by an earlier release, before tokens were removed.
  ErrorRecord old = error_record("launcher", "error", "ui_error", "ui", "launcher", {});
  // The texts are set after error_record returns, because it would take the session's tokens out
  // of a summary passed to it.
  old.summary = std::string("old ") + k_access;
  old.log_excerpt = std::string("details ") + k_api;
  old.context_json = std::string(R"({"token":")") + k_access + R"("})";
  {
    // The block closes this history before flush_error_reports works on the same data root.
    auto history = open_error_history(m_setup.data_root());
    ASSERT_OK(history);
    ASSERT_TRUE(history->record(old).has_value());
  }
  auto delivered = flush_error_reports(m_setup.app(), CommandCall("flush_error_reports", {}));
  ASSERT_OK(delivered);
  // The command answers with the number of reports delivered, here the one stored row.
  EXPECT_EQ(*delivered, 1);
  const auto reports = m_endpoint.reports();
  ASSERT_EQ(reports.size(), 1U);
  expect_clean(reports[0].body);
  const Json body = Json::parse(reports[0].body);
  EXPECT_EQ(body["summary"], "old [REDACTED]");
  // The context is a JSON text held as a string inside the body. Only the token between its quotes
  // is replaced, so it can still be parsed.
  EXPECT_EQ(body["context_json"], R"({"token":"[REDACTED]"})");
}

TEST_F(SessionSecrets, FingerprintIgnoresTheToken) {
  const auto with_token = error_record("launcher", "error", "ui_error", "ui", "launcher",
                                       {std::string("failed for ") + k_access, "", "", {}});
  // The summary already holds the mark that removal leaves. Equal fingerprints show that the token
  // is removed before the fingerprint is computed; otherwise the same failure would get a new one
  // with every new token.
  const auto other_token = error_record("launcher", "error", "ui_error", "ui", "launcher",
                                        {"failed for [REDACTED]", "", "", {}});
  EXPECT_EQ(with_token.summary, "failed for [REDACTED]");
  EXPECT_EQ(with_token.fingerprint, other_token.fingerprint);
}

}  // namespace
}  // namespace quilmora
