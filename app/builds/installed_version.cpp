/*
 * Links a build's stored record to version folders on disk. Activation reads the record first, so
 * a version that is already current is confirmed without being activated again. The completeness
 * check and the root lookup test the version name before they build a path from it. The functions
 * keep no state; what connects them is the record in the build root.
 */
#include "app/builds/installed_version.hpp"

#include <system_error>

#include "core/utf8_text.hpp"
#include "core/version_store.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_placeholder = "${version_root}";

}  // namespace

Result<ActiveVersion, std::string> activate_confirmed_version(const fs::path& build_root,
                                                              std::string_view version) {
  const auto current = read_active_version(build_root);
  // A record that cannot be read takes the same branch as one naming another version. When "2" is
  // asked for and is already current, the branch is skipped and confirmation alone runs.
  if (!current || current->current != version) {
    if (auto activated = activate_version(build_root, version); !activated) {
      return fail(activated.error().display());
    }
  }
  auto confirmed = confirm_active_version(build_root);
  if (!confirmed) {
    return fail(confirmed.error().display());
  }
  return std::move(*confirmed);
}

bool installed_version_is_complete(const fs::path& build_root, const UpdateManifest& manifest) {
  if (!is_plain_version_name(manifest.version)) {
    return false;
  }
  const fs::path root = version_root_of(build_root, manifest.version);
  std::error_code error;
  if (!fs::is_regular_file(root / k_launch_profile_file, error)) {
    return false;
  }
  for (const Artifact& artifact : manifest.artifacts) {
    if (!verify_staged_artifact(root, artifact)) {
      return false;
    }
  }
  return true;
}

std::optional<fs::path> active_version_root(const fs::path& build_root) {
  const auto record = read_active_version(build_root);
  if (!record || !is_plain_version_name(record->current)) {
    return std::nullopt;
  }
  fs::path root = version_root_of(build_root, record->current);
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    return std::nullopt;
  }
  return root;
}

// One pass from left to right that goes on after the placeholder in the input, so a placeholder
// inside the inserted path is not expanded again. With the root "/v/1", "${version_root}/a" gives
// "/v/1/a".
std::string expand_version_root(std::string_view text, const fs::path& version_root) {
  const std::string replacement = utf8_lossy(version_root.native());
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(k_placeholder, start);
    if (found == std::string_view::npos) {
      out.append(text.substr(start));
      return out;
    }
    out.append(text.substr(start, found - start));
    out.append(replacement);
    start = found + k_placeholder.size();
  }
}

}  // namespace quilmora
