#pragma once
// Unpacking a build's ZIP artifacts into the version being installed. The
// launch profile steps that follow are in app/builds/profile_step.hpp.
//
// Runs on the install command's blocking worker thread, one archive at a time.
// Entries are streamed from the archive to their files; none is held whole in
// memory.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quilmora {

inline constexpr std::string_view k_unsafe_entry_prefix = "Небезопасный путь в runtime-архиве: ";

// The relative path an archive entry may be written to, or nothing when the
// name is unsafe: it holds a NUL, is absolute, or a ".." component would climb
// above the top when the components are walked from the left ("a/../b" is
// "b"; "a/../../b" is unsafe). "." and empty components are dropped. The
// result may be empty (the top itself).
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

// Relative paths of files, as safe_entry_path gives them.
using EntrySet = std::set<std::filesystem::path>;

// Unpacks every entry of the ZIP archive at `archive` into `destination`, in
// central directory order; a later entry of the same name overwrites an
// earlier one. A file entry whose path is in `skip` is left out (a repair
// leaves what a later file of the build provides). Every non-directory entry becomes a regular file
// (never a link); its permission bits come from the entry's Unix mode or MS-DOS attributes, masked
// with 0o777 (so set-user-ID and the like are dropped).
//
// Fails with the operating system's text (archive or target unreadable or
// unwritable), the ZIP reader's text (not an archive, an entry that cannot be
// read), or "Небезопасный путь в runtime-архиве: " + the entry's name as
// stored. Entries written before a failure stay on disk. When `written` is
// set, it receives the relative path of every file written, also before a
// failure.
Result<void, std::string> extract_runtime_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination,
                                                  const EntrySet& skip = {},
                                                  EntrySet* written = nullptr);

// The paths of the archive's file entries (folders left out). Fails as
// extract_runtime_archive does, without writing anything.
Result<EntrySet, std::string> archive_file_entries(const std::filesystem::path& archive);

}  // namespace quilmora
