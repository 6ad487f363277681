#include "app/builds/artifact_reuse.hpp"

#include <system_error>

#include "app/builds/installed_version.hpp"
#include "app/builds/runtime_archive.hpp"
#include "app/os/os_services.hpp"
#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/file_bytes.hpp"
#include "core/strict_json.hpp"
#include "core/version_store.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

// A list holds one line a few hundred bytes long per artifact.
constexpr std::size_t k_largest_list = 64 * 1024 * 1024;
// Candidates tried for one artifact before it is downloaded instead.
constexpr std::size_t k_most_candidates = 4;

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

bool has_size(const fs::path& file, std::uint64_t size) {
  std::error_code error;
  return fs::is_regular_file(file, error) && fs::file_size(file, error) == size && !error;
}

// The files of one list whose content the index may offer.
void add_list(const fs::path& list, const fs::path& root,
              std::map<std::string, std::vector<fs::path>>& by_digest) {
  auto bytes = read_file_bytes(list, k_largest_list);
  if (!bytes) {
    return;
  }
  auto document = parse_strict_json(*bytes);
  if (!document || !document->is_object() || !document->contains("artifacts") ||
      !(*document)["artifacts"].is_array()) {
    return;
  }
  for (const Json& entry : (*document)["artifacts"]) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
        !entry.contains("sha256") || !entry["sha256"].is_string()) {
      continue;
    }
    const auto relative = safe_entry_path(entry["path"].get<std::string>());
    if (!relative || relative->empty()) {
      continue;
    }
    by_digest[entry["sha256"].get<std::string>()].push_back(root / *relative);
  }
}

}  // namespace

fs::path installed_manifests_dir(const fs::path& build_root) {
  return build_root / "installed-manifests";
}

Result<void, std::string> record_installed_manifest(const fs::path& build_root,
                                                    const UpdateManifest& manifest) {
  const fs::path dir = installed_manifests_dir(build_root);
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    return fail(errno_text(error.value(), dir.string()));
  }
  OrderedJson artifacts = OrderedJson::array();
  for (const Artifact& artifact : manifest.artifacts) {
    OrderedJson entry = OrderedJson::object();
    entry["path"] = artifact.path;
    entry["size"] = artifact.size;
    entry["sha256"] = artifact.sha256;
    artifacts.push_back(std::move(entry));
  }
  OrderedJson document = OrderedJson::object();
  document["version"] = manifest.version;
  document["artifacts"] = std::move(artifacts);
  if (auto written = atomic_json(dir / (manifest.version + ".json"), document); !written) {
    return fail(written.error().display());
  }
  return {};
}

ReuseIndex ReuseIndex::load(const fs::path& build_root, const fs::path& target_root) {
  ReuseIndex index;
  if (auto active = active_version_root(build_root); active && !same_path(*active, target_root)) {
    index.m_active_root = std::move(active);
  }
  std::error_code error;
  fs::directory_iterator it(installed_manifests_dir(build_root), error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path& list = it->path();
    const std::string version = list.stem().string();
    if (list.extension() != ".json" || !is_plain_version_name(version)) {
      continue;
    }
    const fs::path root = version_root_of(build_root, version);
    std::error_code root_error;
    if (!fs::is_directory(root, root_error) || same_path(root, target_root)) {
      continue;
    }
    add_list(list, root, index.m_by_digest);
  }
  return index;
}

bool ReuseIndex::bring(const Artifact& artifact, const fs::path& to) const {
  std::vector<fs::path> candidates;
  if (m_active_root) {
    candidates.push_back(*m_active_root / artifact.path);
  }
  if (const auto found = m_by_digest.find(artifact.sha256); found != m_by_digest.end()) {
    candidates.insert(candidates.end(), found->second.begin(), found->second.end());
  }
  std::size_t tried = 0;
  for (const fs::path& candidate : candidates) {
    if (tried == k_most_candidates) {
      break;
    }
    if (!has_size(candidate, artifact.size)) {
      continue;
    }
    ++tried;
    if (!os::clone_file(candidate, to)) {
      continue;
    }
    // The copy is checked, not the original: it is what gets installed.
    const auto digest = sha256_file(to);
    if (digest && *digest == artifact.sha256 && has_size(to, artifact.size)) {
      return true;
    }
  }
  std::error_code error;
  fs::remove(to, error);
  return false;
}

}  // namespace quilmora
