#pragma once
// Whole-file and file-tail reads, the one reader the launcher has. Every
// whole-file read is bounded: the caller says how much the file may hold, so
// a huge or endless file (a device, a pipe, a file that keeps growing) never
// fills memory. Any thread.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/launcher_error.hpp"

namespace quilmora {

// The bound for the launcher's small state and configuration files
// (active.json, session.json, the running marker, the service configuration,
// the update channels): each holds a few short fields.
inline constexpr std::size_t k_small_file_limit = 1024 * 1024;

// The whole content of `path` (links followed), at most `limit` bytes.
// Fails with Io naming the file (LauncherError::io_errno, so error_number()
// tells ENOENT apart): the system's error, EISDIR for a folder, and EFBIG
// when the file holds more than `limit` bytes, whether its size says so
// before the read or it turns out while reading.
CoreResult<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit);

// The last `count` bytes of `path` (all of it when shorter). A regular file
// is read from its last `count` bytes only, so a huge log costs no more than
// its tail; anything else is read to its end, keeping only the tail. Fails
// like read_file_bytes.
CoreResult<std::string> read_file_tail_bytes(const std::filesystem::path& path, std::size_t count);

}  // namespace quilmora
