// Peers that accept a connection and then stall: every wait of the launcher
// ends within its limit with the command's usual failure, and the inline lane
// keeps answering meanwhile. The limits are shortened through the
// ScopedTimeLimits seam; the launcher's own values are in time_limits.hpp.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/accounts/accounts.hpp"
#include "app/builds/download.hpp"
#include "app/builds/update_channel.hpp"
#include "app/commands/command_registry.hpp"
#include "app/launcher/command_table.hpp"
#include "app/net/http_client.hpp"
#include "app/reports/delivery_lane.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/stalling_server.hpp"

namespace quilmora {
namespace {

using Clock = std::chrono::steady_clock;
using Mode = testing::StallingServer::Mode;
using namespace std::chrono_literals;

// Short limits: a stalled request ends after one to two seconds.
constexpr http::TimeLimits k_test_limits{
    .connect = 1000ms, .stall_window = 1s, .stall_bytes_per_second = 1024, .answer_total = 2000ms};
// What "ends within its bound" means here, with room for sanitizer builds
// and a loaded machine; a wait without a limit never ends at all.
constexpr auto k_bound = 30s;
// What "answers at once" means for an inline command.
constexpr auto k_inline_answer = 1s;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string mode_name(Mode mode) {
  return mode == Mode::Silent ? "silent" : "trickle";
}

// Whether curl's text names one of the limits.
bool names_a_time_limit(const std::string& text) {
  return text.find("timed out") != std::string::npos || text.find("too slow") != std::string::npos;
}

class StalledPeers : public ::testing::TestWithParam<Mode> {
 protected:
  StalledPeers() : m_peer(GetParam()) {}

  // A command through the real dispatcher; the future holds its answer.
  std::future<CommandResult> call(CommandDispatcher& dispatcher, const std::string& name,
                                  Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    const auto accepted = dispatcher.dispatch(
        name, std::move(args), [answer](CommandResult result) { answer->set_value(result); });
    EXPECT_EQ(accepted, CommandDispatcher::Dispatch::Accepted) << name;
    return future;
  }

  // Sends an inline command while the stalled one runs and checks that it is
  // answered at once.
  void expect_inline_answers(CommandDispatcher& dispatcher) {
    const auto start = Clock::now();
    auto status = call(dispatcher, "recent_errors", Json{{"limit", 5}});
    ASSERT_EQ(status.wait_for(k_inline_answer), std::future_status::ready)
        << "the inline lane waits on the stalled peer";
    EXPECT_OK(status.get());
    RecordProperty("inline_answer_seconds", std::to_string(seconds_since(start)));
  }

  // `name` through a fresh dispatcher against the stalled peer: once the peer
  // holds its connection the inline lane must still answer; then the
  // command's own answer, within the bound.
  CommandResult call_against_stalled_peer(const std::string& name, Json args = Json::object()) {
    CommandDispatcher dispatcher(m_registry, m_setup.app());
    dispatcher.open();
    const auto start = Clock::now();
    auto answer = call(dispatcher, name, std::move(args));
    EXPECT_TRUE(m_peer.wait_for_connections(1, k_bound)) << name << " never reached the peer";
    expect_inline_answers(dispatcher);
    return answer_of(answer, start, name);
  }

  // Waits for a command's answer within the bound and notes how long it took.
  CommandResult answer_of(std::future<CommandResult>& future, Clock::time_point start,
                          const std::string& what) {
    EXPECT_EQ(future.wait_for(k_bound), std::future_status::ready) << what << " never ended";
    const double took = seconds_since(start);
    std::printf("[ measured ] %s against a %s peer ended after %.2f s\n", what.c_str(),
                mode_name(GetParam()).c_str(), took);
    return future.get();
  }

  http::ScopedTimeLimits m_limits{k_test_limits};
  testing::StallingServer m_peer;
  testing::GameSetup m_setup;
  CommandRegistry m_registry = build_command_registry();
};

// A stalled server is not a refusal: the text says it may pass later.
TEST_P(StalledPeers, SignInEndsWithTheUnreachableText) {
  m_setup.write_raw_service_config(Json{
      {"auth_api", m_peer.url("/authlib-injector")},
      {"server_address",
       "play.example:1"}}.dump());
  EXPECT_ERROR_TEXT(
      call_against_stalled_peer("login_drasl", Json{{"username", "Steve"}, {"password", "pw"}}),
      "Сервер Drasl недоступен. Попробуйте войти ещё раз позже");
}

TEST_P(StalledPeers, ReportDeliveryEndsFailedWithoutHoldingTheInlineLane) {
  m_setup.install(m_setup.data_root(), testing::fake_game_profile({}, m_peer.url("/reports")));
  CommandDispatcher dispatcher(m_registry, m_setup.app());
  dispatcher.open();
  const auto start = Clock::now();
  auto recorded = call(dispatcher, "record_launcher_error",
                       Json{{"phase", "ui"}, {"summary", "boom"}, {"details", ""}});
  // The record is stored and answered before its delivery has gone anywhere.
  ASSERT_EQ(recorded.wait_for(k_inline_answer), std::future_status::ready);
  ASSERT_OK(recorded.get());
  ASSERT_TRUE(m_peer.wait_for_connections(1, k_bound));
  expect_inline_answers(dispatcher);

  ASSERT_TRUE(wait_for_report_deliveries(k_bound)) << "the delivery never ended";
  std::printf("[ measured ] report delivery against a %s peer ended after %.2f s\n",
              mode_name(GetParam()).c_str(), seconds_since(start));
  const auto rows = m_setup.records();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].delivery_status, DeliveryStatus::Failed);
  EXPECT_EQ(rows[0].attempt_count, 1U);
}

