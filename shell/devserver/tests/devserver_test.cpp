// The loopback devserver: its pure pieces, its HTTP face in process with a
// small command table of its own, and the real quilmora-devserver binary.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/commands/app.hpp"
#include "app/commands/app_config.hpp"
#include "app/commands/command_registry.hpp"
#include "app/os/platform.hpp"
#include "shell/devserver/bridge.hpp"
#include "shell/devserver/devserver.hpp"
#include "shell/devserver/devserver_platform.hpp"
#include "shell/devserver/event_hub.hpp"
#include "shell/devserver/options.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/devserver_process.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace quilmora {
namespace {

namespace fs = std::filesystem;
using devserver::EventHub;
using testing::TempDir;

// Held as a std::string, it compares directly with the header values that httplib returns.
const std::string k_csp(config::k_content_security_policy);

// ---------------------------------------------------------------------------
// Options

TEST(DevserverOptions, ReadsEveryOption) {
  // The token holds each permitted kind of character once or more: lower and upper case, a digit,
  // '-', '_', '.' and '~'. Every value is different, so one stored in the wrong field would show.
  auto options = devserver::parse_options(
      {"--port", "8123", "--token", "a-B_9.~", "--resources", "/opt/res", "--updater-endpoint",
       "http://127.0.0.1:9/feed.json", "--updater-pubkey", "S0VZ"});
  ASSERT_OK(options);
  EXPECT_EQ(options->port, 8123);
  EXPECT_EQ(options->token, "a-B_9.~");
  EXPECT_EQ(options->resources, fs::path("/opt/res"));
  EXPECT_EQ(options->updater_endpoint, "http://127.0.0.1:9/feed.json");
  EXPECT_EQ(options->updater_pubkey, "S0VZ");

  // No arguments at all make a valid command line. Port 0 and an empty token are the values that
  // main turns into a free port and a random token.
  auto defaults = devserver::parse_options({});
  ASSERT_OK(defaults);
  EXPECT_EQ(defaults->port, 0);
  EXPECT_TRUE(defaults->token.empty());
  EXPECT_FALSE(defaults->resources.has_value());
}

TEST(DevserverOptions, RefusesBadCommandLines) {
  // 65536 is one past the largest port, "-1" has a sign, "80x" leaves a rest after the number and
  // "" holds none. "--port=80" is an unknown option because a name and its value must be separate
  // arguments.
  const struct {
    std::vector<std::string> args;
    std::string error_part;
  } cases[] = {
      {{"--port"}, "--port: missing value"},
      {{"--port", "65536"}, "--port"},
      {{"--port", "-1"}, "--port"},
      {{"--port", "80x"}, "--port"},
      {{"--port", ""}, "--port"},
      {{"--token", ""}, "--token"},
      {{"--token", "two words"}, "--token"},
      {{"--token", "a&b=c"}, "--token"},
      {{"--resources", ""}, "--resources"},
      {{"--verbose"}, "unknown option \"--verbose\""},
      {{"--port=80"}, "unknown option"},
      {{"--port", "1", "--port", "2"}, "given more than once"},
  };
  for (const auto& c : cases) {
    auto options = devserver::parse_options(c.args);
    // The error text is read next, so a command line that was wrongly accepted has to end the test
    // here.
    ASSERT_FALSE(options.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_NE(options.error().find(c.error_part), std::string::npos)
        << ::testing::PrintToString(c.args) << " -> " << options.error();
  }
}

TEST(DevserverOptions, RandomTokensAreHexAndDiffer) {
  auto first = devserver::random_token();
  auto second = devserver::random_token();
  ASSERT_OK(first);
  ASSERT_OK(second);
  // regex_match must cover the whole text, so a longer or shorter token fails as well as one with
  // other characters.
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{32}"))) << *first;
  EXPECT_NE(*first, *second);
}

// ---------------------------------------------------------------------------
// Host and token checks

TEST(DevserverChecks, AllowsOnlyLoopbackHostsWithThePort) {
  // The host must match as literal text. Spellings that a looser parser could treat as equal are
  // refused too: capitals, "04000" for the port, and anything that follows the port.
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:4000", true},  {"localhost:4000", true},       {"127.0.0.1", false},
      {"localhost", false},      {"127.0.0.1:4001", false},      {"evil.example:4000", false},
      {"LOCALHOST:4000", false}, {"127.0.0.1:4000.evil", false}, {"", false},
      {"[::1]:4000", false},     {"127.0.0.1:04000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devserver::is_allowed_host(c.host, 4000), c.allowed) << c.host;
  }
}

TEST(DevserverChecks, TokenMustMatchExactly) {
  EXPECT_TRUE(devserver::token_matches("abc123", "abc123"));
  // The wrong tokens are empty, one character short, one too long, in another case, or different
  // in the last character alone. A comparison that looked only at a common prefix or ignored case
  // would accept one of them.
  for (const char* given : {"", "abc12", "abc1234", "ABC123", "abc124"}) {
    EXPECT_FALSE(devserver::token_matches(given, "abc123")) << given;
  }
  // Two empty texts are equal and still do not match, so an empty expected token admits no
  // request.
  EXPECT_FALSE(devserver::token_matches("", ""));
}

// ---------------------------------------------------------------------------
// Bridge script placement

TEST(DevserverBridge, PlacesTheBridgeJustBeforeAppJs) {
  const std::string tag = "<script src=\"/bridge.js\"></script>";
  // The tag goes before the script whose file is app.js, whatever the quotes, letter case, leading
  // "./" or "/", or query. "myapp.js" is another file, so there the tag goes before the end of the
  // body, and a page without a body end gets it at its very end.
  const struct {
    std::string page;
    std::string expected;
  } cases[] = {
      {"<body><script src=\"app.js\"></script></body>",
       "<body>" + tag + "<script src=\"app.js\"></script></body>"},
      {"<script defer src='./app.js'></script>", tag + "<script defer src='./app.js'></script>"},
      {"<SCRIPT SRC=/app.js?v=2></SCRIPT>", tag + "<SCRIPT SRC=/app.js?v=2></SCRIPT>"},
      {"<script src=\"lib.js\"></script><script src=\"app.js\"></script>",
       "<script src=\"lib.js\"></script>" + tag + "<script src=\"app.js\"></script>"},
      {"<script src=\"myapp.js\"></script></body>",
       "<script src=\"myapp.js\"></script>" + tag + "</body>"},
      {"<p>no scripts</p></BODY >", "<p>no scripts</p>" + tag + "</BODY >"},
      {"<p>fragment</p>", "<p>fragment</p>" + tag},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devserver::inject_bridge_script(c.page), c.expected) << c.page;
  }
}

// ---------------------------------------------------------------------------
// Event framing and fan-out

TEST(DevserverEvents, FramesOneEventPerDataLine) {
  // An optional equals a text only when it holds that text, so this also checks that the name was
  // accepted.
  EXPECT_EQ(devserver::format_sse_event("download-progress",
                                        Json{{"channel", "main"}, {"downloaded", 5}}),
            "event: download-progress\ndata: {\"channel\":\"main\",\"downloaded\":5}\n\n");
  // A line break inside a payload string stays escaped on the one data line.
  EXPECT_EQ(devserver::format_sse_event("note", Json("a\nb\r\nc")),
            "event: note\ndata: \"a\\nb\\r\\nc\"\n\n");
  // Bytes that are not UTF-8 are replaced rather than thrown over.
  const auto replaced = devserver::format_sse_event("note", Json(std::string("x\xff")));
  ASSERT_TRUE(replaced.has_value());
  // The stray byte 0xff becomes U+FFFD, which UTF-8 writes as the three bytes EF BF BD.
  EXPECT_NE(replaced->find("x\xef\xbf\xbd"), std::string::npos);

  // A line break in the name would end the "event:" line early and turn the rest of the name into
  // a line of its own.
  for (const char* name : {"", "two\nlines", "carriage\rreturn"}) {
    EXPECT_FALSE(devserver::format_sse_event(name, Json(1)).has_value()) << name;
  }
}

TEST(DevserverEvents, FansOutToEveryLiveSubscription) {
  EventHub hub;
  hub.publish("early", Json(0));  // nobody listens yet: dropped
  auto first = hub.subscribe();
  auto second = hub.subscribe();
  EXPECT_EQ(hub.subscriber_count(), 2u);

  hub.publish("tick", Json(1));
  // publish returns before touching a queue when the name cannot be framed. The next event must
  // still arrive, so each reader gets the frames for 1 and 3.
  hub.publish("bad\nname", Json(2));
  hub.publish("tick", Json(3));
  const std::vector<std::string> expected = {"event: tick\ndata: 1\n\n",
                                             "event: tick\ndata: 3\n\n"};
  EXPECT_EQ(first->wait_frames(std::chrono::milliseconds(0)), expected);
  EXPECT_EQ(second->wait_frames(std::chrono::milliseconds(0)), expected);

  // The hub has only a weak pointer, so dropping the last shared one is enough: the next count
  // finds it expired and removes it.
  second.reset();  // its stream closed
  EXPECT_EQ(hub.subscriber_count(), 1u);

  hub.close();
  // The queue was drained above, so after the close the wait has nothing to hand out and returns
  // at once. With frames still queued, ended() would be false until they were read.
  EXPECT_TRUE(first->wait_frames(std::chrono::milliseconds(0)).empty());
  EXPECT_TRUE(first->ended());
  EXPECT_TRUE(hub.subscribe()->ended());
}

TEST(DevserverEvents, WaitingReaderWakesOnPublish) {
  EventHub hub;
  auto subscription = hub.subscribe();
  // The reader may begin to wait before or after the event is published. Both orders must work,
  // because the wait looks at the queue before it sleeps. The 30 seconds only bound a failing run.
  auto frames = std::async(std::launch::async,
                           [&] { return subscription->wait_frames(std::chrono::seconds(30)); });
  hub.publish("late", Json::object());
  EXPECT_EQ(frames.get(), std::vector<std::string>{"event: late\ndata: {}\n\n"});
}

TEST(DevserverEvents, StalledReaderIsCutOffInsteadOfGrowingWithoutBound) {
  // There is room for three frames. Events 0, 1 and 2 fill the queue, and event 3 finds it full,
  // which drops the backlog and ends the stream.
  EventHub hub(3);
  auto stalled = hub.subscribe();
  for (int i = 0; i < 4; ++i) {
    hub.publish("tick", Json(i));
  }
  EXPECT_TRUE(stalled->ended());
  EXPECT_TRUE(stalled->wait_frames(std::chrono::milliseconds(0)).empty());
  // The test still holds the subscription, so it is removed because it has ended and not because
  // its owner let go.
  EXPECT_EQ(hub.subscriber_count(), 0u);
}

// ---------------------------------------------------------------------------
// The HTTP face in process, over a small command table of its own.

constexpr const char* k_token = "in-process-token";

// Builds in process the chain that main builds, from event hub to HTTP host, but with a command
// table of probes. The probes let a test decide when a command runs, blocks or ends, and leave
// traces that show whether it ran at all. Every test gets a fresh chain on a port of its own,
// which the destructor stops again.
class DevServerTest : public ::testing::Test {
 protected:
  // The restart callback only counts. It runs on whichever thread asks for the restart, which is
  // why the counter is atomic.
  DevServerTest()
      : m_platform(m_dir.path(), m_hub, [this] { ++m_restarts; }),
        m_app(m_platform, UpdaterSettings::compiled_in()) {
    // Serves two tests: a call with bad arguments must be refused before it gets here, and a count
    // of 2 must send the indexes 0 and 1 in that order.
    m_registry.add({"emit_probe",
                    CommandMode::Inline,
                    {{"count", ArgType::UnsignedInt32}},
                    [](App& app, const CommandCall& call) -> CommandResult {
                      for (std::uint32_t i = 0; i < call.u32("count"); ++i) {
                        app.platform().emit_event("probe", Json{{"index", i}});
                      }
                      return OrderedJson(nullptr);
                    }});
    // Reports that it has started, then blocks until the test supplies the text to fail with. Both
    // promises can be used only once, so a test may call this command once at most.
    m_registry.add(
        {"held_probe", CommandMode::Worker, {}, [this](App&, const CommandCall&) -> CommandResult {
           m_held_started.set_value();
           return fail(m_release.get_future().get());
         }});
    // Leaves a trace of each run, so a test can tell a call that was refused from one that ran and
    // was then answered with an error.
    m_registry.add(
        {"count_probe", CommandMode::Inline, {}, [this](App&, const CommandCall&) -> CommandResult {
           ++m_runs;
           return OrderedJson{{"runs", m_runs.load()}};
         }});
    // Succeeds by restarting, as a self-update does.
    m_registry.add({"restart_probe",
                    CommandMode::Worker,
                    {},
                    [](App& app, const CommandCall& call) -> CommandResult {
                      // The call is marked before the restart is requested, because the thread
                      // that carries out the restart may act while this function is still
                      // returning.
                      call.leave_unanswered();
                      app.platform().request_restart();
                      return OrderedJson(nullptr);
                    }});
    // Held until the test opens the gate.
    m_registry.add(
        {"gate_probe", CommandMode::Worker, {}, [this](App&, const CommandCall&) -> CommandResult {
           std::unique_lock lock(m_gate_mutex);
           // The call waits for the generation it saw on entry to change. One that enters at 0
           // leaves when open_gate makes it 1, while a call that enters afterwards sees 1 and is
           // held again. A plain open flag would have to be reset between uses.
           const int generation = m_gate_generation;
           ++m_gate_entered;
           // Both sides share one condition variable: this wakes wait_at_gate, and open_gate wakes
           // the held calls. Waking a single waiter could pick one whose predicate is still false,
           // so all are woken and each tests its own.
           m_gate_moved.notify_all();
           m_gate_moved.wait(lock, [&] { return m_gate_generation != generation; });
           return OrderedJson("late");
         }});
    m_dispatcher = std::make_unique<CommandDispatcher>(m_registry, m_app);
    m_dispatcher->open();
    m_host = std::make_unique<devserver::DevServer>(*m_dispatcher, m_hub, k_token);
    // Port 0 lets the system choose a free port, so tests that run at the same time do not
    // collide.
    auto port = m_host->bind(0);
    // A fatal assertion returns from its function, which gtest does not permit in a constructor. A
    // failed bind is therefore recorded here and leaves the port at 0.
    EXPECT_OK(port);
    m_port = port.value_or(0);
    m_host->start();
  }

