/*
 * Turns each installed version's artifact list into an index of local files, and copies an
 * artifact out of it. record_installed_manifest writes a list as JSON; ReuseIndex::load reads the
 * lists back into two maps, digest to files and file to checked digest and stamp. bring takes its
 * candidates from the active version's path and the first map, and uses the second to decide
 * whether a clone still needs hashing. A version's files are found by digest only if its list was
 * written before load ran. A damaged list, entry or stamp is dropped without an error and only
 * shrinks the index.
 */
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

// Compares the folders on disk, not their spelling, so two different paths to one folder match. A
// path that does not exist gives an error and counts as different.
bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

// The error is read last because file_size reports a failure through it; a missing file or a
// folder gives false.
bool has_size(const fs::path& file, std::uint64_t size) {
  std::error_code error;
  return fs::is_regular_file(file, error) && fs::file_size(file, error) == size && !error;
}

constexpr std::string_view k_stamp_keys[] = {"device", "inode", "size", "modified_ns",
                                             "changed_ns"};

OrderedJson stamp_document(const FileStamp& stamp) {
  OrderedJson document = OrderedJson::object();
  document["device"] = stamp.device;
  document["inode"] = stamp.inode;
  document["size"] = stamp.size;
  document["modified_ns"] = stamp.modified_ns;
  document["changed_ns"] = stamp.changed_ns;
  return document;
}

// A missing or malformed stamp drops only the stamp: the entry still serves as a candidate by its
// digest, and its copy is then hashed.
std::optional<FileStamp> stamp_from(const Json& entry) {
  if (!entry.contains("stamp") || !entry["stamp"].is_object()) {
    return std::nullopt;
  }
  const Json& document = entry["stamp"];
  for (const std::string_view key : k_stamp_keys) {
    if (!document.contains(key) || !document[key].is_number_integer()) {
      return std::nullopt;
    }
  }
  // The loop above lets negative integers through, which only the two times may be; read as
  // unsigned, a negative size would become a huge one.
  if (!document["device"].is_number_unsigned() || !document["inode"].is_number_unsigned() ||
      !document["size"].is_number_unsigned()) {
    return std::nullopt;
  }
  FileStamp stamp;
  stamp.device = document["device"].get<std::uint64_t>();
  stamp.inode = document["inode"].get<std::uint64_t>();
  stamp.size = document["size"].get<std::uint64_t>();
  stamp.modified_ns = document["modified_ns"].get<std::int64_t>();
  stamp.changed_ns = document["changed_ns"].get<std::int64_t>();
  return stamp;
}

// One file of a version's list.
struct ListedFile {
  fs::path relative;
  std::string sha256;
  std::optional<FileStamp> stamp;  // as it was when it was checked
};

// The files of one list; none when it is unreadable or malformed, and
// without the entries that are malformed or name an unsafe path.
std::vector<ListedFile> read_list(const fs::path& list) {
  auto bytes = read_file_bytes(list, k_largest_list);
  if (!bytes) {
    return {};
  }
  auto document = parse_strict_json(*bytes);
  if (!document || !document->is_object() || !document->contains("artifacts") ||
      !(*document)["artifacts"].is_array()) {
    return {};
  }
  std::vector<ListedFile> files;
  for (const Json& entry : (*document)["artifacts"]) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
        !entry.contains("sha256") || !entry["sha256"].is_string()) {
      continue;
    }
    auto relative = safe_entry_path(entry["path"].get<std::string>());
    // An empty path would make the version root itself a candidate file.
    if (!relative || relative->empty()) {
      continue;
    }
    files.push_back({std::move(*relative), entry["sha256"].get<std::string>(), stamp_from(entry)});
  }
  return files;
}

}  // namespace

void ReuseIndex::add_list(const fs::path& list, const fs::path& root) {
  for (ListedFile& listed : read_list(list)) {
    fs::path file = root / listed.relative;
    if (listed.stamp) {
      // The digest is copied here and moved only below, so this step has to come first. Of two
      // entries with the same path, the later one's stamp stays.
      m_checked.insert_or_assign(file, Checked{listed.sha256, *listed.stamp});
    }
    m_by_digest[std::move(listed.sha256)].push_back(std::move(file));
  }
}

fs::path installed_manifests_dir(const fs::path& build_root) {
  return build_root / "installed-manifests";
}

