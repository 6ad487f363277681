#pragma once
// The commands that check and install the two game builds, and the second
// build's status:
//
//   check_update, install_update                  main build     (blocking pool)
//   check_skyrend_update, install_skyrend_update  Skyrend build  (blocking pool)
//   skyrend_status                                                (inline)
//
// The builds differ only by the values of `BuildSpec`. An install changes
// nothing on disk before its manifest is verified, and the active version
// changes only by its last step, so every failure leaves the active version
// and "active.json" as they were.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_registry.hpp"
#include "app/net/http_client.hpp"
#include "core/manifest.hpp"
#include "core/result.hpp"

namespace quilmora {

struct BuildSpec {
  std::string_view build_dir;             // inside the data root; empty: the data root itself
  std::string_view channel_resource;      // the shipped channel file
  std::optional<BuildIdentity> identity;  // none: the main build's
  std::string_view event_channel;         // "main" / "skyrend" in progress events
  bool skip_download_when_complete;
  bool platform_profile;          // copy this platform's profile over launch-profile.json
  bool confirm;                   // confirm the version right after activating it
  std::string_view error_prefix;  // before artifact and profile step failures
};

const BuildSpec& main_build_spec();
const BuildSpec& skyrend_build_spec();

// The build's root for `data_root`.
std::filesystem::path build_root_of(const std::filesystem::path& data_root, const BuildSpec& build);

// One artifact into `staging_dir`: parents created, downloaded to its part
// file, moved into place, checked against its size and SHA-256, and unpacked
// into `staging_dir` when its path ends in ".zip". Fails with the text of the
// first failing step (without the build's prefix).
Result<void, std::string> install_artifact(App& app, http::Client& client,
                                           const std::filesystem::path& staging_dir,
                                           const Artifact& artifact, std::string_view channel);

// UpdateStatus {current_version, latest_version, update_available}.
Result<OrderedJson, std::string> check_build(App& app, const BuildSpec& build);
// UpdateResult {version, artifacts, activated}.
Result<OrderedJson, std::string> install_build(App& app, const BuildSpec& build);

CommandResult check_update(App& app, const CommandCall& call);
CommandResult install_update(App& app, const CommandCall& call);
CommandResult check_skyrend_update(App& app, const CommandCall& call);
CommandResult install_skyrend_update(App& app, const CommandCall& call);
// SkyrendStatus {ready, current_version, source_path, mod_count}.
CommandResult skyrend_status(App& app, const CommandCall& call);

void register_build_update_commands(CommandRegistry& registry);

}  // namespace quilmora
