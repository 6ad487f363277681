#include "app/builds/build_update_commands.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "app/builds/artifact_fetch.hpp"
#include "app/builds/artifact_reuse.hpp"
#include "app/builds/install_io.hpp"
#include "app/builds/installed_version.hpp"
#include "app/builds/profile_step.hpp"
#include "app/builds/running_games.hpp"
#include "app/builds/runtime_archive.hpp"
#include "app/builds/update_channel.hpp"
#include "app/os/os_services.hpp"
#include "core/launcher_error.hpp"
#include "core/version_store.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

bool exists_at_all(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

Result<void, std::string> remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) {
    return fail(errno_text(error.value(), path.string()));
  }
  return {};
}

OrderedJson update_result(const UpdateManifest& manifest) {
  OrderedJson result = OrderedJson::object();
  result["version"] = manifest.version;
  result["artifacts"] = static_cast<std::uint64_t>(manifest.artifacts.size());
  result["activated"] = true;
  return result;
}

std::optional<std::string> current_version_of(const fs::path& build_root) {
  auto record = read_active_version(build_root);
  if (!record) {
    return std::nullopt;
  }
  return std::move(record)->current;
}

Result<UpdateManifest, std::string> verified_manifest(App& app, const GameBuild& build,
                                                      const fs::path& build_root) {
  auto channel = update_channel_from(app, build_root, build.channel_resource);
  if (!channel) {
    return fail(std::move(channel).error());
  }
  return fetch_verified_manifest_from(std::move(channel).value(), build.identity);
}

// The profile step of the build, on the folder that holds the version.
Result<void, std::string> profile_step(const GameBuild& build, const fs::path& root) {
  return build.platform_profile ? select_platform_profile(root) : require_launch_profile(root);
}

// Makes the version current (the main build leaves a current version's
// record as it is) and confirms it where the build does.
Result<void, std::string> activate_for(const GameBuild& build, const fs::path& build_root,
                                       const std::string& version) {
  if (build.confirm) {
    if (auto active = activate_confirmed_version(build_root, version); !active) {
      return fail(std::move(active).error());
    }
    return {};
  }
  if (current_version_of(build_root) == version) {
    return {};
  }
  if (auto active = activate_version(build_root, version); !active) {
    return fail(active.error().display());
  }
  return {};
}

Result<void, std::string> remove_leftover(const fs::path& staging) {
  if (!exists_at_all(staging)) {
    return {};
  }
  return remove_tree(staging);
}

// What an installed version root lacks: the positions of the artifacts that
// fail their check, and whether the profile is there; with the stamps of the
// artifacts that passed, taken right after their check.
struct VersionCheck {
  std::vector<std::size_t> failing;
  CheckedFiles passing;
  bool profile = false;
  bool complete() const { return failing.empty() && profile; }
  bool fails(std::size_t pos) const {
    return std::find(failing.begin(), failing.end(), pos) != failing.end();
  }
};

VersionCheck check_version_root(const fs::path& root, const UpdateManifest& manifest) {
  VersionCheck check;
  std::error_code error;
  check.profile = fs::is_regular_file(root / k_launch_profile_file, error);
  for (std::size_t pos = 0; pos < manifest.artifacts.size(); ++pos) {
    const Artifact& artifact = manifest.artifacts[pos];
    if (!verify_staged_artifact(root, artifact)) {
      check.failing.push_back(pos);
    } else if (const auto stamp = file_stamp(root / artifact.path)) {
      check.passing.insert_or_assign(artifact.path, *stamp);
    }
  }
  return check;
}

bool is_archive(const Artifact& artifact) {
  return artifact.path.ends_with(".zip");
}

// In an install every file is written in manifest order, so the last to name
// a path wins. A repair unpacks an archive again out of that order, so the
// archive at `pos` leaves out what a later artifact or a later archive in the
// version root provides. `placed` says whether the failing archives were
// brought in already; before that, their place in the order still puts them
// after this one.
EntrySet provided_after(const fs::path& root, const UpdateManifest& manifest,
                        const VersionCheck& check, std::size_t pos, bool placed) {
  EntrySet provided;
  for (std::size_t later = pos + 1; later < manifest.artifacts.size(); ++later) {
    const Artifact& artifact = manifest.artifacts[later];
    if (const auto path = safe_entry_path(artifact.path)) {
      provided.insert(*path);
    }
    if (is_archive(artifact) && (placed || !check.fails(later))) {
      // A checked archive lists: an unreadable one is repaired first anyway.
      if (auto entries = archive_file_entries(root / artifact.path)) {
        provided.merge(*entries);
      }
    }
  }
  return provided;
}

