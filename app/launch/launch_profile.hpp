#pragma once
// The launch profile of an installed game version (launch-profile.json in its
// version root) and the Java command line assembled from it.
//
// The launcher has no built-in command line for the game: the Java path, JVM
// arguments, class path, main class and game arguments all come from the
// profile. The profile is read anew for every launch and every report
// delivery; nothing caches it.
//
// Thread-safe: no shared state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quilmora {

struct StoredSession;

struct LaunchProfile {
  std::string java;               // "${version_root}" expanded
  std::string working_directory;  // "${version_root}" expanded
  std::string main_class;         // used exactly as written
  std::vector<std::string> classpath;
  std::vector<std::string> jvm_args;
  std::vector<std::string> game_args;
  std::string pack_version;     // the version of this game's error records
  std::string installation_id;  // sent with error reports
  std::optional<std::string> report_url;
  std::optional<std::string> report_token_file;  // carried, never used

  bool operator==(const LaunchProfile&) const = default;
};

// Reads launch-profile.json in `version_root`. Fails with
// "Профиль запуска не найден: <system text>" when it cannot be read,
// "Профиль запуска повреждён: <reader text>" when it is not exactly the
// profile object (an unknown or repeated key is named), and
// "Профиль запуска неполный" when `main_class` is blank or `classpath` empty.
Result<LaunchProfile, std::string> load_launch_profile(const std::filesystem::path& version_root);

// The same checks on the file's text.
Result<LaunchProfile, std::string> parse_launch_profile(std::string_view text);

// What is started: the program, its arguments in order, the working folder.
struct GameCommand {
  std::string program;
  std::vector<std::string> args;
  std::string working_directory;

  bool operator==(const GameCommand&) const = default;
};

// The game server as host and port. The host is kept exactly as split (it may
// be empty); a port that is not a plain 16-bit number gives 25565, and 0
// gives 1.
struct ServerEndpoint {
  std::string host;
  std::uint16_t port = 25565;
};
ServerEndpoint split_server_address(std::string_view address);

// Assembles the command: the expanded Java path; the JVM arguments, "-cp",
// the class path joined with ":", the main class and the game arguments (a
// whole-entry session placeholder becomes the session's value, everything
// else gets "${version_root}" expanded); and for the main build (a server
// address is given) "--quickPlayMultiplayer=<host>:<port>" last. Cannot fail.
GameCommand game_command(const LaunchProfile& profile, const StoredSession& session,
                         const std::filesystem::path& version_root,
                         std::optional<std::string_view> server_address);

}  // namespace quilmora
