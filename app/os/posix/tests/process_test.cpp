/*
 * Checks how child processes are started and how their end is reported. The parameterised tests go
 * through one fixture, which runs a shell script by the spawn method under test, waits for it, and
 * leaves its output in a log in the fixture's temporary folder. Each run truncates that log, so
 * output() shows the latest run only. The detached start hands its test no process to wait for, so
 * that test polls for a file the child writes.
 */
#include "app/os/posix/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "app/os/os_services.hpp"
#include "app/os/posix/spawn_detached.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora::os {
namespace {

using testing::read_file;
using testing::TempDir;

// An open descriptor without close-on-exec, numbered 100 or more.
int inheritable_descriptor() {
  const int low = open("/dev/null", O_RDONLY);
  // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec clear on the copy,
  // which is what makes it inheritable.
  const int high = fcntl(low, F_DUPFD, 100);
  close(low);
  return high;
}

class SpawnProcess : public ::testing::TestWithParam<SpawnMethod> {
 protected:
  // Runs `/bin/sh -c script` in `cwd` with both outputs on one open file
  // (two descriptors, as the launch does) and returns how it ended.
  // `input`: standard input's descriptor, -1 for the default.
  Result<ProcessEnd, std::string> run(const std::string& script, std::optional<std::string> cwd,
                                      int input = -1) {
    const int log =
        open((m_dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The duplicate shares the log's file offset, so output and errors follow each other instead
    // of overwriting; a second open would start at offset 0 again. The minimum of 3 keeps it clear
    // of the standard streams.
    const int errors = fcntl(log, F_DUPFD_CLOEXEC, 3);
    SpawnRequest request{"/bin/sh", {"-c", script}, std::move(cwd), log, errors, input};
    auto pid = spawn_process(request, GetParam());
    // Closed before the result is looked at, so a failed spawn releases both descriptors too.
    close(log);
    close(errors);
    if (!pid) {
      return fail(pid.error());
    }
    return wait_for_process(*pid);
  }
  std::string output() const { return read_file(m_dir / "out.log"); }

  TempDir m_dir;
};

TEST_P(SpawnProcess, SharesOneFileForOutputAndErrorsWithStdinEmpty) {
  auto end =
      run("echo one; echo two >&2; echo three; if read line; then echo got; else echo eof; fi",
          std::nullopt);
  ASSERT_OK(end);
  EXPECT_FALSE(end->signaled);
  EXPECT_EQ(end->exit_code, 0);
  EXPECT_EQ(output(), "one\ntwo\nthree\neof\n");
}

TEST_P(SpawnProcess, ReadsTheStandardInputItIsGiven) {
  int input[2];
  ASSERT_EQ(os::open_cloexec_pipe(input), 0);
  const std::string typed = "typed secret\n";
  ASSERT_EQ(write(input[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // With the write end closed, the script's second read meets end of file; left open here, it
  // would wait for more input. The few bytes written fit in the pipe's buffer, so no reader is
  // needed yet.
  close(input[1]);
  auto end = run("read line; echo \"got $line\"; if read more; then echo more; else echo eof; fi",
                 std::nullopt, input[0]);
  close(input[0]);
  ASSERT_OK(end);
  EXPECT_EQ(output(), "got typed secret\neof\n");
}

TEST_P(SpawnProcess, RunsInTheWorkingFolder) {
  TempDir work;
  ASSERT_OK(run("pwd", work.path().string()));
  // The temporary folder may be reached through a symbolic link, so the expected path is resolved
  // first.
  EXPECT_EQ(output(), std::filesystem::canonical(work.path()).string() + "\n");
}

TEST_P(SpawnProcess, TellsExitCodesFromSignals) {
  auto exited = run("exit 7", std::nullopt);
  ASSERT_OK(exited);
  EXPECT_FALSE(exited->signaled);
  EXPECT_EQ(exited->exit_code, 7);

  // The shell signals itself. The sleep matters only if the signal did not end it: the shell would
  // then exit normally and the signaled check would fail.
  auto killed = run("kill -TERM $$; sleep 5", std::nullopt);
  ASSERT_OK(killed);
  EXPECT_TRUE(killed->signaled);
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST_P(SpawnProcess, FailsWithTheSystemTextWhenNothingCanRun) {
  TempDir dir;
  SpawnRequest missing_program{(dir / "no-java").string(), {}, std::nullopt, -1, -1};
  EXPECT_ERROR_TEXT(spawn_process(missing_program, GetParam()), "No such file or directory");

  // The program is one that exists, so the error text has to come from the absent working folder.
  SpawnRequest missing_folder{"/bin/true", {}, (dir / "absent").string(), -1, -1};
  EXPECT_ERROR_TEXT(spawn_process(missing_folder, GetParam()), "No such file or directory");

  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  SpawnRequest not_executable{(dir / "not-executable").string(), {}, std::nullopt, -1, -1};
  EXPECT_ERROR_TEXT(spawn_process(not_executable, GetParam()), "Permission denied");
}

TEST_P(SpawnProcess, PassesOnlyTheStandardStreams) {
  // A descriptor the launcher left inheritable, as a library might; high, so
  // that no descriptor of the shell's own can take its number.
  const int leaked = inheritable_descriptor();
  ASSERT_GE(leaked, 100);
  auto end = run("for fd in 0 1 2 " + std::to_string(leaked) +
                     "; do if [ -e /dev/fd/$fd ]; then echo $fd open; else echo $fd closed; "
                     "fi; done",
                 std::nullopt);
  close(leaked);
  ASSERT_OK(end);
  EXPECT_EQ(output(), "0 open\n1 open\n2 open\n" + std::to_string(leaked) + " closed\n");
}

// Runs each TEST_P above once per method, holding both to the same behaviour.
INSTANTIATE_TEST_SUITE_P(Methods, SpawnProcess,
                         ::testing::Values(SpawnMethod::Spawn, SpawnMethod::ForkExec));

TEST(StartDetachedProcess, RunsWithOnlyNullStandardStreams) {
  TempDir dir;
  const int leaked = inheritable_descriptor();
  ASSERT_GE(leaked, 100);
  const std::filesystem::path report = dir / "fds";
  // The list is written under a .part name and then renamed, so once the report exists it is
  // complete.
  ASSERT_OK(start_detached_process({"/bin/sh", "-c",
                                    "ls /dev/fd | sort -n | tr '\\n' ' ' > '" + report.string() +
                                        ".part'; mv '" + report.string() + ".part' '" +
                                        report.string() + "'"}));
  close(leaked);
  // Waits at most 500 times 10 ms, about five seconds, before the checks run regardless.
  for (int i = 0; i < 500 && !std::filesystem::exists(report); ++i) {
    usleep(10000);
  }
  // The three streams, and the folder ls itself has open.
  const std::string listed = read_file(report);
  // The spaces on both sides match whole numbers only: 100 is not found inside 1100.
  EXPECT_EQ(listed.find(" " + std::to_string(leaked) + " "), std::string::npos) << listed;
  EXPECT_TRUE(listed.starts_with("0 1 2 ")) << listed;
}

TEST(WaitForProcess, RefusesAPidThatIsNoChild) {
  EXPECT_ERROR_TEXT(wait_for_process(1), "No child processes");
}

}  // namespace
}  // namespace quilmora::os
