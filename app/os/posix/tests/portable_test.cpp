// The OS services of app/os and the portable ways they fall back to, each
// run here, so the fallbacks that macOS relies on are tested on Linux too.

#include "app/os/posix/portable.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/os/os_services.hpp"
#include "app/os/platform.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/run_in_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora::os {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Runs `body` in a forked child, so what it changes in the process (its
// descriptors, its mount namespace) stays there. Returns its exit status, or
// -1 when it did not exit normally.
using testing::run_in_child;

bool close_on_exec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(CloseOnExecFrom, MarksEveryDescriptorFromTheLowestUpAndNoneBelow) {
  const struct {
    const char* name;
    void (*mark)(int) noexcept;
  } ways[] = {{"the system's way", &set_close_on_exec_from},
              {"the portable loop", &set_close_on_exec_by_loop}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const int status = run_in_child([&] {
      const int below = open("/dev/null", O_RDONLY);
      const int lowest = below + 1;
      const int first = fcntl(below, F_DUPFD, lowest);
      const int later = fcntl(below, F_DUPFD, lowest + 20);
      if (below < 0 || first < lowest || later < lowest + 20) {
        return 10;
      }
      way.mark(lowest);
      if (close_on_exec(below)) {
        return 11;
      }
      return close_on_exec(first) && close_on_exec(later) ? 0 : 12;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(CloseOnExecPipe, BothEndsCloseAtExecAndCarryData) {
  const struct {
    const char* name;
    int (*open_pipe)(int[2]) noexcept;
  } ways[] = {{"the system's way", &open_cloexec_pipe},
              {"pipe then fcntl", &open_pipe_then_set_cloexec}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    int fds[2] = {-1, -1};
    ASSERT_EQ(way.open_pipe(fds), 0) << std::strerror(errno);
    EXPECT_TRUE(close_on_exec(fds[0]));
    EXPECT_TRUE(close_on_exec(fds[1]));
    char got = 0;
    EXPECT_EQ(write(fds[1], "q", 1), 1);
    EXPECT_EQ(read(fds[0], &got, 1), 1);
    EXPECT_EQ(got, 'q');
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(FlushFolderTree, FlushesWhatWasUnpackedAndSkipsWhatIsNoFile) {
  const struct {
    const char* name;
    Result<void, std::string> (*flush)(const fs::path&);
  } ways[] = {{"the system's way", &flush_folder_tree}, {"file by file", &flush_tree_file_by_file}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir dir;
    const fs::path tree = dir / "Quilmora.app";
    write_file(tree / "Contents" / "MacOS" / "launcher", "exe");
    write_file(tree / "Contents" / "Resources" / "service-config.json", "{}");
    fs::create_directories(tree / "Contents" / "Empty");
    // Neither may be opened: a link that leads nowhere, and a FIFO that would
    // block an open for reading.
    fs::create_symlink("missing-target", tree / "Contents" / "dangling");
    ASSERT_EQ(mkfifo((tree / "Contents" / "fifo").c_str(), 0600), 0);
    EXPECT_OK(way.flush(tree));

    const auto missing = way.flush(dir / "gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find((dir / "gone").string()), std::string::npos) << missing.error();
  }
}

// A repaired version root holds the player's files beside the launcher's;
// the flush opens only the listed ones. Run as a user who cannot read the
// player's file: root's child becomes nobody. Answers the outcome of each
// flush, "ok" or the failure's text, or "skip".
std::string flushes_unprivileged(const fs::path& tree, const std::set<fs::path>& listed) {
  return testing::answer_of_unprivileged_child([&] {
           std::string text;
           for (const auto& flushed :
                {flush_listed_files(tree, listed), flush_tree_file_by_file(tree)}) {
             text += (flushed ? std::string("ok") : flushed.error()) + "\n";
           }
           return text;
         })
      .value_or("skip");
}

TEST(FlushListedFiles, OpensOnlyTheListedFilesAndTheirFolders) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path root = dir / "versions" / "1.0";
  write_file(root / "mods" / "a.jar", "a");
  write_file(root / "java" / "bin" / "java", "java");
  write_file(root / "saves" / "world" / "level.dat", "the player's");
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  for (const fs::path& folder : {dir / "versions", root, root / "mods", root / "java",
                                 root / "java" / "bin", root / "saves", root / "saves" / "world"}) {
    fs::permissions(folder, fs::perms(0755));
  }
  fs::permissions(root / "mods" / "a.jar", fs::perms(0644));
  fs::permissions(root / "java" / "bin" / "java", fs::perms(0755));
  // Nobody but root may open it: a file the player made with other rights.
  const fs::path players = root / "saves" / "world" / "level.dat";
  fs::permissions(players, fs::perms::none);

  // What is listed but no regular file (gone, or a FIFO) is passed over.
  const std::set<fs::path> written = {"mods/a.jar", "java/bin/java", "gone.txt", "fifo"};
  EXPECT_OK(flush_listed_files(root, written));
  const std::string outcome = flushes_unprivileged(root, written);
  if (outcome == "skip") {
    GTEST_SKIP() << "cannot run as another user";
  }
  EXPECT_EQ(outcome.substr(0, 3), "ok\n") << outcome;
  // The whole tree's flush trips over the player's file.
  EXPECT_NE(outcome.find(players.string()), std::string::npos) << outcome;

  // A listed file that cannot be opened fails, naming it.
  const auto unreadable = flushes_unprivileged(root, {"saves/world/level.dat"});
  EXPECT_NE(unreadable.substr(0, unreadable.find('\n')).find(players.string()), std::string::npos)
      << unreadable;
}

TEST(ReplaceableLocation, RefusesReadOnlyVolumesAndTranslocatedCopies) {
  const struct {
    const char* bundle;
    bool read_only;
    const char* error_start;  // nullptr: replaceable
  } cases[] = {
      {"/Applications/Quilmora.app", false, nullptr},
      {"/home/a/Minecraft", false, nullptr},
      {"/Volumes/Quilmora/Quilmora.app", true, "the launcher runs from a read-only volume"},
      {"/private/var/folders/x/T/AppTranslocation/1A2B/d/Quilmora.app", false,
       "the launcher runs from a read-only copy that the system made of it"},
      {"/private/var/folders/x/T/AppTranslocation/1A2B/d/Quilmora.app", true,
       "the launcher runs from a read-only copy that the system made of it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    const auto checked = replaceable_location_rule(c.bundle, c.read_only);
    if (c.error_start == nullptr) {
      EXPECT_OK(checked);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().starts_with(c.error_start)) << checked.error();
      EXPECT_NE(checked.error().find("Applications folder"), std::string::npos);
    }
  }
  TempDir dir;
  fs::create_directories(dir / "Minecraft");
  EXPECT_OK(require_replaceable_location(dir / "Minecraft"));
  EXPECT_FALSE(require_replaceable_location(dir / "no" / "such" / "Minecraft").has_value());
}

// The relaunch of a shell whose loop cannot return: the pinned executable
// (this test binary) starts again with the given arguments and this
// process's standard output.
TEST(StartRunningExecutable, StartsThePinnedExecutableWithTheArguments) {
  int out[2];
  ASSERT_EQ(open_cloexec_pipe(out), 0);
  const int status = run_in_child([&] {
    close(out[0]);
    if (dup2(out[1], STDOUT_FILENO) < 0) {
      return 10;
    }
    std::string name = "app_tests";
    std::string list = "--gtest_list_tests";
    std::string filter = "--gtest_filter=PlatformTable.*";
    char* argv[] = {name.data(), list.data(), filter.data(), nullptr};
    return start_running_executable(argv) ? 0 : 11;
  });
  close(out[1]);
  EXPECT_EQ(status, 0);
  // Read until the relaunched image ends and closes its output. The limit
  // only keeps a broken relaunch from hanging the suite.
  std::string listed;
  for (;;) {
    pollfd ready{out[0], POLLIN, 0};
    if (poll(&ready, 1, 120000) <= 0) {
      break;
    }
    char chunk[4096];
    const ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got <= 0) {
      break;
    }
    listed.append(chunk, static_cast<std::size_t>(got));
  }
  close(out[0]);
  EXPECT_NE(listed.find("PlatformTable."), std::string::npos) << listed;
  EXPECT_NE(listed.find("NamesEachSystemAndProcessorAsItsPeersExpect"), std::string::npos);
  EXPECT_EQ(listed.find("DataRootRule"), std::string::npos) << "the filter was not passed on";
}

// A clone (or the copy it falls back to) is a file of its own: never a hard
// link, and a link waiting at the target is replaced, not followed.
TEST(CloneFile, MakesAnIndependentCopyAndReplacesALinkAtTheTarget) {
  TempDir temp;
  const std::string bytes(3 * 1024 * 1024 + 5, 'c');
  write_file(temp / "from", bytes);
  write_file(temp / "elsewhere", "must stay");
  fs::create_symlink(temp / "elsewhere", temp / "to");

  ASSERT_OK(clone_file(temp / "from", temp / "to"));
  EXPECT_FALSE(fs::is_symlink(temp / "to"));
  EXPECT_EQ(testing::read_file(temp / "to"), bytes);
  EXPECT_EQ(testing::read_file(temp / "elsewhere"), "must stay");
  EXPECT_EQ(fs::hard_link_count(temp / "to"), 1U);
  EXPECT_FALSE(fs::equivalent(temp / "from", temp / "to"));
  write_file(temp / "to", "changed");
  EXPECT_EQ(testing::read_file(temp / "from"), bytes);

  // A link at `from` gives its target's content, never a copy of the link.
  fs::create_symlink("from", temp / "link");
  ASSERT_OK(clone_file(temp / "link", temp / "through-link"));
  EXPECT_FALSE(fs::is_symlink(temp / "through-link"));
  EXPECT_EQ(testing::read_file(temp / "through-link"), bytes);

  EXPECT_FALSE(clone_file(temp / "missing", temp / "other").has_value());
}

TEST(CopyFileByReading, CopiesWhatIsLeftToRead) {
  TempDir temp;
  const std::string bytes(2 * 1024 * 1024 + 3, 'r');
  write_file(temp / "from", bytes);
  const int from = ::open((temp / "from").c_str(), O_RDONLY | O_CLOEXEC);
  const int to = ::open((temp / "to").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  ASSERT_EQ(::lseek(from, 3, SEEK_SET), 3);
  EXPECT_EQ(copy_file_by_reading(from, to), 0);
  ::close(from);
  ::close(to);
  EXPECT_EQ(testing::read_file(temp / "to"), bytes.substr(3));
}

}  // namespace
}  // namespace quilmora::os
