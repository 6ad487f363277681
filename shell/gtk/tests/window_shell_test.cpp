// The real window under Xvfb: the test page talks to test commands through
// WebKitGTK's script messages, receives events, and stays on its own origin.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/page/bridge_protocol.hpp"
#include "demo/server/loopback_server.hpp"
#include "shell/gtk/tests/window_harness.hpp"

namespace quilmora::testing {
namespace {

using namespace std::chrono_literals;

// Quotes of both kinds, a closing script tag, template syntax, an HTML
// comment and the two line separators that end a line in older parsers.
const std::string k_hostile_text =
    "</script><script>window.injected = 1;</script>\"'`${window.injected = 2}"
    "\\\xE2\x80\xA8\xE2\x80\xA9<!-- & --> \");window.injected = 3;(\"";

// The tests of this suite share one window and one page, so what one test leaves behind, such as a
// window size, a listener or a property set on `window`, is still there for the next. A test that
// changes something others depend on has to put it back.
class WindowShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_shell = new ShellUnderTest;
    // The error is kept rather than asserted here, so that SetUp can report it for each test that
    // then cannot run.
    s_start_error = s_shell->start();
  }
  static void TearDownTestSuite() {
    delete s_shell;
    s_shell = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so the bodies use `s_shell` without
  // checking that it started.
  void SetUp() override { ASSERT_EQ(s_start_error, "") << "the window could not be started"; }

  // `body` runs as the body of an async function: it may await, and what it returns becomes the
  // outcome's value. `text` is visible there under the same name, so awkward strings need no
  // quoting into the source.
  static PageOutcome run(const std::string& body, const std::string& text = {}) {
    return s_shell->run(body, text);
  }
  static std::string current_uri() {
    const char* uri = webkit_web_view_get_uri(s_shell->shell().web_view());
    // WebKit gives null while no address is set, and a std::string must not be built from null.
    return uri != nullptr ? uri : "";
  }

  static ShellUnderTest* s_shell;
  // Empty means that the window started.
  static std::string s_start_error;
};

ShellUnderTest* WindowShellTest::s_shell = nullptr;
std::string WindowShellTest::s_start_error;

TEST_F(WindowShellTest, WindowHasTheConfiguredTitleSizeAndLimits) {
  GtkWindow* window = s_shell->shell().window();
  EXPECT_STREQ(gtk_window_get_title(window), "Minecraft");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 1180);
  EXPECT_EQ(height, 760);

  // Asks for less than the smallest size the window allows; the window has to stay at 760 by 620
  // or more.
  gtk_window_resize(window, 300, 200);
  // A fixed wait, because there is no condition to wait for: the starting size of 1180 by 760
  // already meets both limits, so a check made at once would pass before the resize was handled.
  spin_for(300ms);
  gtk_window_get_size(window, &width, &height);
  EXPECT_GE(width, 760);
  EXPECT_GE(height, 620);

  gtk_window_resize(window, 1600, 1000);
  // The result is ignored on purpose, since the two checks below report the size that was actually
  // reached if the time runs out.
  spin_until(
      [&] {
        gtk_window_get_size(window, &width, &height);
        return width == 1600 && height == 1000;
      },
      2s);
  EXPECT_EQ(width, 1600);
  EXPECT_EQ(height, 1000);
  // Puts the starting size back for the tests that share this window.
  gtk_window_resize(window, 1180, 760);
}

TEST_F(WindowShellTest, BridgeExistsBeforeThePageScriptsAndInlineScriptIsBlocked) {
  // Comparing with `true` turns a property that was never set into `false`; a bare undefined would
  // not survive the conversion to JSON.
  const PageOutcome outcome =
      run("return {bridge: window.bridgeAtStart, inline: window.inlineScriptRan === true,"
          " keys: Object.keys(window.quilmora).sort()};");
  ASSERT_TRUE(outcome.value) << outcome.exception;
  EXPECT_EQ((*outcome.value)["bridge"], true);
  EXPECT_EQ((*outcome.value)["inline"], false);
  // Compared as a whole list, so a further function exposed on the bridge fails here as well as a
  // missing one.
  EXPECT_EQ((*outcome.value)["keys"], Json::array({"invoke", "listen"}));
  EXPECT_TRUE(page::is_app_origin(current_uri())) << current_uri();
}

