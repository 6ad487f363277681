#pragma once
// Small POSIX file helpers for the account files (the service configuration
// and the stored session). The one place in the accounts code that turns
// errno into text.
//
// Thread-safe: no shared state.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quilmora::account_io {

// The system's text for `error_number`.
std::string system_error_text(int error_number);

// The whole content of `path`; on failure the errno value (ENOENT when the file
// does not exist).
Result<std::string, int> read_whole_file(const std::filesystem::path& path);

// Writes `contents` to `temporary` (created or truncated, mode 0600, links not
// followed), makes its mode 0600 even when an older file had wider bits,
// flushes it to stable storage and renames it over `target`. On failure the
// errno value; `target` is then unchanged.
Result<void, int> write_private_file_atomically(const std::filesystem::path& target,
                                                const std::filesystem::path& temporary,
                                                std::string_view contents);

}  // namespace quilmora::account_io
