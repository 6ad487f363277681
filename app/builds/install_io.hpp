#pragma once
// Small file helpers shared by the download and the archive unpacking. Their
// failures name the file (errno_text with the path).
//
// Thread-safe: no shared state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quilmora {

// Creates `path` for writing, or truncates it (bits 0666 before the umask).
// A symbolic link at `path` is refused rather than followed, so nothing can
// redirect the write outside the folder being filled.
Result<UniqueFd, std::string> create_for_writing(const std::filesystem::path& path);

// Opens the existing file at `path` for writing after its first `length`
// bytes: anything beyond them is cut off. A symbolic link is refused.
Result<UniqueFd, std::string> open_for_appending(const std::filesystem::path& path,
                                                 std::uint64_t length);

// create_directories with the operating system's text on failure.
Result<void, std::string> make_directories(const std::filesystem::path& path);

}  // namespace quilmora