// Brings every failing artifact of an installed version root over its place
// and unpacks a failing archive again over its own entries; without the
// profile, every archive is unpacked again too, since the profile may come
// from one. The player's own files in the root are never touched.
Result<void, std::string> repair_version(App& app, const GameBuild& build,
                                         const fs::path& build_root, const UpdateManifest& manifest,
                                         const fs::path& root, const VersionCheck& check) {
  CheckedFiles placed;
  EntrySet written;
  ArtifactFetch fetch{build_root, manifest, check.failing, root, build.event_channel};
  fetch.checked = &placed;
  fetch.written = &written;
  fetch.skip_entries = [&](std::size_t pos) {
    return provided_after(root, manifest, check, pos, false);
  };
  if (auto fetched = fetch_artifacts(app, fetch); !fetched) {
    return fetched;
  }
  if (!check.profile) {
    for (std::size_t pos = 0; pos < manifest.artifacts.size(); ++pos) {
      const Artifact& artifact = manifest.artifacts[pos];
      if (is_archive(artifact) && !check.fails(pos)) {
        placed.clear();
        const EntrySet skip = provided_after(root, manifest, check, pos, true);
        if (auto unpacked = extract_runtime_archive(root / artifact.path, root, skip, &written);
            !unpacked) {
          return unpacked;
        }
      }
    }
  }
  if (auto profiled = profile_step(build, root); !profiled) {
    return profiled;
  }
  written.insert(std::string(k_launch_profile_file));
  // The last check, as the commit's in an install: an archive unpacked again
  // may have written over an artifact before it. Files untouched since their
  // check are not hashed again.
  placed.erase(std::string(k_launch_profile_file));
  CheckedFiles unchanged = check.passing;
  for (auto& [path, stamp] : placed) {
    unchanged.insert_or_assign(path, stamp);
  }
  if (auto verified = verify_staged_artifacts(root, manifest, unchanged); !verified) {
    return fail(verified.error().display());
  }
  // The repaired files were not flushed one by one; the version is activated
  // only once they are durable. Only they are flushed: the player's worlds
  // beside them may be large, or not even readable by the launcher.
  return os::flush_written_files(root, written);
}

// Counts the entries of `mods` whose extension is exactly "jar".
std::uint64_t count_jars(const fs::path& mods) {
  std::error_code error;
  fs::directory_iterator it(mods, error);
  std::uint64_t count = 0;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".jar") {
      ++count;
    }
  }
  return count;
}

}  // namespace

Result<OrderedJson, std::string> check_build(App& app, const GameBuild& build) {
  auto data_root = app.data_root();
  if (!data_root) {
    return fail(std::move(data_root).error());
  }
  const fs::path build_root = build_root_of(*data_root, build);
  const std::optional<std::string> current = current_version_of(build_root);
  auto manifest = verified_manifest(app, build, build_root);
  if (!manifest) {
    return fail(std::move(manifest).error());
  }
  OrderedJson status = OrderedJson::object();
  status["current_version"] = current ? OrderedJson(*current) : OrderedJson(nullptr);
  status["latest_version"] = manifest->version;
  status["update_available"] = !current || *current != manifest->version;
  return status;
}

