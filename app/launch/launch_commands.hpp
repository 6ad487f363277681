#pragma once
// The play commands: launch_game (the main build) and launch_skyrend (the
// second build). Each starts the active version's Java process with its
// output in a log file of the "diagnostics" folder, hands it to a game watch
// and answers with its process id at once, without waiting for the game.

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/commands/app.hpp"
#include "app/commands/command_registry.hpp"
#include "app/launch/launch_profile.hpp"
#include "core/result.hpp"

namespace quilmora {

inline constexpr std::string_view k_game_log_file = "game-latest.log";
inline constexpr std::string_view k_skyrend_log_file = "skyrend-latest.log";

// Everything after the profile is loaded: checks the session (before the log
// file is touched), builds the command, truncates the build's log, starts the
// game with standard output and error sharing that one open file and standard
// input on the null device, and starts its watch. A start failure stores a
// "process_spawn" record and fails with "Не удалось запустить Minecraft: <system
// text>". Returns the game's process id.
Result<std::uint32_t, std::string> launch_profile(App& app, const std::filesystem::path& data_root,
                                                  const std::filesystem::path& version_root,
                                                  const LaunchProfile& profile, bool main_build);

CommandResult launch_game(App& app, const CommandCall& call);
CommandResult launch_skyrend(App& app, const CommandCall& call);

}  // namespace quilmora
