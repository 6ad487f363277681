#pragma once
// The narrow interface between the commands and the platform they run on.
// The window shells, the devserver and the tests each provide one.
//
// Below it: the platform table (every value that differs between the
// operating systems the launcher ships for, as pure functions of the OS and
// the processor), and the services built on it for the running process.
// docs/platform.md says which file implements which function on each OS.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quilmora {

class Platform {
 public:
  virtual ~Platform() = default;

  // The per-user data folder joined with the bundle identifier. Only computes
  // the path; never creates it. Any thread.
  virtual Result<std::filesystem::path, std::string> data_root() const = 0;

  // The folder of the shipped resource files (service-config.json and the
  // update channels), or the shell's text when it cannot name it. Any thread.
  virtual Result<std::filesystem::path, std::string> resource_dir() const = 0;

  // Sends `payload` to the page as event `name`, its members in the order
  // they were added. Any thread; the shell marshals it onto its UI thread.
  // Never fails: an event nobody listens to is dropped.
  virtual void emit_event(std::string_view name, const OrderedJson& payload) = 0;

  // Asks the shell to end its event loop in the orderly way (the exit handler
  // runs) and then to start the launcher again with the same arguments. Any
  // thread; returns at once.
  virtual void request_restart() = 0;
};

// ---------------------------------------------------------------------------
// The platform table. Pure: every function here is thread-safe and reads
// nothing but its arguments, so the values of both operating systems are
// tested on either.

enum class Os { Linux, MacOs };
enum class Arch { X86_64, Aarch64 };

// The target of this build, from the compiler's own target macros.
#if defined(__APPLE__)
inline constexpr Os k_build_os = Os::MacOs;
#elif defined(__linux__)
inline constexpr Os k_build_os = Os::Linux;
#else
#error "the launcher is built for Linux and macOS only"
#endif
#if defined(__x86_64__)
inline constexpr Arch k_build_arch = Arch::X86_64;
#elif defined(__aarch64__) || defined(__arm64__)
inline constexpr Arch k_build_arch = Arch::Aarch64;
#else
#error "the launcher is built for x86_64 and aarch64 only"
#endif

// Where things sit inside the application folder (the "bundle") that a
// release package installs and a self-update replaces as a whole.
struct BundleLayout {
  // The folder of the executables, relative to the bundle: "bin" on Linux,
  // "Contents/MacOS" in a macOS .app.
  std::string_view executable_dir;
  // The folder of the shipped resources: "resources", "Contents/Resources".
  std::string_view resource_dir;
  // The folder inside a release package that becomes the bundle: empty when
  // the package's top level is the bundle itself (Linux), "Quilmora.app" on
  // macOS.
  std::string_view package_root;
};

struct PlatformTable {
  Os os;
  Arch arch;
  // The words in error records and in the running marker: "linux"/"macos",
  // "x86_64"/"aarch64".
  std::string_view os_name;
  std::string_view arch_name;
  // The release feed's key for this platform ("linux-x86_64",
  // "darwin-aarch64").
  std::string_view release_key;
  // The second build's launch profile ("launch-profile.linux-x86_64.json",
  // "launch-profile.macos-arm64.json").
  std::string_view launch_profile_name;
  // The system command that shows a folder: "xdg-open", "open".
  std::string_view folder_opener;
  BundleLayout bundle;
};

PlatformTable platform_table(Os os, Arch arch);
// The entry of the running build.
inline PlatformTable running_platform() {
  return platform_table(k_build_os, k_build_arch);
}

// What the data-root rule reads from the process: each value only when set.
struct HomeEnvironment {
  std::optional<std::string> xdg_data_home;  // $XDG_DATA_HOME
  std::optional<std::string> home;           // $HOME
  std::optional<std::string> account_home;   // the user database's home folder
};

// The per-user data root for `bundle_identifier` on `os`:
// - Linux (XDG): $XDG_DATA_HOME when it is absolute, else <home>/.local/share;
// - macOS: <home>/Library/Application Support.
// <home> is $HOME when absolute, else the account's home when absolute.
// Fails when no home is known.
Result<std::filesystem::path, std::string> data_root_rule(Os os, const HomeEnvironment& environment,
                                                          std::string_view bundle_identifier);

// The bundle that holds `executable` laid out as `layout` says: the folder
// above its executable folder (bin/../, Contents/MacOS/../../). The path is
// taken apart as given; nothing is read from disk.
std::filesystem::path bundle_dir_of(const BundleLayout& layout,
                                    const std::filesystem::path& executable);
// The resource folder of that bundle.
std::filesystem::path resource_dir_of(const BundleLayout& layout,
                                      const std::filesystem::path& executable);

// ---------------------------------------------------------------------------
// The running process's platform services (app/os).

// The platform's per-user data root for `bundle_identifier`, by data_root_rule
// from this process's environment. Any thread.
Result<std::filesystem::path, std::string> platform_data_root(std::string_view bundle_identifier);

// The running executable's path, as it was when first asked: ask once at
// start, before a self-update can swap the bundle. Nothing when the system
// cannot tell. Any thread.
std::optional<std::filesystem::path> running_executable();

// The resource folder of the running application (resource_dir_of the
// running executable). Fails when the executable's own path cannot be found;
// never guesses from the current folder.
Result<std::filesystem::path, std::string> bundled_resource_dir();

// Replaces this process with the launcher's executable as pinned at start
// (running_executable), with the same arguments, for a restart after an
// orderly exit. Only the standard streams are passed on: descriptors that
// libraries opened without close-on-exec (sockets, for one) would otherwise
// live on in the new image. Only returns when the new image could not start.
void exec_running_executable(char** argv);

// Starts the pinned executable again as a new process with the same
// arguments and this process's standard output and error, for a shell whose
// event loop cannot return (AppKit exits from inside its loop). The new
// process outlives this one. Fails with the operating system's text.
Result<void, std::string> start_running_executable(char** argv);

// Starts the system's folder opener (xdg-open / open) on `folder`, with
// standard streams on the null device. Neither waited for nor watched, and
// reaped so it leaves no zombie. Fails with the operating system's text when
// the opener cannot be started.
Result<void, std::string> start_folder_opener(const std::filesystem::path& folder);

// Names of the running platform (its table entry): "macos"/"aarch64" on the
// target, "linux"/"x86_64" here. They go into records and select release
// packages.
std::string_view platform_os();
std::string_view platform_arch();
// The release feed's key for this platform ("linux-x86_64", "darwin-aarch64").
std::string_view platform_release_key();
// The second build's launch profile for this platform, for example
// "launch-profile.linux-x86_64.json".
std::string_view platform_launch_profile_name();

}  // namespace quilmora