Result<void, std::string> record_installed_manifest(const fs::path& build_root,
                                                    const UpdateManifest& manifest,
                                                    const CheckedFiles& checked) {
  const fs::path dir = installed_manifests_dir(build_root);
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    return fail(errno_text(error.value(), dir.string()));
  }
  const fs::path list = dir / (manifest.version + ".json");
  // A version recorded again (found complete, or repaired) keeps the stamps
  // of its files that were checked before: a file changed since, or
  // replaced, no longer matches its stamp anyway.
  std::map<fs::path, ListedFile> before;
  // The old list has to be read before atomic_json replaces it at the end, or its stamps would be
  // lost.
  for (ListedFile& listed : read_list(list)) {
    before.insert_or_assign(listed.relative, std::move(listed));
  }
  OrderedJson artifacts = OrderedJson::array();
  for (const Artifact& artifact : manifest.artifacts) {
    OrderedJson entry = OrderedJson::object();
    entry["path"] = artifact.path;
    entry["size"] = artifact.size;
    entry["sha256"] = artifact.sha256;
    if (const auto known = checked.find(artifact.path); known != checked.end()) {
      entry["stamp"] = stamp_document(known->second);
    } else if (const auto relative = safe_entry_path(artifact.path)) {
      const auto old = before.find(*relative);
      // The old stamp vouches only for the digest it was recorded with. If the list had a.jar with
      // digest X and the manifest now gives it digest Y, the entry is written without a stamp.
      if (old != before.end() && old->second.sha256 == artifact.sha256 && old->second.stamp) {
        entry["stamp"] = stamp_document(*old->second.stamp);
      }
    }
    artifacts.push_back(std::move(entry));
  }
  OrderedJson document = OrderedJson::object();
  document["version"] = manifest.version;
  document["artifacts"] = std::move(artifacts);
  if (auto written = atomic_json(list, document); !written) {
    return fail(written.error().display());
  }
  return {};
}

ReuseIndex ReuseIndex::load(const fs::path& build_root, const fs::path& target_root) {
  ReuseIndex index;
  // The folder being filled is no source for itself, so during a repair of the active version
  // there is no active root to try.
  if (auto active = active_version_root(build_root); active && !same_path(*active, target_root)) {
    index.m_active_root = std::move(active);
  }
  std::error_code error;
  // Without the folder of lists the error is set at once, the loop does not run, and the index
  // holds at most the active root.
  fs::directory_iterator it(installed_manifests_dir(build_root), error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path& list = it->path();
    const std::string version = list.stem().string();
    // The name becomes part of a path, so it is checked before version_root_of uses it.
    // "1.2.0.json" gives "1.2.0", as stem() cuts only the last extension.
    if (list.extension() != ".json" || !is_plain_version_name(version)) {
      continue;
    }
    const fs::path root = version_root_of(build_root, version);
    // A separate error code, so that one unreadable version root does not end the loop over the
    // others.
    std::error_code root_error;
    if (!fs::is_directory(root, root_error) || same_path(root, target_root)) {
      continue;
    }
    index.add_list(list, root);
  }
  return index;
}

bool ReuseIndex::bring(const Artifact& artifact, const fs::path& to) const {
  std::vector<fs::path> candidates;
  // The active version's file goes first, picked by path alone: its content may differ, which the
  // check of the copy finds out.
  if (m_active_root) {
    candidates.push_back(*m_active_root / artifact.path);
  }
  if (const auto found = m_by_digest.find(artifact.sha256); found != m_by_digest.end()) {
    candidates.insert(candidates.end(), found->second.begin(), found->second.end());
  }
  std::size_t tried = 0;
  for (const fs::path& candidate : candidates) {
    // Only candidates of the right size count, including those whose clone fails. With one of the
    // wrong size followed by five of the right size, the first four of those five are tried and
    // the last is not.
    if (tried == k_most_candidates) {
      break;
    }
    if (!has_size(candidate, artifact.size)) {
      continue;
    }
    ++tried;
    // Taken before the clone, so that holds_checked_bytes can compare it with a stamp taken
    // afterwards and notice a write in between.
    const auto before = file_stamp(candidate);
    const auto copied = os::clone_file(candidate, to);
    if (!copied) {
      continue;
    }
    if (holds_checked_bytes(artifact, candidate, before, *copied) && has_size(to, artifact.size)) {
      return true;
    }
    // The copy is checked, not the original: it is what gets installed.
    const auto digest = sha256_file(to);
    if (digest && *digest == artifact.sha256 && has_size(to, artifact.size)) {
      return true;
    }
  }
  std::error_code error;
  // Clears away a copy that failed its check. This also runs when there was no candidate at all,
  // so after false nothing is meant to remain at `to`.
  fs::remove(to, error);
  return false;
}

bool ReuseIndex::holds_checked_bytes(const Artifact& artifact, const fs::path& file,
                                     const std::optional<FileStamp>& before,
                                     os::CopyKind copy) const {
  // Any other kind of copy wrote its bytes anew, so the original's stamp proves nothing about them
  // and the copy is hashed.
  if (copy != os::CopyKind::SharedBlocks || !before) {
    return false;
  }
  // Found by path as add_list built it, root / relative; a candidate path that compares unequal is
  // simply not found, and its copy is hashed. With a listed modified_ns of 100, the stamps before
  // and after the clone must both say 100 too; a write during the clone that makes the second 250
  // gives false.
  const auto known = m_checked.find(file);
  // The list's digest is the file's as it was checked: the same path in the
  // active version often held another content of the artifact.
  return known != m_checked.end() && known->second.sha256 == artifact.sha256 &&
         known->second.stamp == *before && before->size == artifact.size &&
         file_stamp(file) == before;
}

}  // namespace quilmora
