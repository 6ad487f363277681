#pragma once
// The launcher's self-update: the release feed, the signed package, and the
// replacement of the application bundle: the folder laid out as the platform
// table's BundleLayout says (bin/ and resources/ on Linux, the whole
// Quilmora.app on macOS), found from the running executable's path.
//
// The package's minisign signature is checked against the configured public
// key before anything is written outside a private temporary folder. The new
// bundle is unpacked beside the old one and the two are exchanged in one
// rename, so a crash at any moment leaves a bundle that starts.
//
// The commands run on the worker threads; the updater keeps no state between
// calls. Failures are the updater's own (English) texts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/app.hpp"
#include "app/commands/command_registry.hpp"
#include "app/os/platform.hpp"
#include "app/self_update/release_feed.hpp"
#include "core/minisign.hpp"
#include "core/result.hpp"

namespace quilmora {

inline constexpr std::string_view k_no_launcher_update = "Новая версия лаунчера не найдена";

// A package larger than this is refused while it downloads.
inline constexpr std::uint64_t k_launcher_package_max_bytes = 1024ULL * 1024 * 1024;

class LauncherUpdater {
 public:
  // Fails when no endpoint is configured or the public key setting is not
  // the Base64 of a minisign public key file.
  static Result<LauncherUpdater, std::string> create(const UpdaterSettings& settings);

  // Fetches the feed (the endpoints in order, the first answer wins) and
  // returns the newer release for this platform, or nothing.
  Result<std::optional<LauncherRelease>, std::string> check(std::string_view current_version) const;

  // Downloads the release's package into `folder` and returns its path.
  Result<std::filesystem::path, std::string> download(const LauncherRelease& release,
                                                      const std::filesystem::path& folder) const;

  // Checks `package` against the release's signature and then replaces the
  // bundle `bundle_dir` with the package's contents (its top level, or its
  // `layout.package_root` folder). The new bundle must hold
  // `layout.executable_dir`/`executable_name` so the restart finds the new
  // launcher, and it takes `bundle_dir`'s name. On failure the bundle is as it
  // was.
  Result<void, std::string> install(
      const LauncherRelease& release, const std::filesystem::path& package,
      const std::filesystem::path& bundle_dir, const std::string& executable_name,
      const os::BundleLayout& layout = os::running_platform().bundle) const;

 private:
  LauncherUpdater(std::vector<std::string> endpoints, MinisignPublicKey key)
      : m_endpoints(std::move(endpoints)), m_key(key) {}

  std::vector<std::string> m_endpoints;
  MinisignPublicKey m_key;
};

// Whether this user may replace the bundle at `bundle_dir`: the swap writes
// into the folder that holds it and moves the bundle itself, so both must be
// writable (a user who is not an administrator cannot write to
// /Applications, nor to an app another user copied there). Checked before
// anything is downloaded. Fails with the user's text naming the folder, or
// with the system's text when it cannot tell. Any thread.
Result<void, std::string> require_writable_bundle(const std::filesystem::path& bundle_dir);

// Downloads of the self-update live in folders named
// "quilmora-update-<pid>-XXXXXX" under the system's temporary folder, and go
// with the command that made them; a restart or a crash can still leave one
// behind. Removes from `temp_dir` those whose process no longer runs, those
// of this process id (a restart in place keeps it, and at start no update
// of ours runs yet), and the ones older launchers named without a process
// id once they are a day old. Keeps everything else: another launcher may be
// downloading. Never follows a link; failures are ignored. Run once at start.
void remove_stale_update_downloads(const std::filesystem::path& temp_dir);
void remove_stale_update_downloads();

CommandResult check_launcher_update(App& app, const CommandCall& call);
// Refused with "Закройте игру перед обновлением лаунчера" while a game this
// launcher watches runs (app/builds/running_games.hpp).
CommandResult install_launcher_update(App& app, const CommandCall& call);

void register_self_update_commands(CommandRegistry& registry);

}  // namespace quilmora
