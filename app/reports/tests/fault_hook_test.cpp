/*
 * Lets an exception escape by three routes (a noexcept thread entry, run_guarded and a dispatched
 * command) and checks that each leaves exactly one internal-fault record. Each test builds its own
 * GameSetup, throws, waits for the thread, child process or answer to finish, and passes the
 * stored records to expect_one_internal_fault with the text the log excerpt must contain.
 */
#include "app/reports/fault_hook.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "app/commands/command_registry.hpp"
#include "app/reports/running_marker.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

void expect_one_internal_fault(const std::vector<ErrorRecord>& records, std::string_view mentions) {
  // On a wrong count this returns from the helper only, before records[0] is touched; the calling
  // test goes on.
  ASSERT_EQ(records.size(), 1U);
  const ErrorRecord& record = records[0];
  EXPECT_EQ(record.source, "launcher");
  EXPECT_EQ(record.severity, "critical");
  EXPECT_EQ(record.event_kind, k_internal_fault_kind);
  EXPECT_EQ(record.phase, "panic");
  EXPECT_EQ(record.version, "launcher");
  EXPECT_EQ(record.summary, "Внутренняя ошибка лаунчера");
  EXPECT_EQ(record.context_json, "");
  EXPECT_EQ(record.exit_code, std::nullopt);
  EXPECT_EQ(record.delivery_status, DeliveryStatus::Queued);
  EXPECT_NE(record.log_excerpt.find(mentions), std::string::npos) << record.log_excerpt;
}

void lose_footing() {
  throw std::runtime_error("worker lost its footing");
}

[[noreturn]] void fault_on_a_worker_thread() {
  // The exception leaves a noexcept thread entry: std::terminate.
  std::thread worker([]() noexcept { lose_footing(); });
  // join does not return here, since std::terminate ends the process; the abort below keeps the
  // [[noreturn]] promise.
  worker.join();
  std::abort();
}

TEST(FaultHookDeathTest, TerminateOnAWorkerIsRecordedThenTakesItsCourse) {
  // The fast style only forks, so the child writes under the data root this test made. The
  // threadsafe style would run the test again from its top in the child, with another GameSetup.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::GameSetup setup;
  std::filesystem::create_directories(setup.data_root());
  EXPECT_DEATH(
      {
        install_fault_hook(setup.data_root());
        fault_on_a_worker_thread();
      },
      "worker lost its footing");
  expect_one_internal_fault(setup.records(),
                            "exception of type 'std::runtime_error': worker lost its footing");
}

TEST(FaultHook, ExceptionEscapingAThreadEntryIsRecorded) {
  testing::GameSetup setup;
  // run_guarded keeps the exception inside the thread; if it got out of the entry, std::terminate
  // would end the whole test program.
  std::thread entry(
      [&setup] { run_guarded(setup.data_root(), [] { throw std::logic_error("watch broke"); }); });
  entry.join();
  expect_one_internal_fault(setup.records(), "exception of type 'std::logic_error': watch broke");
}

TEST(FaultHook, ExceptionEscapingACommandIsAnsweredAndRecorded) {
  testing::GameSetup setup;
  CommandRegistry registry;
  registry.add({"explode", CommandMode::Inline, {}, [](App&, const CommandCall&) -> CommandResult {
                  throw std::runtime_error("command blew up");
                }});
  CommandDispatcher dispatcher(registry, setup.app());
  // Runs before the command is dispatched so that the fault observer is in place when it throws.
  // The data root holds no old marker, so the fault stays the only record.
  ASSERT_OK(diagnostics_startup(setup.app(), dispatcher));
  dispatcher.open();
  std::promise<CommandResult> answered;
  ASSERT_EQ(dispatcher.dispatch(
                "explode", Json::object(),
                [&answered](CommandResult result) { answered.set_value(std::move(result)); }),
            CommandDispatcher::Dispatch::Accepted);
  const CommandResult result = answered.get_future().get();
  // The throw reaches the caller as a failed result that holds the exception's text.
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("command blew up"), std::string::npos) << result.error();
  expect_one_internal_fault(setup.records(), "command blew up");
}

}  // namespace
}  // namespace quilmora