  ~DevServerTest() override {
    // Held gate_probe calls wait on the fixture's own mutex and condition variable, so they are
    // let go before those members are destroyed.
    open_gate();
    // Some tests have stopped the host already, which does no harm, as a second stop has no
    // effect. The stop must come before join, which otherwise has no end to wait for.
    m_host->stop();
    m_host->join();
  }

  // Each call gets its own client and so its own connection, which keeps a call held on one thread
  // from delaying a call made on another.
  httplib::Client client() {
    httplib::Client cli("127.0.0.1", m_port);
    // Held calls wait for as long as the test keeps them, so the limit is wide and serves only to
    // end a failing run.
    cli.set_read_timeout(std::chrono::seconds(60));
    return cli;
  }

  // Lets every gate_probe that waits now finish.
  void open_gate() {
    {
      // The number changes under the mutex, so a call that has just tested it and is about to
      // sleep cannot miss the notification.
      std::lock_guard lock(m_gate_mutex);
      ++m_gate_generation;
    }
    m_gate_moved.notify_all();
  }
  // Waits until `count` gate_probe calls have reached the gate in all.
  void wait_at_gate(int count) {
    // wait releases the mutex while it sleeps, which lets the gate_probe calls enter and raise the
    // count.
    std::unique_lock lock(m_gate_mutex);
    m_gate_moved.wait(lock, [&] { return m_gate_entered >= count; });
  }
  // Read this before starting a new call. The count never goes down, so waiting for this value
  // plus one shows that the new call has arrived.
  int gate_entered() {
    std::lock_guard lock(m_gate_mutex);
    return m_gate_entered;
  }