TEST_P(StalledPeers, FlushWaitsOffTheInlineLane) {
  m_setup.install(m_setup.data_root(), testing::fake_game_profile({}, m_peer.url("/reports")));
  {
    auto history = open_error_history(m_setup.data_root());
    ASSERT_OK(history);
    ASSERT_TRUE(history
                    ->record(error_record("launcher", "error", "ui_error", "ui", "launcher",
                                          {"pending", "", "", std::nullopt}))
                    .has_value());
  }
  auto delivered = call_against_stalled_peer("flush_error_reports");
  ASSERT_OK(delivered);
  EXPECT_EQ(*delivered, 0);
  const auto rows = m_setup.records();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].delivery_status, DeliveryStatus::Failed);
}

TEST_P(StalledPeers, ReportSendFailsWithTheClientsText) {
  const DeliveryTarget target{.report_url = m_peer.url("/reports"), .access_token = "token"};
  const ErrorRecord record = error_record("launcher", "error", "ui_error", "ui", "launcher", {});
  const auto start = Clock::now();
  auto sent = send_report(target, record);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(names_a_time_limit(sent.error())) << sent.error();
  EXPECT_LT(seconds_since(start), std::chrono::duration<double>(k_bound).count());
}

TEST_P(StalledPeers, ChannelFetchEndsWithTheClientsText) {
  const auto start = Clock::now();
  auto fetched = fetch_bytes(m_peer.url("/manifest.json"));
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(names_a_time_limit(fetched.error())) << fetched.error();
  std::printf("[ measured ] channel fetch against a %s peer ended after %.2f s\n",
              mode_name(GetParam()).c_str(), seconds_since(start));
  EXPECT_LT(seconds_since(start), std::chrono::duration<double>(k_bound).count());
}

TEST_P(StalledPeers, UpdateCheckEndsAndTheInlineLaneAnswersMeanwhile) {
  const Json channel = {{"manifest_url", m_peer.url("/manifest.json")},
                        {"signature_url", m_peer.url("/manifest.json.sig")},
                        {"public_key_b64", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}};
  testing::write_file(m_setup.data_root() / std::string(k_channel_override_name), channel.dump());
  auto result = call_against_stalled_peer("check_update");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(names_a_time_limit(result.error())) << result.error();
}

TEST_P(StalledPeers, ArtifactDownloadEndsWithTheClientsText) {
  const auto destination = m_setup.data_root() / "pack.download";
  std::filesystem::create_directories(m_setup.data_root());
  CommandDispatcher dispatcher(m_registry, m_setup.app());
  dispatcher.open();
  auto downloaded = std::async(std::launch::async, [&] {
    return download_file(m_setup.app(), m_peer.url("/pack.jar"), destination, "main");
  });
  const auto start = Clock::now();
  ASSERT_TRUE(m_peer.wait_for_connections(1, k_bound));
  expect_inline_answers(dispatcher);
  ASSERT_EQ(downloaded.wait_for(k_bound), std::future_status::ready) << "the download never ended";
  std::printf("[ measured ] artifact download against a %s peer ended after %.2f s\n",
              mode_name(GetParam()).c_str(), seconds_since(start));
  auto result = downloaded.get();
  ASSERT_FALSE(result.has_value());
  // A download has no total limit: only the stall limit can end it.
  EXPECT_NE(result.error().find("too slow"), std::string::npos) << result.error();
}

INSTANTIATE_TEST_SUITE_P(Peers, StalledPeers, ::testing::Values(Mode::Silent, Mode::Trickle),
                         [](const ::testing::TestParamInfo<Mode>& param_info) {
                           return mode_name(param_info.param);
                         });

// A download that keeps moving is never cut off, however long it takes: the
// total limit of small answers does not apply to it.
TEST(LiveDownload, OutlastsTheTotalLimitOfSmallAnswers) {
  http::ScopedTimeLimits limits{
      {.connect = 1000ms, .stall_window = 1s, .stall_bytes_per_second = 1, .answer_total = 500ms}};
  // One byte per 100 ms, well above the stall rate of one byte per second;
  // the transfer lasts longer than the total limit of a small answer.
  testing::StallingServer live(Mode::Trickle, 100ms);
  http::Request request{.url = live.url("/big"), .wait = http::Wait::Download};
  std::string seen;
  bool enough = false;
  http::StreamHandler handler{
      .on_head = [](const http::Response&) -> Result<void, std::string> { return {}; },
      .on_data = [&](std::string_view chunk) -> Result<void, std::string> {
        seen.append(chunk);
        if (seen.size() >= 12) {
          enough = true;
          return fail(std::string("enough"));
        }
        return {};
      }};
  auto client = http::Client::create();
  ASSERT_OK(client);
  const auto start = Clock::now();
  auto response = client->stream(request, handler);
  EXPECT_TRUE(enough) << (response ? std::string("ended") : response.error());
  EXPECT_GT(seconds_since(start), 0.5);

  // The same transfer as a small answer is cut off by its total limit.
  request.wait = http::Wait::Answer;
  seen.clear();
  enough = false;
  auto cut = client->stream(request, handler);
  ASSERT_FALSE(cut.has_value());
  EXPECT_FALSE(enough);
  EXPECT_NE(cut.error().find("timed out"), std::string::npos) << cut.error();
}

}  // namespace
}  // namespace quilmora