TEST_F(WindowShellTest, CommandResolvesWithItsValueAndRejectsWithItsText) {
  // `settle` turns both endings of a promise into a plain object, {value} or {reason, type}. A
  // rejection therefore does not end the script, and the four calls can be compared in one run.
  const PageOutcome outcome = run(R"js(
    const settle = (promise) => promise.then(
      (value) => ({value}), (reason) => ({reason, type: typeof reason}));
    return {
      inline: await settle(window.quilmora.invoke("echo_text", {text})),
      worker: await settle(window.quilmora.invoke("echo_on_worker", {text: "x"})),
      failed: await settle(window.quilmora.invoke("always_fails", {})),
      noArgs: await settle(window.quilmora.invoke("always_fails")),
    };
  )js",
                                  "привет, мир");
  ASSERT_TRUE(outcome.value) << outcome.exception;
  const Json& got = *outcome.value;
  EXPECT_EQ(got["inline"], Json({{"value", "привет, мир"}}));
  EXPECT_EQ(got["worker"]["value"], Json({{"text", "x"}, {"count", 3}}));
  EXPECT_EQ(got["failed"], Json({{"reason", k_failure_text}, {"type", "string"}}));
  // Leaving out the arguments must act like passing {}: the command itself runs and fails with its
  // own text, instead of the call being refused earlier.
  EXPECT_EQ(got["noArgs"], Json({{"reason", k_failure_text}, {"type", "string"}}));
}

// Calls the bridge refuses, or the registry refuses before the command runs:
// each must reject with a text that names what was wrong.
struct RefusedCall {
  // Shown by SCOPED_TRACE, to tell which row of the table failed.
  const char* label;
  const char* call;   // JavaScript expression of the call
  const char* named;  // part of the rejection text
};

// Names are matched exactly, so another letter case counts as unknown. A bad argument is named by
// its key, while arguments that are not an object at all are named by the command. The last row
// uses 1n because a BigInt has no JSON form.
const RefusedCall k_refused_calls[] = {
    {"unknown name", R"(window.quilmora.invoke("no_such_command", {}))", "no_such_command"},
    {"name in other letter case", R"(window.quilmora.invoke("Echo_Text", {text: "a"}))",
     "Echo_Text"},
    {"missing argument", R"(window.quilmora.invoke("echo_text", {}))", "text"},
    {"argument of the wrong type", R"(window.quilmora.invoke("echo_text", {text: 5}))", "text"},
    {"arguments not an object", R"(window.quilmora.invoke("echo_text", ["a"]))", "echo_text"},
    {"arguments that cannot be sent", R"(window.quilmora.invoke("echo_text", {text: 1n}))",
     "BigInt"},
};

TEST_F(WindowShellTest, RefusedCallsRejectWithATextNamingTheFault) {
  for (const RefusedCall& refused : k_refused_calls) {
    SCOPED_TRACE(refused.label);
    // The call is pasted in as source text because it is an expression, not data. If it wrongly
    // resolves, the script returns {value: ...} instead of {reason, type}.
    const PageOutcome outcome =
        run(std::string("try { return {value: await ") + refused.call +
            "}; } catch (reason) { return {reason, type: typeof reason}; }");
    ASSERT_TRUE(outcome.value) << outcome.exception;
    const Json& got = *outcome.value;
    // Fatal, because the lines below read `type` and `reason`, which exist only after a rejection.
    ASSERT_FALSE(got.contains("value")) << got.dump();
    EXPECT_EQ(got["type"], "string");
    EXPECT_NE(got["reason"].get<std::string>().find(refused.named), std::string::npos)
        << got.dump();
  }
}

TEST_F(WindowShellTest, EventsFromOtherThreadsReachEveryListenerUntilItUnsubscribes) {
  // Each `nextEvent` promise is taken before the event is sent, otherwise the event could pass
  // before anyone waits for it.
  const PageOutcome outcome = run(R"js(
    const second = [];
    const unlisten = await window.quilmora.listen("test-event", (event) => second.push(event));
    const next = window.nextEvent();
    await window.quilmora.invoke("send_event", {event: "test-event", text: "первое"});
    const first = await next;
    unlisten();
    const after = window.nextEvent();
    await window.quilmora.invoke("send_event", {event: "test-event", text: "второе"});
    const last = await after;
    return {first, last, second};
  )js");
  ASSERT_TRUE(outcome.value) << outcome.exception;
  const Json& got = *outcome.value;
  EXPECT_EQ(got["first"], Json({{"event", "test-event"}, {"payload", {{"text", "первое"}}}}));
  EXPECT_EQ(got["last"]["payload"]["text"], "второе");
  // The second event did reach the page, since `last` holds it, so its absence from `second` comes
  // from `unlisten` and not from a late delivery.
  EXPECT_EQ(got["second"], Json::array({got["first"]}));
}

