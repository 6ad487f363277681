/*
 * Exercises argument checking, name lookup and the dispatcher's promises: one answer per accepted
 * call, serial order for inline calls, nothing run before opening, and silence only when a command
 * asks for it and succeeds. Each dispatcher test builds a registry first, then a dispatcher that
 * refers to it, opens the dispatcher and collects replies through a shared, mutex-guarded
 * collector. Replies arrive on the dispatcher's threads, so tests wait for a number of answers
 * before they look at results. Where the point is that nothing happens, the test waits out a short
 * time limit instead.
 */
#include "app/commands/command_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/fake_platform.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

using namespace std::chrono_literals;

// Collects answers and lets a test wait for them.
class Answers {
 public:
  // The reply holds a pointer to this collector, so the collector must still exist when the reply
  // runs. Each run appends an entry and the label is copied, not moved, so a reply called twice
  // shows up as two entries.
  CommandReply reply_for(std::string label) {
    return [this, label = std::move(label)](CommandResult result) {
      std::lock_guard lock(m_mutex);
      m_answers.emplace_back(label, std::move(result));
      m_changed.notify_all();
    };
  }
  // Counts all answers since construction, not those since the last wait: after a wait for 1, a
  // wait for 2 asks for one more. Answers that came before the call count too, because the
  // predicate is checked before sleeping. Returns false when the limit passes first.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_answers.size() >= count; });
  }
  // Returns a copy taken under the lock and leaves the stored answers in place, so later waits
  // still count them.
  std::vector<std::pair<std::string, CommandResult>> take() {
    std::lock_guard lock(m_mutex);
    return m_answers;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<std::string, CommandResult>> m_answers;
};

// The members are built in declaration order: the platform takes its paths from the temporary
// folder and the app takes the platform, so they must stay in this order.
class RegistryTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakePlatform platform{dir / "data", dir / "resources"};
  App app{platform, UpdaterSettings{}};
};

// One small command for each outcome the tests need: echoed arguments, a returned error, and an
// exception in both an inline and a blocking command. The handlers capture nothing, so the
// registry can be returned by value and used by any test.
CommandRegistry test_registry() {
  CommandRegistry registry;
  registry.add({"login_drasl",
                CommandMode::Inline,
                {{"username", ArgType::String}, {"password", ArgType::String}},
                [](App&, const CommandCall& call) -> CommandResult {
                  return OrderedJson(call.string("username") + "/" + call.string("password"));
                }});
  registry.add({"recent_errors",
                CommandMode::Inline,
                {{"limit", ArgType::UnsignedInt32}},
                [](App&, const CommandCall& call) -> CommandResult {
                  return OrderedJson(call.u32("limit"));
                }});
  registry.add({"record_launcher_error",
                CommandMode::Inline,
                {{"phase", ArgType::String}, {"severity", ArgType::OptionalString}},
                [](App&, const CommandCall& call) -> CommandResult {
                  // Absent and null both come back as no value, so either gives "error".
                  return OrderedJson(call.optional_string("severity").value_or("error"));
                }});
  registry.add({"throws", CommandMode::Inline, {}, [](App&, const CommandCall&) -> CommandResult {
                  throw std::runtime_error("boom");
                }});
  registry.add(
      {"blocking_throws", CommandMode::Blocking, {}, [](App&, const CommandCall&) -> CommandResult {
         throw std::logic_error("job died");
       }});
  registry.add(
      {"worker_ok", CommandMode::Worker, {}, [](App&, const CommandCall&) -> CommandResult {
         return OrderedJson(1);
       }});
  registry.add(
      {"blocking_ok", CommandMode::Blocking, {}, [](App&, const CommandCall&) -> CommandResult {
         return OrderedJson("done");
       }});
  registry.add({"fails", CommandMode::Inline, {}, [](App&, const CommandCall&) -> CommandResult {
                  // A returned error is an ordinary answer, not a fault; the non-ASCII text also
                  // shows that it reaches the reply unchanged.
                  return fail(std::string("Ошибка"));
                }});
  return registry;
}

