#pragma once
// The launcher's two game builds, described once. Installing, the status
// commands and launching all read this table; the builds differ in nothing
// else.
//
// Pure data; any thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/manifest.hpp"

namespace quilmora {

struct GameBuild {
  std::string_view publish_name;          // "main" / "skyrend": quilmora-publish --build
  std::string_view site_folder;           // its folder under the builds' root URL on the site
  std::string_view build_dir;             // inside the data root; empty: the data root itself
  std::string_view channel_resource;      // the shipped channel file
  std::optional<BuildIdentity> identity;  // what the manifest must name; none: the main build's
  std::string_view event_channel;         // "main" / "skyrend" in progress events
  bool skip_download_when_complete;       // a complete installed version is activated as is
  bool platform_profile;                  // copy this platform's profile over launch-profile.json
  bool confirm;                           // confirm the version right after activating it
  std::string_view install_error_prefix;  // before artifact and profile step failures
  std::string_view no_version_text;       // launching without an active version
  std::string_view log_file;              // the game's output, in the "diagnostics" folder
  bool joins_server;                      // the game is sent straight to the community's server
};

inline constexpr std::string_view k_game_log_file = "game-latest.log";
inline constexpr std::string_view k_skyrend_log_file = "skyrend-latest.log";

// The main build (Minecraft 26.2 with NeoForge) and the second build, Skyrend.
const GameBuild& main_game_build();
const GameBuild& skyrend_game_build();

// The build whose publish_name is `name`; nullptr when no build has it.
const GameBuild* game_build_named(std::string_view name);

// The build's root for `data_root`.
std::filesystem::path build_root_of(const std::filesystem::path& data_root, const GameBuild& build);

}  // namespace quilmora
