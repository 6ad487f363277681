#pragma once
// Small file helpers shared by the download and the archive unpacking: the
// one place where their errno values become the user's text.
//
// Thread-safe: no shared state.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace quilmora {

// The operating system's text for `error_number`, naming the file.
std::string os_error_text(int error_number, const std::filesystem::path& path);

// Creates `path` for writing, or truncates it (bits 0666 before the umask).
// A symbolic link at `path` is refused rather than followed, so nothing can
// redirect the write outside the folder being filled.
Result<UniqueFd, std::string> create_for_writing(const std::filesystem::path& path);

// Writes all of `data`, retrying short writes and interruptions.
Result<void, std::string> write_all(const UniqueFd& file, const char* data, std::size_t size,
                                    const std::filesystem::path& path);

// Flushes the file's data to stable storage.
Result<void, std::string> flush_to_disk(const UniqueFd& file, const std::filesystem::path& path);

// create_directories with the operating system's text on failure.
Result<void, std::string> make_directories(const std::filesystem::path& path);

}  // namespace quilmora