TEST_F(WindowShellTest, EventsBeforeTheListenerAreDroppedWithoutHarm) {
  // Straight from this thread, with nobody listening to the name.
  s_shell->platform().emit_event("nobody-listens", Json{{"a", 1}});
  const PageOutcome outcome = run(R"js(
    const next = window.nextEvent();
    await window.quilmora.invoke("send_event", {event: "test-event", text: "after"});
    return (await next).payload.text;
  )js");
  ASSERT_TRUE(outcome.value) << outcome.exception;
  EXPECT_EQ(*outcome.value, "after");
}

TEST_F(WindowShellTest, HostileTextStaysDataInResultsAndEvents) {
  // The hostile text travels as an argument, a result, an event payload and an event name, so each
  // way into the page is tried with it.
  const PageOutcome outcome = run(R"js(
    const result = await window.quilmora.invoke("echo_text", {text});
    const seen = [];
    await window.quilmora.listen(text, (event) => seen.push(event));
    const payload = window.nextEvent();
    await window.quilmora.invoke("send_event", {event: "test-event", text});
    await window.quilmora.invoke("send_event", {event: text, text});
    const event = await payload;
    // Events arrive in order, so one more round trip lets the second land.
    const flushed = window.nextEvent();
    await window.quilmora.invoke("send_event", {event: "test-event", text: "flush"});
    await flushed;
    return {result, event: event.payload.text, named: seen, injected: window.injected ?? null};
  )js",
                                  k_hostile_text);
  ASSERT_TRUE(outcome.value) << outcome.exception;
  const Json& got = *outcome.value;
  EXPECT_EQ(got["result"], k_hostile_text);
  EXPECT_EQ(got["event"], k_hostile_text);
  EXPECT_EQ(got["named"],
            Json::array({{{"event", k_hostile_text}, {"payload", {{"text", k_hostile_text}}}}}));
  EXPECT_TRUE(got["injected"].is_null()) << got.dump();
}

// Ways the page could reach another origin. Each must fail without one
// request reaching the server.
struct ForeignReach {
  const char* label;
  const char* script;  // runs with `url` bound to the foreign address
};

// The scripts that can wait for an ending accept either one: the image resolves on load and on
// error alike, and fetch swallows its rejection. Whether the server was reached is judged by its
// request count, not by the script.
const ForeignReach k_foreign_reaches[] = {
    {"navigation by location", "window.location.href = url;"},
    {"navigation by a link", R"(
      const link = document.createElement("a");
      link.href = url;
      document.body.appendChild(link);
      link.click();)"},
    {"new window", "window.open(url);"},
    {"link to a new window", R"(
      const link = document.createElement("a");
      link.href = url;
      link.target = "_blank";
      document.body.appendChild(link);
      link.click();)"},
    {"image", R"(
      await new Promise((resolve) => {
        const image = new Image();
        image.onload = image.onerror = resolve;
        image.src = url + "pixel.png";
      });)"},
    {"fetch", "await fetch(url).catch(() => null);"},
    {"frame", R"(
      const frame = document.createElement("iframe");
      frame.src = url;
      document.body.appendChild(frame);)"},
};

