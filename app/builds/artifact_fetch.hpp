#pragma once
// Bringing a manifest's artifacts into a folder (a staging folder, or the
// version root being repaired): each from a local copy with the same content
// when there is one, else downloaded, up to four at once, continuing a part
// file left by a cut-off download. Every file is checked against its size and
// SHA-256 before it is moved to its place; the places are filled in manifest
// order, and a ZIP artifact is unpacked over its own entries right before its
// move (so a later file still wins over an earlier archive's, while downloads
// go on, and an archive in place never stands for a cut-off unpacking).
//
// Part files live in "staging/.parts" of the build root, named by the
// content they will hold ("<sha256>.download"). No version is named ".parts"
// (a version begins with a letter or a digit), and a part file of one content
// serves every version that holds it. A failed install keeps them for the
// next one; prune_part_files removes those no longer wanted.
//
// Runs on the install command's blocking worker thread; the progress events
// go out from it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/builds/runtime_archive.hpp"
#include "app/commands/app.hpp"
#include "core/manifest.hpp"
#include "core/result.hpp"
#include "core/version_store.hpp"

namespace quilmora {

// At most this many artifacts are fetched at once.
inline constexpr std::size_t k_parallel_downloads = 4;

std::filesystem::path part_files_dir(const std::filesystem::path& build_root);

// Removes every part file that holds none of `manifest`'s contents (and
// anything else in the part folder). Errors are ignored: a file left is only
// disk space.
void prune_part_files(const std::filesystem::path& build_root, const UpdateManifest& manifest);

// Removes the part folder with everything in it; errors are ignored.
void remove_part_files(const std::filesystem::path& build_root);

// Moves `file` into the part folder as the part file of `artifact` when it is
// a regular file of the artifact's size, where the next fetch of that content
// checks it like a finished download. False, with nothing moved, otherwise.
bool keep_as_part_file(const std::filesystem::path& build_root, const Artifact& artifact,
                       const std::filesystem::path& file);

// Keeps what a failed or cut-off install left in its staging folder: the file
// at each artifact's path goes to the part folder (keep_as_part_file), so the
// next install downloads none of it again. The caller removes the rest.
void keep_finished_files(const std::filesystem::path& build_root, const UpdateManifest& manifest,
                         const std::filesystem::path& staging);

struct ArtifactFetch {
  const std::filesystem::path& build_root;
  const UpdateManifest& manifest;
  std::vector<std::size_t> wanted;              // positions in the manifest, ascending
  std::filesystem::path target_root;            // where the artifacts go
  std::string_view channel;                     // "main" / "skyrend" in the progress events
  std::size_t parallel = k_parallel_downloads;  // at most this many at once
  // When set, receives the stamps of the placed files whose content was
  // checked here and has not been touched since, so the commit need not hash
  // them again. A file that an unpacked archive wrote to is left out: it may
  // have been an artifact placed before.
  CheckedFiles* checked = nullptr;
  // When set, the entries that the archive at a position leaves out when it
  // is unpacked (extract_runtime_archive's `skip`).
  std::function<EntrySet(std::size_t pos)> skip_entries;
  // When set, receives the path of every file written into `target_root`:
  // the artifacts placed and the entries unpacked, also before a failure.
  EntrySet* written = nullptr;
};

// Brings every wanted artifact into `target_root`. Fails with the text of
// the first failing artifact in manifest order, after the transfers still
// running have stopped: the download's text (URL rule, client, size limit,
// operating system), "artifact integrity mismatch: " + the path, or the
// unpacking's text. A part file whose content turned out wrong is removed;
// the others stay for the next install.
Result<void, std::string> fetch_artifacts(App& app, const ArtifactFetch& fetch);

}  // namespace quilmora
