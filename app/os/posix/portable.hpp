#pragma once
// Portable ways to do what app/os/os_services.hpp asks of each OS: the
// fallbacks the OS folders use where their own call is missing or refused,
// and the checks that need nothing but POSIX. Tested on every system.
//
// Thread-safe; the functions marked async-signal-safe may run in a forked
// child.

#include <filesystem>
#include <set>
#include <string>

#include "core/result.hpp"

namespace quilmora::os {

// Marks every descriptor from `lowest` up to the descriptor table's size
// close-on-exec, one fcntl at a time. Async-signal-safe.
void set_close_on_exec_by_loop(int lowest) noexcept;

// pipe(2), then close-on-exec on both ends. Another thread's fork between the
// two steps could inherit the ends; use it only where pipe2 is missing.
// Returns 0, or -1 with errno set (no descriptor left open).
int open_pipe_then_set_cloexec(int fds[2]) noexcept;

// Flushes every regular file and folder under `folder` (symbolic links are
// not followed) with fsync, and then `folder` itself with durable_flush, whose
// drive flush covers the writes before it. For systems without syncfs.
// Fails with the operating system's text naming the path.
Result<void, std::string> flush_tree_file_by_file(const std::filesystem::path& folder);

// Flushes each listed file under `folder` (relative paths; those that are not
// regular files are passed over, links are not followed) and each folder
// between it and `folder` with fsync, and then `folder` itself with
// durable_flush. Opens nothing else. Fails with the operating system's text
// naming the path.
Result<void, std::string> flush_listed_files(const std::filesystem::path& folder,
                                             const std::set<std::filesystem::path>& files);

// Whether the launcher at `bundle` could be replaced in place. Fails with a
// text telling the user what to do when the bundle lies on a read-only volume
// (statvfs ST_RDONLY: a mounted disk image) or was moved by the system to a
// private read-only copy (macOS App Translocation, "/AppTranslocation/" in
// its path); also when the volume cannot be asked.
Result<void, std::string> require_replaceable_location(const std::filesystem::path& bundle);

// The same check for a path and its volume's flags, for tests.
Result<void, std::string> replaceable_location_rule(const std::filesystem::path& bundle,
                                                    bool read_only_volume);

// Copies everything left to read from `from_fd` to `to_fd` through a 1 MiB
// buffer. Returns 0, or an errno value.
int copy_file_by_reading(int from_fd, int to_fd) noexcept;

}  // namespace quilmora::os