TEST_F(WindowShellTest, OtherOriginsAreNeverReached) {
  LoopbackServer server;
  // The pattern matches every path, so "/" and "/pixel.png" would both get a proper answer, and a
  // failed load cannot be blamed on a missing page.
  server.http().Get(".*", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<p>foreign</p>", "text/html");
  });
  server.start();
  // The window is shared, so the count is compared with its value before the loop and not with a
  // fixed number.
  const int loads_before = s_shell->loads();
  for (const ForeignReach& reach : k_foreign_reaches) {
    SCOPED_TRACE(reach.label);
    // The pause of 300 ms lets a navigation or request that was started get under way before the
    // page reports its address.
    const PageOutcome outcome = run(std::string("const url = text;\n") + reach.script +
                                        "\nawait new Promise((r) => setTimeout(r, 300));"
                                        "\nreturn window.location.href;",
                                    server.url("/"));
    ASSERT_TRUE(outcome.value) << outcome.exception;
    EXPECT_TRUE(page::is_app_origin(outcome.value->get<std::string>())) << *outcome.value;
    // The page's own address was checked above; this is the address as the web view sees it from
    // outside.
    EXPECT_TRUE(page::is_app_origin(current_uri())) << current_uri();
  }
  // Gives late requests time to arrive, since a count read too early would be zero for the wrong
  // reason.
  spin_for(200ms);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(s_shell->loads(), loads_before);
}

TEST_F(WindowShellTest, RestartRequestsFromAnyThreadReachTheUiThread) {
  const auto ui_thread = std::this_thread::get_id();
  // A default thread id stands for no thread, so it marks that the handler has not run yet.
  std::thread::id ran_on;
  s_shell->platform().set_restart_handler([&] { ran_on = std::this_thread::get_id(); });
  // The thread has ended before this one starts spinning. A handler run directly on the requesting
  // thread would leave that thread's id in `ran_on` and fail the comparison below.
  std::thread([] { s_shell->platform().request_restart(); }).join();
  EXPECT_TRUE(spin_until([&] { return ran_on != std::thread::id(); }, 5s));
  EXPECT_EQ(ran_on, ui_thread);
  // The handler refers to the local `ran_on`, while the platform lives on with the shared shell,
  // so it must be removed before this test returns.
  s_shell->platform().set_restart_handler({});
}

TEST_F(WindowShellTest, DataUrlImagesAreRefusedByThePolicy) {
  // The skin previews never load data: URLs; the strict policy stays whole.
  const PageOutcome outcome = run(R"js(
    return await new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve(image.width);
      image.onerror = () => resolve("blocked");
      image.src = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGPgEpH7DwABpAE8k4sOtwAAAABJRU5ErkJggg==";
    });
  )js");
  ASSERT_TRUE(outcome.value) << outcome.exception;
  EXPECT_EQ(*outcome.value, "blocked");
}

// Needs a shell of its own, because the shared one already answers calls.
TEST(WindowBeforeSetupTest, CallsWaitUntilTheDispatcherOpens) {
  ShellUnderTest shell;
  ASSERT_EQ(shell.start(false), "");
  // The call is not awaited, as it cannot settle yet and the script would hang. Its state is kept
  // on `window`, where the second script finds it.
  const PageOutcome early = shell.run(R"js(
    window.early = {settled: false};
    window.quilmora.invoke("echo_text", {text: "early"}).then(
      (value) => { window.early = {settled: true, value}; },
      (reason) => { window.early = {settled: true, reason}; });
    await new Promise((resolve) => setTimeout(resolve, 300));
    return window.early;
  )js");
  ASSERT_TRUE(early.value) << early.exception;
  EXPECT_EQ(*early.value, Json({{"settled", false}}));

  shell.dispatcher().open();
  const PageOutcome later = shell.run(R"js(
    while (!window.early.settled) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    return window.early;
  )js");
  ASSERT_TRUE(later.value) << later.exception;
  // The call made before the opening was held and then answered, neither dropped nor refused.
  EXPECT_EQ(*later.value, Json({{"settled", true}, {"value", "early"}}));
}

// The web processes this test process started, by their name in /proc.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  std::error_code error;
  // The error_code forms do not throw; a failure to open or advance the directory ends the loop
  // with what was found so far.
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Only entries made of digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(it->path() / "stat");
    std::string line;
    // A process can end between the listing and this read, so one that cannot be read is skipped.
    if (!std::getline(stat, line)) {
      continue;
    }
    // The line looks like "4242 (WebKitWebProces) S 4200 ...". The name may itself hold spaces and
    // brackets, so it runs from the first opening bracket to the last closing one.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      continue;
    }
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // The kernel cuts the name to 15 characters, "WebKitWebProces", so a shorter beginning is
    // compared. The parent check leaves out web processes of other programs.
    if (parent == getpid() &&
        line.substr(open + 1, close - open - 1).starts_with("WebKitWebProc")) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// A crash of the web engine takes the page's process down, and the page with