  // How long a host takes to answer a held call once it stops: the span in
  // which a restart, too, would have answered it.
  std::chrono::steady_clock::duration shutdown_answer_time() {
    // A second host on the same dispatcher, with a hub of its own, can be stopped without ending
    // the fixture's host or its event streams.
    EventHub hub;
    devserver::DevServer host(*m_dispatcher, hub, k_token);
    const int port = host.bind(0).value_or(0);
    host.start();
    const int entered = gate_entered();
    auto call = std::async(std::launch::async, [port] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(std::chrono::seconds(60));
      return cli.Post("/invoke/gate_probe", {{"X-Launcher-Token", k_token}}, "",
                      "application/json");
    });
    // The clock may start only when the call is held in its command. Otherwise the measured span
    // would include connecting and sending the request.
    wait_at_gate(entered + 1);
    const auto start = std::chrono::steady_clock::now();
    host.stop();
    auto res = call.get();
    const auto spent = std::chrono::steady_clock::now() - start;
    // The gate is still shut, so the command cannot have finished and the 503 comes from stopping
    // the host.
    EXPECT_TRUE(res && res->status == 503);
    host.join();
    // The command outlives the host that gave up on it. It is let go only after the measurement,
    // so that its own answer cannot take part in it.
    open_gate();
    return spent;
  }

