#pragma once
// The narrow interface between the commands and the platform they run on.
// The window shell, the devserver and the tests each provide one.

#include <filesystem>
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

  // Sends `payload` to the page as event `name`. Any thread; the shell
  // marshals it onto its UI thread. Never fails: an event nobody listens to is
  // dropped.
  virtual void emit_event(std::string_view name, const Json& payload) = 0;

  // Asks the shell to end its event loop in the orderly way (the exit handler
  // runs) and then to start the launcher again with the same arguments. Any
  // thread; returns at once.
  virtual void request_restart() = 0;
};

// The platform's per-user data root for `bundle_identifier`, from the
// environment of this process (Linux: $XDG_DATA_HOME when set and absolute,
// else ~/.local/share; macOS: ~/Library/Application Support).
Result<std::filesystem::path, std::string> platform_data_root(std::string_view bundle_identifier);

// The resource folder of the running application: resources/ beside the
// folder that holds the executable (the bundle layout). Fails when the
// executable's own path cannot be found; never guesses from the current folder.
Result<std::filesystem::path, std::string> bundled_resource_dir();

// Replaces this process with the launcher's executable as pinned at start
// (running_executable), with the same arguments, for a restart after an
// orderly exit. Only the standard streams are passed on: descriptors that
// libraries opened without close-on-exec (sockets, for one) would otherwise
// live on in the new image. Only returns when the new image could not start.
void exec_running_executable(char** argv);

// Starts the system's folder opener (xdg-open / open) on `folder`, with
// standard streams on the null device. Neither waited for nor watched, and
// reaped so it leaves no zombie. Fails with the operating system's text when
// the opener cannot be started.
Result<void, std::string> start_folder_opener(const std::filesystem::path& folder);

// Names of the running platform: "macos"/"aarch64" on the target,
// "linux"/"x86_64" here. They go into records and select release packages.
std::string_view platform_os();
std::string_view platform_arch();
// The release feed's key for this platform ("linux-x86_64", "darwin-aarch64").
std::string_view platform_release_key();
// The second build's launch profile for this platform, for example
// "launch-profile.linux-x86_64.json".
std::string_view platform_launch_profile_name();

}  // namespace quilmora
