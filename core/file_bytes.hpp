#pragma once
// Whole-file and file-tail reads for the launch and diagnostics code, with the
// operating system's error text on failure. Any thread.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace quilmora {

// The whole content of `path` (links followed). Fails with the system's text.
Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// The last `count` bytes of `path` (all of it when shorter). A regular file
// is read from its last `count` bytes only, so a huge log costs no more than
// its tail; anything else is read to its end. Fails with the system's text.
Result<std::string, std::string> read_file_tail_bytes(const std::filesystem::path& path,
                                                      std::size_t count);

}  // namespace quilmora