  // The result is false when no response arrived, so callers test it before they read the status.
  // The token is always the right one; tests of refusals build their own headers.
  httplib::Result invoke(const std::string& name, const std::string& body) {
    return client().Post(("/invoke/" + name).c_str(), {{"X-Launcher-Token", k_token}}, body,
                         "application/json");
  }

  // The order matters, since members are made from the top and destroyed from the bottom. The
  // platform needs the folder and the hub, the app needs the platform, the dispatcher needs the
  // registry and the app, and the host needs the dispatcher and the hub.
  TempDir m_dir;
  EventHub m_hub;
  std::atomic<int> m_restarts{0};
  devserver::DevserverPlatform m_platform;
  App m_app;
  CommandRegistry m_registry;
  std::promise<void> m_held_started;
  std::promise<std::string> m_release;
  std::atomic<int> m_runs{0};
  std::mutex m_gate_mutex;
  std::condition_variable m_gate_moved;
  int m_gate_generation = 0;
  int m_gate_entered = 0;
  // Dispatcher and host are held by pointer because they are made in the constructor's body, after
  // the registry has been filled.
  std::unique_ptr<CommandDispatcher> m_dispatcher;
  std::unique_ptr<devserver::DevServer> m_host;
  int m_port = 0;
};

TEST_F(DevServerTest, BadArgumentsAreRefusedWithAJsonTextNamingTheKey) {
  // The first three bodies are objects whose "count" is a text, negative or absent, so the message
  // must name the key. The others are refused as a whole, and the message speaks of the object
  // instead; a repeated key belongs to this group, although each of its values alone would do.
  const struct {
    const char* body;
    const char* part;
  } cases[] = {
      {R"({"count":"3"})", "count"},
      {R"({"count":-1})", "count"},
      {R"({})", "count"},
      {"[1]", "JSON object"},
      {"\"text\"", "JSON object"},
      {"not json", "JSON object"},
      {R"({"count":1,"count":2})", "JSON object"},
  };
  for (const auto& c : cases) {
    auto res = invoke("emit_probe", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400) << c.body;
    // The error travels as a JSON string, so it is decoded before the fragment is looked for.
    auto text = parse_strict_json(res->body);
    ASSERT_OK(text);
    ASSERT_TRUE(text->is_string()) << res->body;
    EXPECT_NE(text->get<std::string>().find(c.part), std::string::npos) << res->body;
  }
  EXPECT_TRUE(m_hub.subscribe()->wait_frames(std::chrono::milliseconds(0)).empty());
}