// it: the window loads the page again, and its calls work as before.
TEST(WindowAfterAWebProcessCrashTest, ThePageIsLoadedAgainAndCallsWork) {
  ShellUnderTest shell;
  ASSERT_EQ(shell.start(), "");
  const PageOutcome before = shell.run("window.fromBefore = true; return true;");
  ASSERT_TRUE(before.value) << before.exception;

  const std::vector<pid_t> processes = web_processes();
  ASSERT_FALSE(processes.empty()) << "no web process found";
  for (const pid_t process : processes) {
    // SIGKILL cannot be caught, so the process gets no chance to tidy up, much as in a crash.
    ASSERT_EQ(kill(process, SIGKILL), 0);
  }
  // The first load came from the start, the second is the reload after the kill.
  ASSERT_TRUE(spin_until([&] { return shell.loads() == 2; }, 30s))
      << "the page was not loaded again";
  const PageOutcome after = shell.run(R"js(
    return {fromBefore: window.fromBefore === true,
            answer: await window.quilmora.invoke("echo_text", {text})};
  )js",
                                      "снова");
  ASSERT_TRUE(after.value) << after.exception;
  // A false `fromBefore` shows that this is a new page and not the old one still running.
  EXPECT_EQ(*after.value, Json({{"fromBefore", false}, {"answer", "снова"}}));
}

// Calls still running in the launcher when the web process dies answer into
// nothing: the launcher goes on, and the page loaded again gets its own
// answers only, while those calls are still running and after they end.
TEST(WindowAfterAWebProcessCrashTest, CallsRunningAtTheCrashAnswerIntoNothing) {
  ShellUnderTest shell;
  ASSERT_EQ(shell.start(), "");
  // Made before the gate is closed and, being declared after the shell, destroyed before it, on an
  // early return from a failed ASSERT too.
  const GateOpener opener;
  call_gate().close();
  // The promises are stored and not awaited, so the script returns while the three calls are still
  // held.
  const PageOutcome held = shell.run(R"js(
    window.held = [0, 1, 2].map((i) => window.quilmora.invoke("held_echo", {text: "old " + i}));
    return true;
  )js");
  ASSERT_TRUE(held.value) << held.exception;
  // All three calls must be inside the launcher before the kill, or there would be no running
  // calls for the crash to orphan.
  ASSERT_TRUE(spin_until([] { return call_gate().waiting() == 3; }));

  for (const pid_t process : web_processes()) {
    ASSERT_EQ(kill(process, SIGKILL), 0);
  }
  ASSERT_TRUE(spin_until([&] { return shell.loads() == 2; }, 30s))
      << "the page was not loaded again";
  // The new page adds a held call of its own, the fourth, and an ordinary call must still be
  // answered while all four wait.
  const PageOutcome during = shell.run(R"js(
    window.mine = window.quilmora.invoke("held_echo", {text: "new"});
    return await window.quilmora.invoke("echo_text", {text});
  )js",
                                       "пока старые ждут");
  ASSERT_TRUE(during.value) << during.exception;
  EXPECT_EQ(*during.value, "пока старые ждут");
  ASSERT_TRUE(spin_until([] { return call_gate().waiting() == 4; }));

  call_gate().open();
  const PageOutcome after = shell.run(R"js(
    return {mine: await window.mine,
            worker: await window.quilmora.invoke("echo_on_worker", {text}),
            held: typeof window.held};
  )js",
                                      "после");
  ASSERT_TRUE(after.value) << after.exception;
  // An old answer handed to the new page's call would show here as "old 0", "old 1" or "old 2"
  // instead of "new".
  EXPECT_EQ(*after.value, Json({{"mine", "new"},
                                {"worker", {{"text", "после"}, {"count", 3}}},
                                {"held", "undefined"}}));
  // The old answers have all been handed to WebKit by now; the window still
  // answers, from the same page.
  spin_for(500ms);
  const PageOutcome last =
      shell.run(R"js(return await window.quilmora.invoke("echo_text", {text});)js", "конец");
  ASSERT_TRUE(last.value) << last.exception;
  EXPECT_EQ(*last.value, "конец");
  // Still two, so the late answers did not bring the page down and cause another reload.
  EXPECT_EQ(shell.loads(), 2);
}

}  // namespace
}  // namespace quilmora::testing
