#include "app/self_update/self_update.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "app/builds/running_games.hpp"
#include "app/builds/runtime_archive.hpp"
#include "app/commands/app_config.hpp"
#include "app/net/http_client.hpp"
#include "app/os/os_services.hpp"
#include "app/os/platform.hpp"
#include "app/os/posix/folder_swap.hpp"
#include "app/os/posix/portable.hpp"
#include "core/launcher_error.hpp"
#include "core/url_policy.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

// Names of the folders the updater leaves beside the bundle only when it is
// interrupted: the unpacked new bundle before the swap, the old one after.
std::string staging_prefix(const fs::path& bundle_dir) {
  return "." + bundle_dir.filename().string() + ".update-";
}

constexpr std::string_view k_download_prefix = "quilmora-update-";

// A folder of an older launcher, named without its process id, is left alone
// this long: no download takes a day.
constexpr auto k_unowned_download_age = std::chrono::hours(24);

// A private folder under the system's temporary folder, removed with
// everything in it when the object goes or `remove` is called. Its name
// carries the process id, so a later start can tell a leftover from the
// download of a launcher that still runs.
class ScratchDir {
 public:
  static Result<ScratchDir, std::string> create() {
    std::string pattern = (fs::temp_directory_path() /
                           (std::string(k_download_prefix) + std::to_string(getpid()) + "-XXXXXX"))
                              .string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return fail(errno_text(errno, "cannot create a temporary folder"));
    }
    return ScratchDir(pattern);
  }
  ScratchDir(ScratchDir&& other) noexcept : m_path(std::move(other.m_path)) {
    other.m_path.clear();
  }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() { remove(); }
  // Before a restart: the process may end or be replaced before any
  // destructor runs.
  void remove() noexcept {
    if (!m_path.empty()) {
      std::error_code ignored;
      fs::remove_all(m_path, ignored);
      m_path.clear();
    }
  }
  const fs::path& path() const { return m_path; }

 private:
  explicit ScratchDir(fs::path path) : m_path(std::move(path)) {}
  fs::path m_path;
};

Result<void, std::string> require_bundle_layout(const fs::path& folder,
                                                const os::BundleLayout& layout,
                                                std::string_view what) {
  std::error_code error;
  if (!fs::is_directory(folder / layout.executable_dir, error) ||
      !fs::is_directory(folder / layout.resource_dir, error)) {
    return fail(std::string(what) + " " + folder.string() + " has no " +
                std::string(layout.executable_dir) + "/ and " + std::string(layout.resource_dir) +
                "/ folders");
  }
  return {};
}

// The process id in a download folder's name, or nothing for an older
// launcher's name ("quilmora-update-" and six random characters).
std::optional<pid_t> download_owner(std::string_view name) {
  name.remove_prefix(k_download_prefix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) {
    return std::nullopt;
  }
  pid_t pid = 0;
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_gone(pid_t pid) {
  // EPERM: it runs, under another user.
  return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH);
}

bool is_stale_download(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::error_code error;
  if (!name.starts_with(k_download_prefix) || !entry.is_directory(error) ||
      entry.is_symlink(error)) {
    return false;
  }
  if (const auto owner = download_owner(name)) {
    return *owner == getpid() || process_gone(*owner);
  }
  const auto written = entry.last_write_time(error);
  return !error && fs::file_time_type::clock::now() - written > k_unowned_download_age;
}

