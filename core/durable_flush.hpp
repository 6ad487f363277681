#pragma once
// Flushing a file or a folder to stable storage. fsync hands the data to the
// drive, which on some systems (macOS) may still hold it in its own cache and
// reorder it; there fcntl(F_FULLFSYNC) flushes that cache too and orders the
// writes before it. Every durable write of the launcher goes through here.
//
// Any thread.

namespace quilmora {

// Flushes `fd` to stable storage: the drive-cache flush first where the
// system has one, and fsync when it is missing or refused (a file system
// without it). Returns 0, or -1 with errno set by fsync.
int durable_flush(int fd) noexcept;

// The same with `drive_flush` in place of the system's drive-cache flush.
int durable_flush_with(int fd, int (*drive_flush)(int) noexcept) noexcept;

// The system's drive-cache flush: fcntl(F_FULLFSYNC) where the system defines
// it; elsewhere -1 with ENOTSUP (Linux's fsync already asks the drive).
int drive_cache_flush(int fd) noexcept;

}  // namespace quilmora
