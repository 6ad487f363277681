#pragma once
// The commands that check and install the two game builds, and the second
// build's status:
//
//   check_update, install_update                  main build     (blocking pool)
//   check_skyrend_update, install_skyrend_update  Skyrend build  (blocking pool)
//   skyrend_status                                                (inline)
//
// The builds differ only by their entries in the GameBuild table. An install changes
// nothing on disk before its manifest is verified, and the active version
// changes only by its last step, so every failure leaves the active version
// and "active.json" as they were.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/builds/game_builds.hpp"
#include "app/commands/command_registry.hpp"
#include "app/net/http_client.hpp"
#include "core/manifest.hpp"
#include "core/result.hpp"

namespace quilmora {

// One artifact into `staging_dir`: parents created, downloaded to its part
// file, moved into place, checked against its size and SHA-256, and unpacked
// into `staging_dir` when its path ends in ".zip". Fails with the text of the
// first failing step (without the build's prefix).
Result<void, std::string> install_artifact(App& app, http::Client& client,
                                           const std::filesystem::path& staging_dir,
                                           const Artifact& artifact, std::string_view channel);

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