TEST(CheckArguments, NamesTheCommandAndTheKey) {
  const CommandRegistry registry = test_registry();
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: accepted
  };
  // The integer cases sit on the edges of the range: 0 and 4294967295 pass, while -1 and
  // 4294967296 are refused. Empty strings pass because a required string must be present, not
  // filled. A value that is not an object gets a text without a key, since no key was reached.
  const Case cases[] = {
      {"login_drasl", R"({"username":"steve"})",
       "invalid args `password` for command `login_drasl`: missing required key"},
      {"login_drasl", R"({"username":"steve","password":5})",
       "invalid args `password` for command `login_drasl`: expected a string"},
      {"login_drasl", R"({"password":"x"})",
       "invalid args `username` for command `login_drasl`: missing required key"},
      {"login_drasl", R"({"username":"","password":""})", nullptr},
      {"recent_errors", R"({"limit":-1})",
       "invalid args `limit` for command `recent_errors`: expected an unsigned 32-bit integer"},
      {"recent_errors", R"({"limit":4294967296})",
       "invalid args `limit` for command `recent_errors`: expected an unsigned 32-bit integer"},
      {"recent_errors", R"({"limit":"3"})",
       "invalid args `limit` for command `recent_errors`: expected an unsigned 32-bit integer"},
      {"recent_errors", R"({"limit":3.5})",
       "invalid args `limit` for command `recent_errors`: expected an unsigned 32-bit integer"},
      {"recent_errors", R"({})",
       "invalid args `limit` for command `recent_errors`: missing required key"},
      {"recent_errors", R"({"limit":4294967295})", nullptr},
      {"recent_errors", R"({"limit":0})", nullptr},
      {"record_launcher_error", R"({"phase":"x"})", nullptr},
      {"record_launcher_error", R"({"phase":"x","severity":null})", nullptr},
      {"record_launcher_error", R"({"phase":"x","severity":3})",
       "invalid args `severity` for command `record_launcher_error`: expected a string or null"},
      {"login_drasl", R"([1])",
       "invalid args for command `login_drasl`: expected an object of arguments"},
  };
  for (const Case& c : cases) {
    // The lookup result is dereferenced unchecked, so each command named in the table must exist
    // in the test registry.
    const auto checked = check_arguments(*registry.find(c.command), Json::parse(c.args));
    if (c.error == nullptr) {
      EXPECT_OK(checked) << c.command << " " << c.args;
    } else {
      EXPECT_ERROR_TEXT(checked, c.error) << c.args;
    }
  }
}

TEST(CommandRegistry, MatchesNamesExactly) {
  const CommandRegistry registry = test_registry();
  EXPECT_NE(registry.find("login_drasl"), nullptr);
  // Different case, a trailing space, a bare prefix and the empty name must all miss.
  for (const char* name : {"Login_drasl", "LOGIN_DRASL", "login_drasl ", "login", ""}) {
    EXPECT_EQ(registry.find(name), nullptr) << name;
  }
}

TEST_F(RegistryTest, EveryCallIsAnsweredExactlyOnce) {
  const CommandRegistry registry = test_registry();
  CommandDispatcher dispatcher(registry, app);
  // Atomic because the observer may run on a dispatcher thread while the test thread owns the
  // counter.
  std::atomic<int> fault_reports{0};
  dispatcher.set_fault_observer([&](const std::string&) { ++fault_reports; });
  dispatcher.open();
  Answers answers;
  const std::pair<const char*, const char*> calls[] = {
      {"throws", "{}"},      {"blocking_throws", "{}"}, {"worker_ok", "{}"},
      {"blocking_ok", "{}"}, {"fails", "{}"},           {"login_drasl", R"({"username":"a"})"},
  };
  for (const auto& [name, args] : calls) {
    // The login call lacks its password and is still Accepted: only an unknown name is refused
    // here, and a bad argument is reported through the reply.
    ASSERT_EQ(dispatcher.dispatch(name, Json::parse(args), answers.reply_for(name)),
              CommandDispatcher::Dispatch::Accepted);
  }
  ASSERT_TRUE(answers.wait_for(std::size(calls)));
  std::this_thread::sleep_for(50ms);  // a second answer would arrive now
  auto results = answers.take();
  // Must come before the map is filled, since the map would merge two answers with the same name
  // and hide a duplicate.
  ASSERT_EQ(results.size(), std::size(calls));
  std::map<std::string, std::string> by_name;
  for (auto& [name, result] : results) {
    // Successful values are compared as JSON text, so a string keeps its quotes: done becomes
    // "done" with them.
    by_name[name] = result ? result->dump() : "error: " + result.error();
  }
  EXPECT_EQ(by_name["throws"], "error: command `throws` failed: internal error: boom");
  EXPECT_EQ(by_name["blocking_throws"],
            "error: command `blocking_throws` ended abnormally: job died");
  EXPECT_EQ(by_name["worker_ok"], "1");
  EXPECT_EQ(by_name["blocking_ok"], "\"done\"");
  EXPECT_EQ(by_name["fails"], "error: Ошибка");
  EXPECT_EQ(by_name["login_drasl"],
            "error: invalid args `password` for command `login_drasl`: missing required key");
  // Only the two throwing commands count; the returned error and the missing argument do not reach
  // the observer.
  EXPECT_EQ(fault_reports.load(), 2);
}

