#pragma once
// The version store of one game build, inside its build root:
//
//   staging/<version>/   the version being assembled (install in progress)
//   versions/<version>/  an installed version: its version root
//   active.json          the ActiveVersion record (absent before the first
//                        activation), always replaced whole (atomic_json)
//
// A version is staged, checked file by file, committed with one rename and
// then activated. Installed versions are never deleted. There is no lock: the
// writing operations run on one install command at a time; readers see whole
// records because of the atomic write.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/launcher_error.hpp"
#include "core/manifest.hpp"

namespace quilmora {

struct ActiveVersion {
  std::string current;
  std::optional<std::string> previous;
  bool confirmed = false;

  bool operator==(const ActiveVersion&) const = default;
};

// A version names one folder under "versions" or "staging": it must not be
// empty, "." or "..", and must hold no separator or NUL. Manifests are checked
// by their version pattern already; this keeps a hand-edited active.json or an
// unchecked caller from pointing outside the build root.
bool is_plain_version_name(std::string_view version);

// Paths inside a build root.
std::filesystem::path versions_dir(const std::filesystem::path& build_root);
std::filesystem::path version_root_of(const std::filesystem::path& build_root,
                                      std::string_view version);
std::filesystem::path staging_parent_dir(const std::filesystem::path& build_root);
std::filesystem::path staging_dir_of(const std::filesystem::path& build_root,
                                     std::string_view version);
std::filesystem::path active_record_path(const std::filesystem::path& build_root);

// The file every installed version root (and a staging folder before its
// commit) holds: the version's launch profile.
inline constexpr std::string_view k_launch_profile_file = "launch-profile.json";

// Reads an ActiveVersion document: `current` and `confirmed` required,
// `previous` a string, null or absent, unknown keys ignored. Failure: Json.
CoreResult<ActiveVersion> parse_active_version(std::string_view text);

// Reads "active.json" of `build_root`. Missing or unreadable: Io; corrupt: Json.
CoreResult<ActiveVersion> read_active_version(const std::filesystem::path& build_root);

// Atomically replaces `target` with `record`, written with a two-space indent,
// keys current, previous (null when absent), confirmed, then one line break.
// Json when a field is not UTF-8 (nothing is written), else Io.
CoreResult<void> atomic_json(const std::filesystem::path& target, const ActiveVersion& record);

// Checks the file at `artifact.path` inside `dir` (a staging folder or a
// version root): Io when it cannot be examined or read; ArtifactMismatch with
// the path when its length differs (checked first, without hashing) or its
// SHA-256 differs.
CoreResult<void> verify_staged_artifact(const std::filesystem::path& dir, const Artifact& artifact);

// What a file is on disk: the same device, inode, size, modification and
// change times mean the same bytes, as writing or replacing the file changes
// one of them.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `file` (symbolic links not followed), or
// nothing when there is none.
std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

// Files of a staging folder whose content this install has already checked
// against their artifact, by artifact path, with their stamps at that moment.
using CheckedFiles = std::map<std::string, FileStamp, std::less<>>;

// Checks every artifact of `manifest` in `dir`, in manifest order; a file in
// `checked` whose stamp is still the same is not hashed again. Fails as
// verify_staged_artifact does, for the first artifact that fails.
CoreResult<void> verify_staged_artifacts(const std::filesystem::path& dir,
                                         const UpdateManifest& manifest,
                                         const CheckedFiles& checked);

// Moves `staging_dir` to versions/<version> after checking every artifact of
// `manifest` in it; a file in `checked` whose stamp is still the same is not
// hashed again. InvalidManifest "staged version identity mismatch" when
// `version` is not the manifest's or `staging_dir` is not a folder (before any
// hashing); the first artifact failure; InvalidManifest "version is already
// installed" when anything exists at the target; Io otherwise. Returns the new
// version root.
CoreResult<std::filesystem::path> commit_staged_version(const std::filesystem::path& build_root,
                                                        std::string_view version,
                                                        const std::filesystem::path& staging_dir,
                                                        const UpdateManifest& manifest,
                                                        const CheckedFiles& checked = {});

// Makes `version` the current one, unconfirmed, with the former current as
// `previous` (absent when "active.json" is missing or unreadable).
// InvalidManifest "staged version is absent" when its version root is not a
// folder; a failed write is returned and leaves the old record intact.
CoreResult<ActiveVersion> activate_version(const std::filesystem::path& build_root,
                                           std::string_view version);

// Sets `confirmed` in "active.json". Io when it is missing or unreadable, Json
// when corrupt, else the write's failure.
CoreResult<ActiveVersion> confirm_active_version(const std::filesystem::path& build_root);

}  // namespace quilmora