TEST_F(DevServerTest, EventsOfACommandReachTheEventStream) {
  std::promise<std::string> received;
  std::string buffer;
  bool delivered = false;
  // Get does not return while the stream is open, so the reader needs a thread of its own. The
  // second callback ends the request by returning false once the event with index 1 has arrived.
  std::thread reader([&] {
    auto cli = client();
    auto res = cli.Get((std::string("/events?token=") + k_token).c_str(), httplib::Headers{},
                       [&](const httplib::Response& head) {
                         EXPECT_EQ(head.status, 200);
                         EXPECT_EQ(head.get_header_value("Content-Type"), "text/event-stream");
                         return true;
                       },
                       [&](const char* data, std::size_t length) {
                         // A chunk can hold part of a frame or several frames, so the pieces are
                         // collected and the search covers all the text so far.
                         buffer.append(data, length);
                         if (buffer.find("data: {\"index\":1}\n\n") == std::string::npos) {
                           return true;
                         }
                         delivered = true;
                         received.set_value(buffer);
                         return false;
                       });
    // If the stream breaks off early, the promise is still unset and is filled here, so the test
    // fails with the text received instead of waiting for ever.
    if (!delivered) {
      received.set_value("stream ended: " + buffer);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The hub drops an event that nobody listens to, so the command may be called only after the
  // stream has subscribed. The deadline keeps a stream that never opens from hanging the test.
  while (m_hub.subscriber_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto res = invoke("emit_probe", R"({"count":2})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "null");
  auto stream = received.get_future();
  // The entire text is compared, so an extra frame, a missing one or a changed order would all
  // show.
  EXPECT_EQ(stream.get(),
            "event: probe\ndata: {\"index\":0}\n\nevent: probe\ndata: {\"index\":1}\n\n");
  reader.join();
}

TEST_F(DevServerTest, WorkerCallIsHeldUntilTheCommandAnswers) {
  auto answer = std::async(std::launch::async, [&] { return invoke("held_probe", ""); });
  // Once the command is known to run, the timeout below shows that the call is being held and not
  // merely slow to arrive.
  m_held_started.get_future().wait();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The text mixes letters outside ASCII, quotes and a closing script tag. The body must be plain
  // JSON: only the quotes are escaped, and the status is 400 because the command fails.
  m_release.set_value("Не удалось: \"quoted\" </script>");
  auto res = answer.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"("Не удалось: \"quoted\" </script>")");
}

TEST_F(DevServerTest, StopReleasesHeldCalls) {
  auto answer = std::async(std::launch::async, [&] { return invoke("held_probe", ""); });
  m_held_started.get_future().wait();
  // The command still blocks on its promise here, so the answer below has to come from the stop
  // itself.
  m_host->stop();
  auto res = answer.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  m_release.set_value("late");  // a late answer goes nowhere, harmlessly
  m_dispatcher.reset();
}

TEST_F(DevServerTest, ARestartLeavesItsCallAndTheWaitingOnesUnanswered) {
  // That an answer never comes can be shown only by waiting for it. The wait is scaled to the
  // machine: the slowest of three measured stops, times five. If that stop took 20 ms, the test
  // waits 100 ms.
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 3; ++i) {
    slowest = std::max(slowest, shutdown_answer_time());
  }
  // Each of the three measurements sent one call to the gate, so this is 3 and the call below is
  // awaited as the fourth.
  const int entered = gate_entered();
  auto waiting = std::async(std::launch::async, [&] { return invoke("gate_probe", ""); });
  // The call must be inside its command before the restart begins, or it would not be one of the
  // waiting calls that the restart has to cut.
  wait_at_gate(entered + 1);
  auto restarting = std::async(std::launch::async, [&] { return invoke("restart_probe", ""); });
  // What the devserver's main does when the platform asks for a restart.
  while (m_restarts.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This returns only after the waiting requests have been cut. Opening the gate any earlier could
  // let the command end in time for its answer to be sent.
  m_host->stop_for_restart();
  // The process would be replaced here; until then nothing may answer, not
  // even the waiting call whose command ends now.
  open_gate();
  // An answer that arrives early ends the wait at once, and its status and body go into the
  // failure message.
  if (restarting.wait_for(5 * slowest) == std::future_status::ready) {
    auto res = restarting.get();
    ADD_FAILURE() << "the restarting call was answered: "
                  << (res ? std::to_string(res->status) + " " + res->body : "no response");
  }
  // No further wait is needed, since the one above already gave this call the same time in which
  // to be answered.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // A host that is destroyed instead lets the cut calls go.
  m_host->join();
}

TEST_F(DevServerTest, RefusedCallsDoNotRun) {
  auto cli = client();
  // The cases are no token, a wrong one, the right one with a character added, and the right one
  // under a foreign Host. The last shows that a good token does not make up for a bad Host.
  const httplib::Headers refused[] = {
      {},
      {{"X-Launcher-Token", "wrong"}},
      {{"X-Launcher-Token", std::string(k_token) + "x"}},
      {{"X-Launcher-Token", k_token}, {"Host", "evil.example:" + std::to_string(m_port)}},
  };
  for (const auto& headers : refused) {
    auto res = cli.Post("/invoke/count_probe", headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  // The status alone would not tell whether the command ran before the refusal, so the counter is
  // read directly.
  EXPECT_EQ(m_runs.load(), 0);
  auto res = invoke("count_probe", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The first accepted call is run number 1. This also shows that the counter works and would have
  // noticed the refused calls.
  EXPECT_EQ(res->body, R"({"runs":1})");
}

TEST_F(DevServerTest, PlatformRestartRequestReachesTheHost) {
  m_platform.request_restart();
  // The platform calls back on the calling thread before it returns, so the count can be read
  // without waiting.
  EXPECT_EQ(m_restarts.load(), 1);
  EXPECT_EQ(m_platform.resource_dir().value(), m_dir.path());
}

// ---------------------------------------------------------------------------
// The real binary

using testing::DevserverProcess;

// Runs the built program as a child process with a temporary home folder, so its command line,
// setup step, printed address and exit status are tested as a user meets them. start() gives a
// process that is ready for requests, and the helpers below take its port and token from it.
class DevserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder opener stands in for xdg-open and records what it was asked
    // to open, so a test can see whether open_game_folder ran.
    fs::create_directories(m_home / "bin");
    const std::string opener(os::running_platform().folder_opener);
    // The script adds its first argument as one line to a file in the child's home folder. Two
    // starts would leave two lines, so a test can count them as well as see the path.
    testing::write_file(m_home / "bin" / opener,
                        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/opened.txt\"\n");
    // A newly written file has no execute permission, and without it the child could not run the
    // script.
    fs::permissions(m_home / "bin" / opener, fs::perms::owner_all);
  }

  // The stand-in folder opener comes first on the child's PATH.
  std::vector<std::string> stand_in_path() const {
    return {"PATH=" + (m_home.path() / "bin").string() + ":/usr/bin:/bin"};
  }

  // The result is null when the child never came to listen, so each test asserts on it first. An
  // empty list passes no --token and lets the program make its own.
  std::unique_ptr<DevserverProcess> start(std::vector<std::string> args = {"--token",
                                                                           "test-token"}) {
    auto process = std::make_unique<DevserverProcess>(testing::devserver_program(), m_home.path(),
                                                      args, stand_in_path());
    if (!process->wait_listening()) {
      return nullptr;
    }
    return process;
  }

  static httplib::Client client(const DevserverProcess& process) {
    httplib::Client cli("127.0.0.1", process.port);
    cli.set_read_timeout(std::chrono::seconds(60));
    return cli;
  }

  static httplib::Result invoke(const DevserverProcess& process, const std::string& name,
                                const std::string& body = "") {
    return client(process).Post(("/invoke/" + name).c_str(), {{"X-Launcher-Token", process.token}},
                                body, "application/json");
  }

  // Where the host keeps its data with HOME and XDG_DATA_HOME set as
  // DevserverProcess sets them, by the running system's rule.
  fs::path data_root() const {
    // The rule receives the child's values as arguments, because the test process may itself have
    // another home folder.
    return os::data_root_rule(os::k_build_os,
                              {(m_home / "data").string(), m_home.path().string(), std::nullopt},
                              config::k_bundle_identifier)
        .value();
  }

  TempDir m_home;
};

TEST_F(DevserverTest, PrintsTheAddressWithARandomTokenByDefault) {
  auto server = start({});
  ASSERT_NE(server, nullptr);
  EXPECT_NE(server->port, 0);
  EXPECT_TRUE(std::regex_match(server->token, std::regex("[0-9a-f]{32}"))) << server->token;
  // Exactly one line: nothing more is printed while it serves.
  auto res = invoke(*server, "launcher_version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The call above gave the program something it might have reported. An empty text after a second
  // means that no further line came.
  EXPECT_EQ(server->read_line(std::chrono::seconds(1)), "");
}

TEST_F(DevserverTest, InvokeAnswersWithTheCommandsResult) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->token, "test-token");
  // An empty body counts as an empty object, and an argument that the command does not know is
  // ignored, so all three calls get the same answer.
  for (const char* body : {"", "{}", R"({"ignored":1})"}) {
    auto res = invoke(*server, "launcher_version", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << body;
    // The version is a JSON string, so the body has quotes around it.
    EXPECT_EQ(res->body, "\"" + std::string(config::k_version) + "\"") << body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(DevserverTest, RegisteredCommandRefusesABadArgument) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  // The limit is the text "3" and not a number, so the argument check must refuse it for a command
  // of the launcher's own table, as it does for the probe.
  auto res = invoke(*server, "recent_errors", R"({"limit":"3"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  auto text = parse_strict_json(res->body);
  ASSERT_OK(text);
  ASSERT_TRUE(text->is_string()) << res->body;
  EXPECT_NE(text->get<std::string>().find("limit"), std::string::npos) << res->body;
}

TEST_F(DevserverTest, UnknownNamesAreNotFound) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  // Names must match exactly. Capitals make another name, and the encoded space (%20) and slash
  // (%2F) are neither trimmed nor taken as the end of the name.
  for (const char* name : {"no_such_command", "Launcher_version", "LAUNCHER_VERSION",
                           "launcher_version%20", "launcher_version%2Fx"}) {
    auto res = invoke(*server, name);
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 404) << name;
    auto text = parse_strict_json(res->body);
    ASSERT_OK(text);
    EXPECT_TRUE(text->is_string()) << res->body;
  }
}

TEST_F(DevserverTest, WithoutTheTokenNothingRuns) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  auto cli = client(*server);
  // The header is absent, wrong, right but in capitals, or present and empty. The command opens a
  // folder, so a run that slipped through would leave a line in the opener's file.
  const httplib::Headers refused[] = {
      {},
      {{"X-Launcher-Token", "wrong-token"}},
      {{"X-Launcher-Token", "TEST-TOKEN"}},
      {{"X-Launcher-Token", ""}},
  };
  for (const auto& headers : refused) {
    auto res = cli.Post("/invoke/open_game_folder", headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), k_csp);
  }
  // The token in the query does not stand in for the header.
  auto res = cli.Post("/invoke/open_game_folder?token=test-token", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  // With the token the same call runs and starts the opener once: the refused
  // calls, made earlier, started nothing.
  res = invoke(*server, "open_game_folder");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, Json(data_root().string()).dump());
  const fs::path opened = m_home / "opened.txt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The opener is a process of its own and may still be starting when the answer arrives, so its
  // file is awaited.
  while (!fs::exists(opened) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The file can exist before its line is written, and a second opener would come later still. The
  // pause lets both happen, so that the exact comparison sees them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(testing::read_file(opened), data_root().string() + "\n");
}

TEST_F(DevserverTest, RefusesForeignHostsAndSendsNoCorsHeaders) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  const std::string port = std::to_string(server->port);
  // Only the loopback address or name together with this server's own port is accepted. The same
  // address without a port, or with the next port up, is refused.
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"evil.example:" + port, 403},
      {"evil.example", 403},
      {"127.0.0.1", 403},
      {"127.0.0.1:" + std::to_string(server->port + 1), 403},
  };
  auto cli = client(*server);
  for (const auto& c : cases) {
    for (const char* path : {"/", "/bridge.js"}) {
      // Typed: a bare brace list also fits the Params overloads of newer
      // cpp-httplib releases.
      auto res =
          cli.Get(path, httplib::Headers{{"Host", c.host}, {"Origin", "http://evil.example"}});
      ASSERT_TRUE(res) << c.host;
      EXPECT_EQ(res->status, c.status) << c.host << " " << path;
      for (const auto& [name, value] : res->headers) {
        EXPECT_FALSE(name.starts_with("Access-Control-")) << name << ": " << value;
      }
    }
    // The right token is sent with every Host, so the Host alone decides between 200 and 403.
    auto res =
        cli.Post("/invoke/launcher_version",
                 {{"Host", c.host}, {"X-Launcher-Token", server->token}}, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.host;
  }
}

TEST_F(DevserverTest, EventStreamNeedsTheTokenAndSpeaksEventStream) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  auto cli = client(*server);
  // The last path gives the right token and then another one. A repeated token is refused even
  // though one of the two would be accepted alone.
  for (const char* path : {"/events", "/events?token=wrong", "/events?token=test-token&token=x"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
  }
  // The callback fills these in, because a request that it cuts short returns an error and no
  // response to read them from.
  int status = 0;
  std::string content_type;
  // Stops reading as soon as the head arrived; the stream itself never ends.
  (void)cli.Get(
      "/events?token=test-token", httplib::Headers{},
      [&](const httplib::Response& head) {
        status = head.status;
        content_type = head.get_header_value("Content-Type");
        return false;
      },
      [](const char*, std::size_t) { return false; });
  EXPECT_EQ(status, 200);
  EXPECT_EQ(content_type, "text/event-stream");
}

TEST_F(DevserverTest, ServesThePageWithTheBridgeAndThePolicy) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  auto cli = client(*server);
  const fs::path source = testing::source_dir();

  // The expected bodies are read from the source tree, so an edit to the page needs no change
  // here.
  const std::string index = testing::read_file(source / "ui" / "index.html");
  for (const char* path : {"/", "/index.html"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), k_csp);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The bridge tag is the page's only change, and it comes before app.js.
    EXPECT_EQ(res->body, devserver::inject_bridge_script(index));
    const auto bridge_at = res->body.find("<script src=\"/bridge.js\"></script>");
    ASSERT_NE(bridge_at, std::string::npos);
    EXPECT_LT(bridge_at, res->body.find("app.js"));
  }

  auto bridge = cli.Get("/bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->status, 200);
  EXPECT_EQ(bridge->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(bridge->body, devserver::bridge_script());
  EXPECT_EQ(bridge->get_header_value("Content-Security-Policy"), k_csp);

  // Page files lie under "ui" and icons under "resources", yet both are served from the root of
  // the address. Bodies are compared in full, so a binary file such as the icon must arrive
  // unaltered.
  const struct {
    const char* path;
    fs::path file;
    const char* type;
  } files[] = {
      {"/app.js", source / "ui" / "app.js", "text/javascript; charset=utf-8"},
      {"/styles.css", source / "ui" / "styles.css", "text/css; charset=utf-8"},
      {"/icons/icon.png", source / "resources" / "icons" / "icon.png", "image/png"},
  };
  for (const auto& f : files) {
    auto res = cli.Get(f.path);
    ASSERT_TRUE(res) << f.path;
    EXPECT_EQ(res->status, 200) << f.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), f.type) << f.path;
    EXPECT_EQ(res->body, testing::read_file(f.file)) << f.path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), k_csp) << f.path;
  }

  // The paths are a missing file, one that climbs above the root, a folder, and a file under its
  // source folder's name, which is no part of the address. All get 404, and the policy header is
  // sent even then.
  for (const char* path : {"/missing.js", "/../CMakeLists.txt", "/icons/", "/ui/app.js"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), k_csp) << path;
  }
}