void remove_leftovers(const fs::path& bundle_dir) {
  const std::string prefix = staging_prefix(bundle_dir);
  std::error_code error;
  for (fs::directory_iterator it(bundle_dir.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

Result<std::string, std::string> fetch_feed(http::Client& client, const std::string& endpoint) {
  auto url = checked_request_url(endpoint);
  if (!url) {
    return fail(url.error().display());
  }
  http::Request request;
  request.url = *url;
  request.max_body_bytes = k_release_feed_max_bytes;
  auto response = client.send(request);
  if (!response) {
    return fail("cannot fetch the release feed: " + response.error());
  }
  if (response->status != 200) {
    return fail("the release feed answered HTTP " + std::to_string(response->status));
  }
  return std::move(response->body);
}

}  // namespace

Result<LauncherUpdater, std::string> LauncherUpdater::create(const UpdaterSettings& settings) {
  if (settings.endpoints.empty()) {
    return fail(std::string("no release feed endpoint is configured"));
  }
  auto key = parse_minisign_public_key_base64(settings.public_key);
  if (!key) {
    return fail(key.error());
  }
  return LauncherUpdater(settings.endpoints, *key);
}

Result<std::optional<LauncherRelease>, std::string> LauncherUpdater::check(
    std::string_view current_version) const {
  auto client = http::Client::create();
  if (!client) {
    return fail(client.error());
  }
  std::string last_error;
  for (const std::string& endpoint : m_endpoints) {
    auto feed = fetch_feed(*client, endpoint);
    if (!feed) {
      last_error = feed.error();
      continue;
    }
    return read_release_feed(*feed, current_version, os::platform_release_key());
  }
  return fail(last_error);
}

Result<fs::path, std::string> LauncherUpdater::download(const LauncherRelease& release,
                                                        const fs::path& folder) const {
  auto url = checked_request_url(release.url);
  if (!url) {
    return fail(url.error().display());
  }
  auto client = http::Client::create();
  if (!client) {
    return fail(client.error());
  }
  const fs::path package = folder / "package.zip";
  std::ofstream out(package, std::ios::binary | std::ios::trunc);
  if (!out) {
    return fail("cannot create " + package.string());
  }
  std::uint64_t received = 0;
  http::StreamHandler handler;
  handler.on_head = [](const http::Response& head) -> Result<void, std::string> {
    if (head.status != 200) {
      return fail("the release package answered HTTP " + std::to_string(head.status));
    }
    return {};
  };
  handler.on_data = [&out, &received,
                     &package](std::string_view chunk) -> Result<void, std::string> {
    received += chunk.size();
    if (received > k_launcher_package_max_bytes) {
      return fail(std::string("the release package is too large"));
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      return fail("cannot write " + package.string());
    }
    return {};
  };
  http::Request request;
  request.url = *url;
  request.wait = http::Wait::Download;  // a live download is never cut off
  auto response = client->stream(request, handler);
  if (!response) {
    return fail("cannot download the release package: " + response.error());
  }
  out.close();
  if (!out) {
    return fail("cannot write " + package.string());
  }
  return package;
}

Result<void, std::string> LauncherUpdater::install(const LauncherRelease& release,
                                                   const fs::path& package,
                                                   const fs::path& bundle_dir,
                                                   const std::string& executable_name,
                                                   const os::BundleLayout& layout) const {
  // The signature first: nothing outside the scratch folder is touched
  // before the package is known to be ours.
  const auto signature_text = base64_decode_strict(release.signature_base64);
  if (!signature_text) {
    return fail(std::string("the release's signature is not Base64"));
  }
  auto signature = parse_minisign_signature(*signature_text);
  if (!signature) {
    return fail(signature.error());
  }
  if (auto verified = verify_minisign_file(package, *signature, m_key); !verified) {
    return verified;
  }
  if (auto found = require_bundle_layout(bundle_dir, layout, "the application folder"); !found) {
    return found;
  }

  remove_leftovers(bundle_dir);
  std::string pattern =
      (bundle_dir.parent_path() / (staging_prefix(bundle_dir) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return fail(errno_text(errno, "cannot create a folder beside " + bundle_dir.string()));
  }
  const fs::path staging = pattern;
  // mkdtemp makes the folder private; the bundle must stay readable by all.
  chmod(staging.c_str(), 0755);
  // The new bundle: the package's top level, or its one application folder
  // (Quilmora.app) where the platform ships the bundle inside the package.
  const fs::path unpacked_bundle =
      layout.package_root.empty() ? staging : staging / layout.package_root;
  auto unpacked = [&]() -> Result<void, std::string> {
    if (auto extracted = extract_runtime_archive(package, staging); !extracted) {
      return extracted;
    }
    std::error_code error;
    if (!layout.package_root.empty() && !fs::is_directory(unpacked_bundle, error)) {
      return fail("the release package has no " + std::string(layout.package_root) + " folder");
    }
    if (auto found = require_bundle_layout(unpacked_bundle, layout, "the release package");
        !found) {
      return found;
    }
    // Without its executable the restart would start nothing.
    const std::string executable_entry = std::string(layout.executable_dir) + "/" + executable_name;
    const fs::path executable = unpacked_bundle / executable_entry;
    if (!fs::is_regular_file(executable, error) || access(executable.c_str(), X_OK) != 0) {
      return fail("the release package has no executable " + executable_entry);
    }
    // Durable before the swap, so a power loss right after it cannot leave
    // a bundle of empty files.
    return os::flush_folder_tree(staging);
  }();
  if (!unpacked) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return unpacked;
  }
  if (auto swapped = os::exchange_folders(bundle_dir, unpacked_bundle); !swapped) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return swapped;
  }
  // The old bundle now sits in the staging folder. The running process keeps
  // its open files; a failure here leaves a leftover the next install clears.
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  return {};
}

Result<void, std::string> require_writable_bundle(const fs::path& bundle_dir) {
  // The folder that receives the new bundle, then the bundle that is moved.
  for (const fs::path& folder : {bundle_dir.parent_path(), bundle_dir}) {
    if (access(folder.c_str(), W_OK | X_OK) == 0) {
      continue;
    }
    const int error = errno;
    if (error != EACCES && error != EPERM && error != EROFS) {
      return fail(errno_text(error, "cannot check " + folder.string()));
    }
    return fail("Нет прав на запись в папку " + folder.string() +
                ", поэтому лаунчер не может обновить себя. Попросите администратора этого "
                "компьютера установить обновление или перенесите лаунчер в папку, где у вас есть "
                "права на запись.");
  }
  return {};
}

void remove_stale_update_downloads(const fs::path& temp_dir) {
  std::error_code error;
  for (fs::directory_iterator it(temp_dir, error), end; !error && it != end; it.increment(error)) {
    if (is_stale_download(*it)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

void remove_stale_update_downloads() {
  std::error_code error;
  const fs::path temp_dir = fs::temp_directory_path(error);
  if (!error) {
    remove_stale_update_downloads(temp_dir);
  }
}

CommandResult check_launcher_update(App& app, const CommandCall&) {
  const std::string current(config::k_version);
  auto updater = LauncherUpdater::create(app.updater());
  if (!updater) {
    return fail(updater.error());
  }
  auto release = updater->check(current);
  if (!release) {
    return fail(release.error());
  }
  OrderedJson status;
  status["current_version"] = current;
  status["latest_version"] = *release ? OrderedJson((*release)->version) : OrderedJson(nullptr);
  status["update_available"] = release->has_value();
  return status;
}

CommandResult install_launcher_update(App& app, const CommandCall& call) {
  // The restarted launcher would not watch a running game, and its crash
  // would go unreported.
  if (any_game_running()) {
    return fail(std::string("Закройте игру перед обновлением лаунчера"));
  }
  auto updater = LauncherUpdater::create(app.updater());
  if (!updater) {
    return fail(updater.error());
  }
  auto release = updater->check(config::k_version);
  if (!release) {
    return fail(release.error());
  }
  if (!*release) {
    return fail(std::string(k_no_launcher_update));
  }
  const auto executable = os::running_executable();
  if (!executable) {
    return fail(std::string("cannot tell where the running launcher is"));
  }
  // Before the download: a launcher on a disk image, or in a folder this user
  // may not write to, can never be replaced.
  const fs::path bundle_dir = os::bundle_dir_of(os::running_platform().bundle, *executable);
  if (auto location = os::require_replaceable_location(bundle_dir); !location) {
    return fail(location.error());
  }
  if (auto writable = require_writable_bundle(bundle_dir); !writable) {
    return fail(writable.error());
  }
  auto scratch = ScratchDir::create();
  if (!scratch) {
    return fail(scratch.error());
  }
  auto package = updater->download(**release, scratch->path());
  if (!package) {
    return fail(package.error());
  }
  const os::BundleLayout layout = os::running_platform().bundle;
  if (auto installed = updater->install(**release, *package, os::bundle_dir_of(layout, *executable),
                                        executable->filename().string(), layout);
      !installed) {
    return fail(installed.error());
  }
  // The restart may replace this process before the destructor would run.
  scratch->remove();
  call.leave_unanswered();
  app.platform().request_restart();
  return OrderedJson(nullptr);
}

void register_self_update_commands(CommandRegistry& registry) {
  registry.add({"check_launcher_update", CommandMode::Worker, {}, check_launcher_update});
  registry.add({"install_launcher_update", CommandMode::Worker, {}, install_launcher_update});
}

}  // namespace quilmora
