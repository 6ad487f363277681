#pragma once
// Finding an artifact's bytes on disk instead of downloading them again: the
// same file at the same path in the build's active version, or anywhere in the
// build's installed versions (a mod that moved or was renamed).
//
// The installed versions are found through the list of each one's artifacts,
// kept in "installed-manifests/<version>.json" in the build root, outside
// every version root, where the game never writes. A file found is cloned
// (never hard-linked: the game writes into its version root, and one version
// must never change another) and its copy is checked against the artifact's
// size and SHA-256 as if it had been downloaded.
//
// One copy is not hashed again: a clone that shares the blocks of a file this
// launcher checked when it committed that file's version, with the file's
// stamp unchanged since (same device, inode, size, modification and change
// times) and before and after the clone. Such a clone holds the very bytes
// that were checked; hashing it would only read them again.
//
// Runs on the install command's blocking worker thread; no shared state.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/os/os_services.hpp"
#include "core/manifest.hpp"
#include "core/result.hpp"
#include "core/version_store.hpp"

namespace quilmora {

// "installed-manifests" in the build root, and the list of one version there.
std::filesystem::path installed_manifests_dir(const std::filesystem::path& build_root);

// Writes the artifacts (path, size, sha256) of the manifest's version, which
// was just committed or found complete, each with its stamp from `checked`
// when it is there (the files whose content the install checked, as they
// were then), else with the stamp an earlier list of that version kept for
// the same path and content. Fails with the operating system's text.
Result<void, std::string> record_installed_manifest(const std::filesystem::path& build_root,
                                                    const UpdateManifest& manifest,
                                                    const CheckedFiles& checked = {});

// The local copies of a build that an install may reuse.
class ReuseIndex {
 public:
  // Reads the active version and the lists of the installed versions of
  // `build_root`, leaving out `target_root` (the folder being filled). Lists
  // that are unreadable, malformed, or name an unsafe path are skipped.
  static ReuseIndex load(const std::filesystem::path& build_root,
                         const std::filesystem::path& target_root);

  // Clones a local file with the artifact's content to `to` and checks the
  // copy. True when `to` now holds exactly the artifact; false otherwise (a
  // failed copy is removed).
  bool bring(const Artifact& artifact, const std::filesystem::path& to) const;

 private:
  // A file as its version's list recorded it when the file was checked.
  struct Checked {
    std::string sha256;
    FileStamp stamp;
  };

  // Adds the files of one version's list, whose version root is `root`.
  void add_list(const std::filesystem::path& list, const std::filesystem::path& root);

  // True when `copy` was made by sharing the blocks of `file`, and `file` is
  // as it was when it was checked to hold `artifact`, then and now.
  bool holds_checked_bytes(const Artifact& artifact, const std::filesystem::path& file,
                           const std::optional<FileStamp>& before, os::CopyKind copy) const;

  std::optional<std::filesystem::path> m_active_root;
  std::map<std::string, std::vector<std::filesystem::path>> m_by_digest;  // sha256 -> files
  std::map<std::filesystem::path, Checked> m_checked;                     // file -> as checked
};

}  // namespace quilmora
