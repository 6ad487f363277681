/*
 * Tests the data root rule and the launcher's small commands against a temporary folder and a fake
 * platform. Environment variables steer both: XDG_DATA_HOME and HOME decide the computed path, and
 * PATH decides which folder opener is found. ScopedEnv changes them and puts the old values back,
 * so the tests do not affect each other.
 */
#include "app/launcher/launcher_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "app/commands/app_config.hpp"
#include "app/os/platform.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied because the setenv below may invalidate getenv's pointer. The name is
  // kept as a bare pointer and must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
      m_old = old;
    }
    // Null means the variable is absent, which differs from set but empty; the XDG cases below
    // need both.
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    // An empty optional means the variable did not exist before, so it is removed rather than set
    // to an empty string.
    if (m_old) {
      setenv(m_name, m_old->c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(DataRoot, FollowsTheXdgRule) {
  if (os::k_build_os != os::Os::Linux) {
    GTEST_SKIP() << "the XDG rule is Linux's; DataRootRule tests every system's rule";
  }
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // Only an absolute XDG_DATA_HOME is used. Unset, empty and relative values all fall back to
  // .local/share under HOME, so "relative/dir" gives the same path as null.
  const Case cases[] = {
      {"/srv/data", "/home/a", "/srv/data/game.quilmora.launcher"},
      {nullptr, "/home/a", "/home/a/.local/share/game.quilmora.launcher"},
      {"", "/home/a", "/home/a/.local/share/game.quilmora.launcher"},
      {"relative/dir", "/home/a", "/home/a/.local/share/game.quilmora.launcher"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto root = os::platform_data_root(config::k_bundle_identifier);
    ASSERT_OK(root);
    EXPECT_EQ(root->string(), c.expected);
  }
}

TEST(DataRoot, OnlyComputesThePath) {
  testing::TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
  auto root = os::platform_data_root(config::k_bundle_identifier);
  ASSERT_OK(root);
  EXPECT_FALSE(std::filesystem::exists(*root));
}

class ShellCommandsTest : public ::testing::Test {
 protected:
  // Looks the command up by name in a fresh registry, so its registration is tested along with its
  // function.
  CommandResult run(const std::string& name) {
    CommandRegistry registry;
    register_launcher_commands(registry);
    const CommandSpec* spec = registry.find(name);
    EXPECT_NE(spec, nullptr);
    return spec->run(app, CommandCall(name, Json::object()));
  }

  // Declaration order matters: the platform's paths come from dir, and app is built on platform.
  testing::TempDir dir;
  testing::FakePlatform platform{dir / "data" / "game.quilmora.launcher", dir / "resources"};
  App app{platform, UpdaterSettings{}};
};

TEST_F(ShellCommandsTest, LauncherVersion) {
  auto version = run("launcher_version");
  ASSERT_OK(version);
  // The CMake project version, whatever it is bumped to.
  EXPECT_EQ(*version, std::string(config::k_version));
}

TEST_F(ShellCommandsTest, OpenGameFolderRecreatesADeletedDataRootAndOpensIt) {
  // A stand-in opener on PATH records the folder it was asked to show.
  const auto bin = dir / "bin";
  const auto log = dir / "opened.txt";
  // The platform's own opener: xdg-open here, open on macOS.
  const std::string opener(os::running_platform().folder_opener);
  // The script writes its first argument to the log without a newline, so the file can be compared
  // with the path exactly.
  testing::write_file(bin / opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + log.string() + "'\n");
  std::filesystem::permissions(bin / opener, std::filesystem::perms::owner_all);
  // The script's folder comes first, so it wins over an installed opener.
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

  const auto root = dir / "data" / "game.quilmora.launcher";
  std::filesystem::create_directories(root / "diagnostics");
  // Removes the parent too, so the command has two missing levels to create.
  std::filesystem::remove_all(dir / "data");

  auto opened = run("open_game_folder");
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, root.string());
  EXPECT_TRUE(std::filesystem::is_directory(root));
  // The command does not wait for the opener to finish, so this polls for up to 200 times 10 ms,
  // about two seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(log); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The shell creates the log before printf fills it, so the file can exist while still empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(testing::read_file(log), root.string());
}

TEST_F(ShellCommandsTest, OpenGameFolderReportsAMissingOpener) {
  testing::TempDir empty_bin;
  ScopedEnv path("PATH", empty_bin.path().c_str());
  auto opened = run("open_game_folder");
  EXPECT_ERROR_TEXT(opened, "Не удалось открыть папку игры: No such file or directory");
  // The folder is created before the opener is started, so it exists even though the command
  // failed.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "game.quilmora.launcher"));
}

TEST_F(ShellCommandsTest, DataRootFailureIsReported) {
  platform.fail_data_root("could not determine the data directory: no home directory");
  EXPECT_ERROR_TEXT(run("open_game_folder"),
                    "could not determine the data directory: no home directory");
}

}  // namespace
}  // namespace quilmora
