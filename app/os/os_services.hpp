#pragma once
// The services that differ between the operating systems, one function each.
// Each OS folder (app/os/linux, app/os/macos) implements every function here;
// CMake builds the running OS's folder only. Where a service has a portable
// way as well, it lives in app/os/posix/portable.hpp, where both systems'
// implementations can fall back to it and where it is tested on either.
//
// Everything here is thread-safe unless a comment says otherwise.

#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/result.hpp"

namespace quilmora::os {

// The path of the running executable, symbolic links resolved
// (Linux: /proc/self/exe; macOS: _NSGetExecutablePath, then realpath).
// Fails with the operating system's text.
Result<std::filesystem::path, std::string> executable_path();

// Marks every descriptor from `lowest` up close-on-exec (Linux: close_range,
// falling back to the portable loop; macOS: the portable loop). Only
// async-signal-safe calls: it runs in a forked child too.
void set_close_on_exec_from(int lowest) noexcept;

// Makes a posix_spawn pass on only the descriptors its file actions name
// (Linux: posix_spawn_file_actions_addclosefrom_np from 3, so the standard
// streams always pass; macOS: POSIX_SPAWN_CLOEXEC_DEFAULT added to `flags`,
// so the caller's actions must name 0, 1 and 2). Returns 0 or an errno value.
int restrict_spawn_descriptors(posix_spawn_file_actions_t* actions, short* flags) noexcept;

// A pipe whose two ends are close-on-exec (Linux: pipe2 in one step; macOS:
// the portable pipe-then-fcntl). Returns 0, or -1 with errno set.
int open_cloexec_pipe(int fds[2]) noexcept;

// Makes everything written under `folder` durable before it is swapped in
// (Linux: syncfs on its file system; macOS: every file and folder of the tree
// flushed, the last with F_FULLFSYNC). Fails with the operating system's text.
Result<void, std::string> flush_folder_tree(const std::filesystem::path& folder);

// Makes the listed files under `folder` durable, with the folders that lead
// to them, for a folder where the launcher wrote only some files among the
// player's own (a repaired version root). Only the listed files are opened:
// a player's file is never touched, and none of them can fail the flush.
// (Linux: syncfs on its file system, as flush_folder_tree; macOS: each listed
// file and folder flushed, the last with F_FULLFSYNC.) `files` are relative
// to `folder`; those that are not regular files are passed over. Fails with
// the operating system's text.
Result<void, std::string> flush_written_files(const std::filesystem::path& folder,
                                              const std::set<std::filesystem::path>& files);

// Starts writing the file's data to disk without waiting for it (Linux:
// sync_file_range; macOS: nothing, as its flush of the tree already goes file
// by file), so the flush of the whole folder that follows finds most of it
// written. Only a hint: it reports nothing and makes nothing durable.
void begin_writeback(int fd) noexcept;

// Exchanges two existing folders in one step where the file system can
// (Linux: renameat2 RENAME_EXCHANGE; macOS: renamex_np RENAME_SWAP). Answers
// Unsupported when it cannot, so the caller falls back to the renames.
enum class SwapOutcome { Swapped, Unsupported, Failed };
SwapOutcome swap_folders_atomically(const std::filesystem::path& a, const std::filesystem::path& b,
                                    int* error_number) noexcept;

// Makes `to` a new regular file with the contents of the regular file `from`,
// sharing its blocks where the file system can (Linux: ioctl FICLONE, then
// copy_file_range; macOS: clonefile), else by the portable copy
// (copy_file_by_reading). Never a hard link: a later write into either file
// leaves the other as it was. Anything at `to` is removed first (a symbolic
// link there is replaced, never followed). The copy is not flushed: an
// install brings in hundreds of files and makes the whole folder durable once
// (flush_folder_tree). Fails with the operating system's text naming the
// file; a failed copy may leave a partial `to`. Tells how the copy was made:
// SharedBlocks when the file system made `to` share the blocks of `from` (so
// it holds exactly the bytes `from` held then; no byte went through memory),
// Bytes when the bytes were copied.
enum class CopyKind { SharedBlocks, Bytes };
Result<CopyKind, std::string> clone_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// When the running process `pid` started, as a number that a later process
// given the same id will not share (Linux: its start time in clock ticks since
// boot, from /proc; macOS: its start time in microseconds, from sysctl). Nothing
// when no such process runs; a process that has ended but is not yet reaped
// counts as ended.
std::optional<std::uint64_t> process_start_stamp(pid_t pid);

}  // namespace quilmora::os
