/*
 * Pins the table of system names, the bundle layouts and the path rules to literal expected
 * values. System and processor are arguments, so one build checks the Linux and the macOS answers
 * alike. A single test then ties the running entry and its accessor functions to the build's
 * constants and to what uname reports. The path rules also take their inputs as arguments, so the
 * cases use invented folders and leave the process's own environment alone.
 */
#include "app/os/platform.hpp"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "tests/support/result_matchers.hpp"

namespace quilmora::os {
namespace {

namespace fs = std::filesystem;

TEST(PlatformTable, NamesEachSystemAndProcessorAsItsPeersExpect) {
  struct Case {
    Os os;
    Arch arch;
    const char* os_name;
    const char* arch_name;
    const char* release_key;
    const char* profile;
    const char* opener;
  };
  // The words differ by use and cannot be derived from one another: Apple silicon is "macos" and
  // "aarch64" by name, "darwin-aarch64" as release key, and "macos-arm64" within its launch
  // profile's file name.
  const Case cases[] = {
      {Os::Linux, Arch::X86_64, "linux", "x86_64", "linux-x86_64",
       "launch-profile.linux-x86_64.json", "xdg-open"},
      {Os::Linux, Arch::Aarch64, "linux", "aarch64", "linux-aarch64",
       "launch-profile.linux-aarch64.json", "xdg-open"},
      // The target: Apple silicon.
      {Os::MacOs, Arch::Aarch64, "macos", "aarch64", "darwin-aarch64",
       "launch-profile.macos-arm64.json", "open"},
      {Os::MacOs, Arch::X86_64, "macos", "x86_64", "darwin-x86_64",
       "launch-profile.macos-x86_64.json", "open"},
  };
  for (const Case& c : cases) {
    // The release key is different in each case, so it is enough to tell which one failed.
    SCOPED_TRACE(c.release_key);
    const PlatformTable entry = platform_table(c.os, c.arch);
    EXPECT_EQ(entry.os, c.os);
    EXPECT_EQ(entry.arch, c.arch);
    EXPECT_EQ(entry.os_name, c.os_name);
    EXPECT_EQ(entry.arch_name, c.arch_name);
    EXPECT_EQ(entry.release_key, c.release_key);
    EXPECT_EQ(entry.launch_profile_name, c.profile);
    EXPECT_EQ(entry.folder_opener, c.opener);
  }
}

TEST(PlatformTable, LaysOutTheBundleAsEachSystemShipsIt) {
  // The layout depends on the system alone, so both processors must give the same folders.
  for (const Arch arch : {Arch::X86_64, Arch::Aarch64}) {
    const BundleLayout linux_bundle = platform_table(Os::Linux, arch).bundle;
    EXPECT_EQ(linux_bundle.executable_dir, "bin");
    EXPECT_EQ(linux_bundle.resource_dir, "resources");
    EXPECT_EQ(linux_bundle.package_root, "");
    const BundleLayout macos_bundle = platform_table(Os::MacOs, arch).bundle;
    EXPECT_EQ(macos_bundle.executable_dir, "Contents/MacOS");
    EXPECT_EQ(macos_bundle.resource_dir, "Contents/Resources");
    EXPECT_EQ(macos_bundle.package_root, "Quilmora.app");
  }
}

// The running entry is the build's own target, and the processor word is the
// machine's, not a constant: uname names the same processor.
TEST(PlatformTable, TheRunningEntryIsTheBuildsTarget) {
  const PlatformTable running = running_platform();
  // The accessors below are compared with this same entry, so one that drew on another source and
  // drifted from the table would show up here.
  EXPECT_EQ(running.os, k_build_os);
  EXPECT_EQ(running.arch, k_build_arch);
  EXPECT_EQ(platform_os(), running.os_name);
  EXPECT_EQ(platform_arch(), running.arch_name);
  EXPECT_EQ(platform_release_key(), running.release_key);
  EXPECT_EQ(platform_launch_profile_name(), running.launch_profile_name);

  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  const std::string processor = machine.machine;
  // macOS calls Apple silicon "arm64"; records say "aarch64" everywhere.
  EXPECT_EQ(std::string(platform_arch()), processor == "arm64" ? "aarch64" : processor);
  // Any build that is not for macOS is expected to call itself "linux"; a third system would need
  // this line changed.
  EXPECT_EQ(std::string(platform_os()), k_build_os == Os::MacOs ? "macos" : "linux");
}

TEST(DataRootRule, FollowsEachSystemsRuleForTheUsersData) {
  struct Case {
    const char* name;
    Os os;
    // In the order the cases fill it: the XDG data folder, the home folder from the environment,
    // then the account's home folder.
    HomeEnvironment environment;
    const char* expected;  // nullptr: no home known
  };
  // On Linux an absolute XDG folder wins, then an absolute home, then the account's home. An empty
  // or relative value counts as not set: with "rel" and "/home/a" the answer lies under
  // /home/a/.local/share, and with no XDG folder, "relative" and "/home/b" it lies under /home/b.
  // The last macOS case shows that a relative account home is refused as well, and that an XDG
  // folder does not stand in for a missing home.
  const Case cases[] = {
      {"linux xdg",
       Os::Linux,
       {"/srv/data", "/home/a", std::nullopt},
       "/srv/data/game.quilmora.launcher"},
      {"linux home",
       Os::Linux,
       {std::nullopt, "/home/a", std::nullopt},
       "/home/a/.local/share/game.quilmora.launcher"},
      {"linux empty xdg",
       Os::Linux,
       {"", "/home/a", std::nullopt},
       "/home/a/.local/share/game.quilmora.launcher"},
      {"linux relative xdg",
       Os::Linux,
       {"rel", "/home/a", std::nullopt},
       "/home/a/.local/share/game.quilmora.launcher"},
      {"linux account home",
       Os::Linux,
       {std::nullopt, "relative", "/home/b"},
       "/home/b/.local/share/game.quilmora.launcher"},
      {"linux no home", Os::Linux, {std::nullopt, std::nullopt, std::nullopt}, nullptr},
      // macOS keeps per-user data in Library/Application Support, whatever
      // an XDG variable says.
      {"macos home",
       Os::MacOs,
       {std::nullopt, "/Users/a", std::nullopt},
       "/Users/a/Library/Application Support/game.quilmora.launcher"},
      {"macos ignores xdg",
       Os::MacOs,
       {"/srv/data", "/Users/a", std::nullopt},
       "/Users/a/Library/Application Support/game.quilmora.launcher"},
      {"macos account home",
       Os::MacOs,
       {std::nullopt, "", "/Users/b"},
       "/Users/b/Library/Application Support/game.quilmora.launcher"},
      {"macos no home", Os::MacOs, {"/srv/data", "relative", "relative"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The identifier is passed in and becomes the last folder of the result, below the system's
    // data folder.
    auto root = data_root_rule(c.os, c.environment, "game.quilmora.launcher");
    if (c.expected == nullptr) {
      EXPECT_ERROR_TEXT(root, "could not determine the data directory: no home directory");
    } else {
      ASSERT_OK(root);
      EXPECT_EQ(root->string(), c.expected);
    }
  }
}

TEST(BundlePaths, AreFoundFromTheExecutablesOwnPath) {
  struct Case {
    Os os;
    const char* executable;
    const char* bundle;
    const char* resources;
  };
  // Worked through for the first case: dropping the file name and the layout's "bin" from
  // /opt/Minecraft/bin/quilmora_launcher leaves the bundle /opt/Minecraft, and adding "resources"
  // gives the resource folder. On macOS two folders are dropped, Contents and MacOS. The
  // executable's name plays no part, and a renamed .app with a space in it is found just the same.
  const Case cases[] = {
      {Os::Linux, "/opt/Minecraft/bin/quilmora_launcher", "/opt/Minecraft",
       "/opt/Minecraft/resources"},
      {Os::Linux, "/opt/Minecraft/bin/quilmora-devserver", "/opt/Minecraft",
       "/opt/Minecraft/resources"},
      {Os::MacOs, "/Applications/Quilmora.app/Contents/MacOS/quilmora_launcher",
       "/Applications/Quilmora.app", "/Applications/Quilmora.app/Contents/Resources"},
      // The devserver ships inside the .app too, and finds the same folder.
      {Os::MacOs, "/Users/a/Apps/Quilmora 2.app/Contents/MacOS/quilmora-devserver",
       "/Users/a/Apps/Quilmora 2.app", "/Users/a/Apps/Quilmora 2.app/Contents/Resources"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    // Either processor would do here, as the layout test above expects the same folders for both.
    const BundleLayout layout = platform_table(c.os, Arch::Aarch64).bundle;
    EXPECT_EQ(bundle_dir_of(layout, c.executable), fs::path(c.bundle));
    EXPECT_EQ(resource_dir_of(layout, c.executable), fs::path(c.resources));
  }
}

}  // namespace
}  // namespace quilmora::os
