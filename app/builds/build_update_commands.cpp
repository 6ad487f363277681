#include "app/builds/build_update_commands.hpp"

#include <system_error>

#include "app/builds/download.hpp"
#include "app/builds/install_io.hpp"
#include "app/builds/installed_version.hpp"
#include "app/builds/profile_step.hpp"
#include "app/builds/runtime_archive.hpp"
#include "app/builds/update_channel.hpp"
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

// Steps that end in the staging folder: every artifact, then the profile.
Result<void, std::string> stage_version(App& app, const GameBuild& build,
                                        const UpdateManifest& manifest, const fs::path& staging) {
  auto client = http::Client::create();
  if (!client) {
    return fail(std::move(client).error());
  }
  // One client for the whole build: the artifacts come one after the other
  // over the same connection instead of a new handshake each.
  for (const Artifact& artifact : manifest.artifacts) {
    if (auto done = install_artifact(app, *client, staging, artifact, build.event_channel); !done) {
      return done;
    }
  }
  return build.platform_profile ? select_platform_profile(staging)
                                : require_launch_profile(staging);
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

Result<void, std::string> install_artifact(App& app, http::Client& client,
                                           const fs::path& staging_dir, const Artifact& artifact,
                                           std::string_view channel) {
  const fs::path destination = staging_dir / artifact.path;
  if (auto parents = make_directories(destination.parent_path()); !parents) {
    return parents;
  }
  // Each part file is moved to its final name before the next download, so
  // a.jar and a.zip may share a.download one after the other.
  const fs::path part = part_file_path(destination);
  if (auto downloaded = download_file(app, client, artifact.url, part, channel); !downloaded) {
    return downloaded;
  }
  std::error_code error;
  fs::rename(part, destination, error);
  if (error) {
    return fail(errno_text(error.value(), destination.string()));
  }
  if (auto checked = verify_staged_artifact(staging_dir, artifact); !checked) {
    return fail(checked.error().display());
  }
  if (artifact.path.ends_with(".zip")) {
    return extract_runtime_archive(destination, staging_dir);
  }
  return {};
}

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

  if (build.skip_download_when_complete && installed_version_is_complete(build_root, manifest)) {
    if (exists_at_all(staging)) {
      if (auto removed = remove_tree(staging); !removed) {
        return fail(std::move(removed).error());
      }
    }
    if (auto active = activate_confirmed_version(build_root, manifest.version); !active) {
      return fail(std::move(active).error());
    }
    return update_result(manifest);
  }

  if (exists_at_all(staging)) {
    if (auto removed = remove_tree(staging); !removed) {
      return fail(std::move(removed).error());
    }
  }
  if (auto created = make_directories(staging); !created) {
    return fail(std::move(created).error());
  }
  if (auto staged = stage_version(app, build, manifest, staging); !staged) {
    (void)remove_tree(staging);  // the failure being reported matters more
    return fail(std::string(build.install_error_prefix) + staged.error());
  }

  // From here on a failure leaves the staging folder for the next install.
  if (auto committed = commit_staged_version(build_root, manifest.version, staging, manifest);
      !committed) {
    return fail(committed.error().display());
  }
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