Result<OrderedJson, std::string> install_build(App& app, const GameBuild& build) {
  auto data_root = app.data_root();
  if (!data_root) {
    return fail(std::move(data_root).error());
  }
  const fs::path build_root = build_root_of(*data_root, build);
  auto verified = verified_manifest(app, build, build_root);
  if (!verified) {
    return fail(std::move(verified).error());
  }
  const UpdateManifest& manifest = *verified;
  const fs::path staging = staging_dir_of(build_root, manifest.version);
  const fs::path root = version_root_of(build_root, manifest.version);

  std::error_code error;
  if (fs::is_directory(root, error)) {
    const VersionCheck check = check_version_root(root, manifest);
    if (!check.complete()) {
      // Replacing files under a running game breaks it, also under one that
      // an earlier run of the launcher started.
      if (game_running(build) || recorded_game_running(build_root)) {
        return fail(std::string(k_close_game_before_repair));
      }
      keep_finished_files(build_root, manifest, staging);
      if (auto removed = remove_leftover(staging); !removed) {
        return fail(std::move(removed).error());
      }
      prune_part_files(build_root, manifest);
      if (auto repaired = repair_version(app, build, build_root, manifest, root, check);
          !repaired) {
        return fail(std::string(build.install_error_prefix) + repaired.error());
      }
    }
    if (auto removed = remove_leftover(staging); !removed) {
      return fail(std::move(removed).error());
    }
    remove_part_files(build_root);
    // The list only helps later installs find files; a failure to write it
    // costs a download then, never this install.
    (void)record_installed_manifest(build_root, manifest);
    if (auto active = activate_for(build, build_root, manifest.version); !active) {
      return fail(std::move(active).error());
    }
    return update_result(manifest);
  }

  keep_finished_files(build_root, manifest, staging);
  if (auto removed = remove_leftover(staging); !removed) {
    return fail(std::move(removed).error());
  }
  if (auto created = make_directories(staging); !created) {
    return fail(std::move(created).error());
  }
  prune_part_files(build_root, manifest);
  std::vector<std::size_t> every(manifest.artifacts.size());
  for (std::size_t pos = 0; pos < every.size(); ++pos) {
    every[pos] = pos;
  }
  CheckedFiles checked;
  ArtifactFetch fetch{build_root, manifest, std::move(every), staging, build.event_channel};
  fetch.checked = &checked;
  auto staged = fetch_artifacts(app, fetch);
  if (staged) {
    staged = profile_step(build, staging);
    // The profile step may write the profile over an artifact of that name.
    checked.erase(std::string(k_launch_profile_file));
  }
  if (staged) {
    // Nothing above flushed a file: the version is made durable once, whole,
    // before the rename that commits it.
    staged = os::flush_folder_tree(staging);
  }
  if (!staged) {
    // The part files and the finished files stay for the next install.
    keep_finished_files(build_root, manifest, staging);
    (void)remove_tree(staging);  // the failure being reported matters more
    return fail(std::string(build.install_error_prefix) + staged.error());
  }

  // From here on a failure leaves the staging folder for the next install.
  if (auto committed =
          commit_staged_version(build_root, manifest.version, staging, manifest, checked);
      !committed) {
    return fail(committed.error().display());
  }
  remove_part_files(build_root);
  (void)record_installed_manifest(build_root, manifest, checked);
  if (auto active = activate_version(build_root, manifest.version); !active) {
    return fail(active.error().display());
  }
  if (build.confirm) {
    if (auto confirmed = confirm_active_version(build_root); !confirmed) {
      return fail(confirmed.error().display());
    }
  }
  return update_result(manifest);
}

CommandResult check_update(App& app, const CommandCall&) {
  return check_build(app, main_game_build());
}

CommandResult install_update(App& app, const CommandCall&) {
  return install_build(app, main_game_build());
}

CommandResult check_skyrend_update(App& app, const CommandCall&) {
  return check_build(app, skyrend_game_build());
}

CommandResult install_skyrend_update(App& app, const CommandCall&) {
  return install_build(app, skyrend_game_build());
}

CommandResult skyrend_status(App& app, const CommandCall&) {
  auto data_root = app.data_root();
  if (!data_root) {
    return fail(std::move(data_root).error());
  }
  const fs::path build_root = build_root_of(*data_root, skyrend_game_build());
  const std::optional<std::string> current = current_version_of(build_root);
  std::uint64_t mods = 0;
  bool ready = false;
  if (const auto root = active_version_root(build_root)) {
    mods = count_jars(*root / "game" / "mods");
    std::error_code error;
    ready = fs::is_regular_file(*root / k_launch_profile_file, error) && mods > 0;
  }
  OrderedJson status = OrderedJson::object();
  status["ready"] = ready;
  status["current_version"] = current ? OrderedJson(*current) : OrderedJson(nullptr);
  status["source_path"] = build_root.string();
  status["mod_count"] = mods;
  return status;
}

void register_build_update_commands(CommandRegistry& registry) {
  registry.add({"check_update", CommandMode::Blocking, {}, check_update});
  registry.add({"install_update", CommandMode::Blocking, {}, install_update});
  registry.add({"check_skyrend_update", CommandMode::Blocking, {}, check_skyrend_update});
  registry.add({"install_skyrend_update", CommandMode::Blocking, {}, install_skyrend_update});
  registry.add({"skyrend_status", CommandMode::Inline, {}, skyrend_status});
}

}  // namespace quilmora
