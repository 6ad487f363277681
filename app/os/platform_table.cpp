// The platform table: pure values, so both operating systems' entries are
// tested on either.

#include "app/os/platform.hpp"

namespace quilmora::os {
namespace {

constexpr BundleLayout k_linux_bundle{
    .executable_dir = "bin", .resource_dir = "resources", .package_root = ""};
// A macOS release package holds the whole application, Quilmora.app.
constexpr BundleLayout k_macos_bundle{.executable_dir = "Contents/MacOS",
                                      .resource_dir = "Contents/Resources",
                                      .package_root = "Quilmora.app"};

// The processor words follow each system's own usage: uname -m says "aarch64"
// on Linux and "arm64" on macOS, and the profile names use those; records and
// the marker always say "aarch64". Release keys use the updater's usual
// "darwin-" and "linux-" names.
constexpr PlatformTable k_table[] = {
    {.os = Os::Linux,
     .arch = Arch::X86_64,
     .os_name = "linux",
     .arch_name = "x86_64",
     .release_key = "linux-x86_64",
     .launch_profile_name = "launch-profile.linux-x86_64.json",
     .folder_opener = "xdg-open",
     .bundle = k_linux_bundle},
    {.os = Os::Linux,
     .arch = Arch::Aarch64,
     .os_name = "linux",
     .arch_name = "aarch64",
     .release_key = "linux-aarch64",
     .launch_profile_name = "launch-profile.linux-aarch64.json",
     .folder_opener = "xdg-open",
     .bundle = k_linux_bundle},
    {.os = Os::MacOs,
     .arch = Arch::X86_64,
     .os_name = "macos",
     .arch_name = "x86_64",
     .release_key = "darwin-x86_64",
     .launch_profile_name = "launch-profile.macos-x86_64.json",
     .folder_opener = "open",
     .bundle = k_macos_bundle},
    {.os = Os::MacOs,
     .arch = Arch::Aarch64,
     .os_name = "macos",
     .arch_name = "aarch64",
     .release_key = "darwin-aarch64",
     .launch_profile_name = "launch-profile.macos-arm64.json",
     .folder_opener = "open",
     .bundle = k_macos_bundle},
};

bool is_absolute(const std::optional<std::string>& path) {
  return path && !path->empty() && path->front() == '/';
}

// The number of path components of a relative folder ("Contents/MacOS": 2).
int depth_of(std::string_view folder) {
  int depth = 0;
  for (const auto& part : std::filesystem::path(folder)) {
    if (!part.empty()) {
      ++depth;
    }
  }
  return depth;
}

}  // namespace

PlatformTable platform_table(Os os, Arch arch) {
  for (const PlatformTable& entry : k_table) {
    if (entry.os == os && entry.arch == arch) {
      return entry;
    }
  }
  // Every pair of the two enumerations has an entry above.
  return k_table[0];
}

Result<std::filesystem::path, std::string> data_root_rule(Os os, const HomeEnvironment& environment,
                                                          std::string_view bundle_identifier) {
  if (os == Os::Linux && is_absolute(environment.xdg_data_home)) {
    return std::filesystem::path(*environment.xdg_data_home) / bundle_identifier;
  }
  std::filesystem::path home;
  if (is_absolute(environment.home)) {
    home = *environment.home;
  } else if (is_absolute(environment.account_home)) {
    home = *environment.account_home;
  } else {
    return fail(std::string("could not determine the data directory: no home directory"));
  }
  if (os == Os::MacOs) {
    return home / "Library" / "Application Support" / bundle_identifier;
  }
  return home / ".local" / "share" / bundle_identifier;
}

std::filesystem::path bundle_dir_of(const BundleLayout& layout,
                                    const std::filesystem::path& executable) {
  std::filesystem::path folder = executable.parent_path();
  for (int level = depth_of(layout.executable_dir); level > 0; --level) {
    folder = folder.parent_path();
  }
  return folder;
}

std::filesystem::path resource_dir_of(const BundleLayout& layout,
                                      const std::filesystem::path& executable) {
  return bundle_dir_of(layout, executable) / layout.resource_dir;
}

std::string_view platform_os() {
  return running_platform().os_name;
}
std::string_view platform_arch() {
  return running_platform().arch_name;
}
std::string_view platform_release_key() {
  return running_platform().release_key;
}
std::string_view platform_launch_profile_name() {
  return running_platform().launch_profile_name;
}

}  // namespace quilmora::os