TEST_F(RegistryTest, UnknownNamesAreNotHandled) {
  const CommandRegistry registry = test_registry();
  CommandDispatcher dispatcher(registry, app);
  dispatcher.open();
  bool answered = false;
  EXPECT_EQ(
      dispatcher.dispatch("Login_drasl", Json::object(), [&](CommandResult) { answered = true; }),
      CommandDispatcher::Dispatch::UnknownCommand);
  EXPECT_FALSE(answered);
}

TEST_F(RegistryTest, InlineCallsRunOneAtATimeInArrivalOrder) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  CommandRegistry registry;
  registry.add({"step",
                CommandMode::Inline,
                {{"n", ArgType::UnsignedInt32}},
                [&](App&, const CommandCall& call) -> CommandResult {
                  // fetch_add gives the value before the increment, so anything but 0 means
                  // another step is still inside the handler.
                  if (running.fetch_add(1) != 0) {
                    ++overlap;
                  }
                  // Keeps each step inside the handler long enough for an overlap to be noticed.
                  std::this_thread::sleep_for(1ms);
                  {
                    std::lock_guard lock(mutex);
                    order.push_back(static_cast<int>(call.u32("n")));
                  }
                  running.fetch_sub(1);
                  return OrderedJson(nullptr);
                }});
  CommandDispatcher dispatcher(registry, app);
  dispatcher.open();
  Answers answers;
  for (int i = 0; i < 40; ++i) {
    (void)dispatcher.dispatch("step", Json{{"n", i}}, answers.reply_for("step"));
  }
  ASSERT_TRUE(answers.wait_for(40));
  std::vector<int> expected(40);
  std::iota(expected.begin(), expected.end(), 0);
  // Read without the mutex: all 40 answers are in, so no handler is still writing.
  EXPECT_EQ(order, expected);
  EXPECT_EQ(overlap.load(), 0);
}

TEST_F(RegistryTest, NoCallIsAnsweredBeforeTheDispatcherOpens) {
  std::atomic<bool> setup_done{false};
  std::atomic<bool> ran_before_setup{false};
  CommandRegistry registry;
  for (CommandMode mode : {CommandMode::Inline, CommandMode::Worker, CommandMode::Blocking}) {
    // The name carries the mode's numeric value, which makes the three distinct: probe0, probe2
    // and probe3.
    registry.add({"probe" + std::to_string(static_cast<int>(mode)),
                  mode,
                  {},
                  [&](App&, const CommandCall&) -> CommandResult {
                    if (!setup_done) {
                      ran_before_setup = true;
                    }
                    return OrderedJson(true);
                  }});
  }
  CommandDispatcher dispatcher(registry, app);
  Answers answers;
  for (const CommandSpec& spec : registry.commands()) {
    (void)dispatcher.dispatch(spec.name, Json::object(), answers.reply_for(spec.name));
  }
  // Expected to time out: with the dispatcher closed, all three calls must stay waiting.
  EXPECT_FALSE(answers.wait_for(1, 100ms));
  // Set before opening, so that a handler seeing it false can only have run too early.
  setup_done = true;
  dispatcher.open();
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_FALSE(ran_before_setup);
}

TEST_F(RegistryTest, LeftUnansweredOnlyOnSuccess) {
  CommandRegistry registry;
  registry.add(
      {"restart_ok", CommandMode::Worker, {}, [](App&, const CommandCall& call) -> CommandResult {
         call.leave_unanswered();
         return OrderedJson(nullptr);
       }});
  registry.add({"restart_fails",
                CommandMode::Worker,
                {},
                [](App&, const CommandCall& call) -> CommandResult {
                  // The request for silence is made here as well, but the command then fails, so
                  // its error must still be delivered.
                  call.leave_unanswered();
                  return fail(std::string("no update"));
                }});
  CommandDispatcher dispatcher(registry, app);
  dispatcher.open();
  Answers answers;
  (void)dispatcher.dispatch("restart_ok", Json::object(), answers.reply_for("ok"));
  (void)dispatcher.dispatch("restart_fails", Json::object(), answers.reply_for("fails"));
  ASSERT_TRUE(answers.wait_for(1));
  // The count includes the answer already received, so this waits for a second one, which would
  // have to come from the successful restart.
  EXPECT_FALSE(answers.wait_for(2, 200ms));
  auto results = answers.take();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0].first, "fails");
  EXPECT_ERROR_TEXT(results[0].second, "no update");
}

}  // namespace
}  // namespace quilmora
