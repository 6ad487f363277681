/*
 * Turns a version folder's profile file into the command line that starts the game.
 * load_launch_profile reads the text, parse_launch_profile checks it and fills a LaunchProfile,
 * and game_command joins that with a session and an optional server address. Placeholders stay in
 * the profile as written until game_command replaces them.
 */
#include "app/launch/launch_profile.hpp"

#include "app/accounts/session_store.hpp"
#include "app/builds/installed_version.hpp"
#include "core/file_bytes.hpp"
#include "core/strict_json.hpp"
#include "core/utf8_text.hpp"
#include "core/version_store.hpp"

namespace quilmora {
namespace {

constexpr std::string_view k_not_found_prefix = "Профиль запуска не найден: ";
constexpr std::string_view k_corrupt_prefix = "Профиль запуска повреждён: ";
constexpr std::string_view k_incomplete = "Профиль запуска неполный";

constexpr std::string_view k_auth_access_token = "${auth_access_token}";
constexpr std::string_view k_auth_uuid = "${auth_uuid}";
constexpr std::string_view k_auth_player_name = "${auth_player_name}";

constexpr std::uint16_t k_default_port = 25565;

// A profile lists the class path and the arguments of one game version: a
// few hundred short entries. Far more is not a profile.
constexpr std::size_t k_launch_profile_limit = 16 * 1024 * 1024;

// Bad text is not an error here: empty, non-digit or too large input gives the default port, and
// zero becomes 1. So "+80" gives 80, while "70000" and "80a" both give 25565.
std::uint16_t parse_port(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return k_default_port;
  }
  std::uint32_t value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') {
      return k_default_port;
    }
    value = value * 10 + static_cast<std::uint32_t>(digit - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so it
    // peaks at 655359 and cannot overflow 32 bits.
    if (value > 65535) {
      return k_default_port;
    }
  }
  return value == 0 ? 1 : static_cast<std::uint16_t>(value);
}

}  // namespace

Result<LaunchProfile, std::string> parse_launch_profile(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) {
    return fail(std::string(k_corrupt_prefix) + parsed.error());
  }
  LaunchProfile profile;
  ObjectReader reader(*parsed);
  reader.read("java", profile.java);
  reader.read("working_directory", profile.working_directory);
  reader.read("main_class", profile.main_class);
  reader.read("classpath", profile.classpath);
  reader.read("jvm_args", profile.jvm_args);
  reader.read("game_args", profile.game_args);
  reader.read("pack_version", profile.pack_version);
  reader.read("installation_id", profile.installation_id);
  reader.read_optional("report_url", profile.report_url);
  reader.read_optional("report_token_file", profile.report_token_file);
  // The results of the reads above are not looked at one by one; their errors surface here, so the
  // profile must not be used before this check.
  if (auto done = reader.finish(); !done) {
    return fail(std::string(k_corrupt_prefix) + done.error());
  }
  // The check only judges: main_class is later passed on untrimmed.
  if (trim_white_space(profile.main_class).empty() || profile.classpath.empty()) {
    return fail(std::string(k_incomplete));
  }
  return profile;
}

Result<LaunchProfile, std::string> load_launch_profile(const std::filesystem::path& version_root) {
  auto text = read_file_bytes(version_root / k_launch_profile_file, k_launch_profile_limit);
  if (!text) {
    return fail(std::string(k_not_found_prefix) + text.error().system_text());
  }
  return parse_launch_profile(*text);
}

// Cuts at the last colon, and parse_port settles the rest: "host:25570" keeps its port, while
// "host", "host:" and "host:abc" all end up with 25565.
ServerEndpoint split_server_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return {std::string(address), k_default_port};
  }
  return {std::string(address.substr(0, colon)), parse_port(address.substr(colon + 1))};
}

GameCommand game_command(const LaunchProfile& profile, const StoredSession& session,
                         const std::filesystem::path& version_root,
                         std::optional<std::string_view> server_address) {
  const auto expand = [&](std::string_view text) {
    return expand_version_root(text, version_root);
  };

  GameCommand command;
  command.program = expand(profile.java);
  command.working_directory = expand(profile.working_directory);
  for (const auto& arg : profile.jvm_args) {
    command.args.push_back(expand(arg));
  }
  command.args.emplace_back("-cp");
  std::string classpath;
  for (std::size_t index = 0; index < profile.classpath.size(); ++index) {
    if (index > 0) {
      classpath += ':';
    }
    classpath += expand(profile.classpath[index]);
  }
  command.args.push_back(std::move(classpath));
  // Java takes whatever follows the main class as the game's own arguments, so the JVM options and
  // the class path must already be in place.
  command.args.push_back(profile.main_class);
  for (const auto& arg : profile.game_args) {
    // A session placeholder counts only when it is the whole argument. The session's values are
    // added without expand, so nothing inside them is replaced.
    if (arg == k_auth_access_token) {
      command.args.push_back(session.access_token);
    } else if (arg == k_auth_uuid) {
      command.args.push_back(session.profile_id);
    } else if (arg == k_auth_player_name) {
      command.args.push_back(session.profile_name);
    } else {
      command.args.push_back(expand(arg));
    }
  }
  // Added after the profile's own game arguments, with the port spelled out: "host" gives
  // "--quickPlayMultiplayer=host:25565".
  if (server_address) {
    const ServerEndpoint endpoint = split_server_address(*server_address);
    command.args.push_back("--quickPlayMultiplayer=" + endpoint.host + ":" +
                           std::to_string(endpoint.port));
  }
  return command;
}

}  // namespace quilmora