// SIGINT and SIGTERM end it in the orderly way: the exit handler runs and
// removes the running marker that the setup step wrote.
class DevserverSignalTest : public DevserverTest, public ::testing::WithParamInterface<int> {};

TEST_P(DevserverSignalTest, EndsInTheOrderlyWay) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  const fs::path marker = data_root() / "diagnostics" / "launcher-running.marker";
  // If the marker had never been written, its absence after the exit would prove nothing, so it is
  // checked first.
  ASSERT_TRUE(fs::exists(marker)) << "the setup step wrote no running marker";

  server->send_signal(GetParam());
  const std::optional<int> status = server->wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  // The exit status has a meaning only when the process ended by itself. A signal that was not
  // handled would end it without running the exit handler, and is reported with its number.
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << server->stderr_text();
  EXPECT_FALSE(fs::exists(marker));
}

// The names replace the default numbering of the cases, so a failure shows which signal it was.
INSTANTIATE_TEST_SUITE_P(StopSignals, DevserverSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return std::string(param_info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST_F(DevserverTest, KilledProcessLeavesTheMarker) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  const fs::path marker = data_root() / "diagnostics" / "launcher-running.marker";
  ASSERT_TRUE(fs::exists(marker)) << "the setup step wrote no running marker";
  // SIGKILL cannot be caught, so the exit handler gets no chance to run and the marker stays
  // behind. This is the counterpart of the orderly end, which removes it.
  server->send_signal(SIGKILL);
  const std::optional<int> status = server->wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(DevserverTest, RefusesABadCommandLineWithUsage) {
  // The process is made directly and not by start(), which waits for a listening address that
  // never comes here. 70000 is above 65535, the largest port.
  DevserverProcess process(testing::devserver_program(), m_home.path(), {"--port", "70000"},
                           stand_in_path());
  const std::optional<int> status = process.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  // Status 2 stands for a bad command line, while a start that fails later ends with 1.
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_NE(process.stderr_text().find("--port"), std::string::npos);
  EXPECT_NE(process.stderr_text().find("usage: quilmora-devserver"), std::string::npos);
  // The options are parsed before the launcher is built and its setup step runs, so a refused
  // command line leaves no data folder behind.
  EXPECT_FALSE(fs::exists(data_root()));
}

TEST_F(DevserverTest, RefusesAPortInUse) {
  // This process lives to the end of the test and keeps its port bound while the second one tries
  // to take it.
  auto first = start();
  ASSERT_NE(first, nullptr);
  DevserverProcess second(testing::devserver_program(), m_home.path(),
                          {"--port", std::to_string(first->port)}, stand_in_path());
  const std::optional<int> status = second.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  // main binds the port before the setup step, so the second process ends with status 1 without
  // having started the launcher in the same home folder.
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(second.stderr_text().find("cannot listen on 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace quilmora
