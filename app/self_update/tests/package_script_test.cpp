// scripts/package.sh against the updater: the release ZIP it makes is one
// that the self-update installs, and a build it cannot package is refused.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "app/os/platform.hpp"
#include "app/self_update/self_update.hpp"
#include "core/crypto.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_runner.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const fs::path k_script = fs::path(QUILMORA_SOURCE_DIR) / "scripts" / "package.sh";

void write_executable(const fs::path& path, const std::string& text) {
  write_file(path, "#!/bin/sh\necho " + text + "\n");
  fs::permissions(path, fs::perms(0755));
}

// A build folder as CMake leaves it on Linux: the cache with the project's
// version, and the bundle with both executables and the resources.
void make_build(const fs::path& build, const std::string& version) {
  write_file(build / "CMakeCache.txt",
             "CMAKE_BUILD_TYPE:STRING=Release\n"
             "CMAKE_PROJECT_VERSION:STATIC=" +
                 version + "\n");
  write_executable(build / "bundle" / "bin" / "quilmora_launcher", version);
  write_executable(build / "bundle" / "bin" / "quilmora-devserver", "host " + version);
  write_file(build / "bundle" / "resources" / "service-config.json", "{}");
  write_file(build / "bundle" / "resources" / "icons" / "icon.png", "png");
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

TEST(PackageScript, MakesThePackageTheUpdaterInstalls) {
  if (os::k_build_os != os::Os::Linux) {
    GTEST_SKIP() << "the macOS package is made and checked by the macOS workflow";
  }
  TempDir dir;
  make_build(dir / "build", "0.2.7");
  const auto run = testing::run_tool(
      {"bash", k_script.string(), (dir / "build").string(), (dir / "dist").string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The name carries the feed's key of this platform.
  const fs::path package =
      dir / "dist" / ("launcher-0.2.7-" + std::string(os::platform_release_key()) + ".zip");
  EXPECT_EQ(trimmed(run.output), package.string());
  ASSERT_TRUE(fs::is_regular_file(package));

  // Signed as a release is, and installed over an older bundle.
  testing::MinisignTool tool;
  UpdaterSettings settings;
  settings.endpoints = {"https://quilmora.example/_quilmora/launcher/latest.json"};
  settings.public_key = tool.public_key_base64();
  auto updater = LauncherUpdater::create(settings);
  ASSERT_OK(updater);
  const LauncherRelease release{"0.2.7", "https://quilmora.example/p.zip",
                                base64_encode(tool.sign(package))};
  const fs::path installed = dir / "apps" / "Minecraft";
  make_build(dir / "old", "0.2.6");
  fs::create_directories(installed.parent_path());
  fs::rename(dir / "old" / "bundle", installed);
  ASSERT_OK(updater->install(release, package, installed, "quilmora_launcher",
                             os::platform_table(os::Os::Linux, os::k_build_arch).bundle));

  EXPECT_EQ(read_file(installed / "bin" / "quilmora_launcher"), "#!/bin/sh\necho 0.2.7\n");
  EXPECT_EQ(read_file(installed / "bin" / "quilmora-devserver"), "#!/bin/sh\necho host 0.2.7\n");
  EXPECT_EQ(access((installed / "bin" / "quilmora_launcher").c_str(), X_OK), 0);
  EXPECT_EQ(read_file(installed / "resources" / "icons" / "icon.png"), "png");
}

TEST(PackageScript, RefusesABuildItCannotPackage) {
  if (os::k_build_os != os::Os::Linux) {
    GTEST_SKIP() << "the macOS package is made and checked by the macOS workflow";
  }
  const struct {
    const char* name;
    std::function<void(const fs::path& build)> spoil;
    const char* message;
  } cases[] = {
      {"no build folder", [](const fs::path& build) { fs::remove(build / "CMakeCache.txt"); },
       "is not a build folder (no CMakeCache.txt)"},
      {"no version",
       [](const fs::path& build) {
         write_file(build / "CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=x\n");
       },
       "no project version in"},
      {"no launcher",
       [](const fs::path& build) { fs::remove(build / "bundle" / "bin" / "quilmora_launcher"); },
       "the build has no executable"},
      {"launcher not executable",
       [](const fs::path& build) {
         fs::permissions(build / "bundle" / "bin" / "quilmora_launcher", fs::perms(0644));
       },
       "the build has no executable"},
      {"no command host",
       [](const fs::path& build) { fs::remove(build / "bundle" / "bin" / "quilmora-devserver"); },
       "the build has no executable"},
      {"no service configuration",
       [](const fs::path& build) {
         fs::remove(build / "bundle" / "resources" / "service-config.json");
       },
       "the build has no resources/service-config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_build(dir / "build", "0.2.7");
    c.spoil(dir / "build");
    const auto run = testing::run_tool(
        {"bash", k_script.string(), (dir / "build").string(), (dir / "dist").string()});
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // Nothing half made is left to be published by mistake.
    EXPECT_TRUE(!fs::exists(dir / "dist") || fs::is_empty(dir / "dist"));
  }
}

}  // namespace
}  // namespace quilmora
