#pragma once
// The play commands: launch_game (the main build) and launch_skyrend (the
// second build). Each starts the active version's Java process with its
// output in a log file of the "diagnostics" folder, hands it to a game watch
// and answers with its process id at once, without waiting for the game.
// One game a build: while the build's game runs (its slot in
// app/builds/running_games.hpp is claimed) a launch fails with
// "Игра уже запущена" and starts nothing.

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/builds/game_builds.hpp"
#include "app/commands/app.hpp"
#include "app/commands/command_registry.hpp"
#include "app/launch/launch_profile.hpp"
#include "core/result.hpp"

namespace quilmora {

// Everything after the profile of `build` is loaded: checks the session
// (before the log file is touched), builds the command (sent to the
// community's server when the build joins it), truncates the build's log,
// starts the game with standard output and error sharing that one open file
// and standard input on the null device, and starts its watch. A start failure stores a
// "process_spawn" record and fails with "Не удалось запустить Minecraft: <system
// text>". Returns the game's process id. The caller holds `build`'s game
// slot; the started game's watch frees it (the caller frees it on failure).
Result<std::uint32_t, std::string> launch_profile(App& app, const std::filesystem::path& data_root,
                                                  const std::filesystem::path& version_root,
                                                  const LaunchProfile& profile,
                                                  const GameBuild& build);

CommandResult launch_game(App& app, const CommandCall& call);
CommandResult launch_skyrend(App& app, const CommandCall& call);

void register_launch_commands(CommandRegistry& registry);

}  // namespace quilmora
