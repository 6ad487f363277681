#pragma once
// The commands that check and install the two game builds, and the second
// build's status:
//
//   check_update, install_update                  main build     (blocking pool)
//   check_skyrend_update, install_skyrend_update  Skyrend build  (blocking pool)
//   skyrend_status                                                (inline)
//
// The builds differ only by their entries in the GameBuild table. An install changes
// nothing on disk before its manifest is verified, and "active.json" changes
// only by its last step.
//
// An install brings in only what is missing:
//   - a version already complete on disk is activated, nothing downloaded;
//   - a version root that exists but fails its check is repaired in place:
//     only the failing artifacts are brought in and moved over their places,
//     a repaired ZIP is unpacked again over its own entries, the profile step
//     runs, and the version is activated. Files of the version root that are
//     neither artifacts nor archive entries (the player's worlds, options,
//     screenshots) are never touched. A repair is refused while a game of
//     that build runs: "Закройте игру перед восстановлением сборки";
//   - a new version is staged from local copies with the same content where
//     there are any, and from downloads otherwise (app/builds/artifact_fetch).
// A failed artifact or profile step removes the staging folder but keeps the
// part files, so the next install continues the downloads.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/builds/game_builds.hpp"
#include "app/commands/command_registry.hpp"
#include "core/manifest.hpp"
#include "core/result.hpp"

namespace quilmora {

inline constexpr std::string_view k_close_game_before_repair =
    "Закройте игру перед восстановлением сборки";

// UpdateStatus {current_version, latest_version, update_available}.
Result<OrderedJson, std::string> check_build(App& app, const GameBuild& build);
// UpdateResult {version, artifacts, activated}.
Result<OrderedJson, std::string> install_build(App& app, const GameBuild& build);

CommandResult check_update(App& app, const CommandCall& call);
CommandResult install_update(App& app, const CommandCall& call);
CommandResult check_skyrend_update(App& app, const CommandCall& call);
CommandResult install_skyrend_update(App& app, const CommandCall& call);
// SkyrendStatus {ready, current_version, source_path, mod_count}.
CommandResult skyrend_status(App& app, const CommandCall& call);

void register_build_update_commands(CommandRegistry& registry);

}  // namespace quilmora
