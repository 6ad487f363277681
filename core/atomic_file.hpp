#pragma once
// Whole-file replacement that a reader, a crash or a power cut can never see
// half done: the bytes go to a temporary sibling, are flushed to stable
// storage, and are renamed over the target in one step; then the parent
// folder is flushed too, so the rename itself survives a power cut.
//
// On any failure the target is unchanged; the temporary file may remain and is
// truncated by the next write. Callers serialise writers of one target
// themselves; readers need no lock.
//
// Thread-safe: no shared state.

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "core/launcher_error.hpp"
#include "core/strict_json.hpp"

namespace quilmora {

// The temporary sibling of `target`: its extension replaced by "json.tmp"
// ("active.json" -> "active.json.tmp", "session" -> "session.json.tmp").
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes `bytes` as the new contents of `target`. The temporary file is created
// with `mode` before the process umask and is never followed if it is a
// symbolic link; a temporary file left from before loses any bits that `mode`
// does not grant, so a private file (0600) stays private. Failures: Io with
// the operating system's text, naming the file (LauncherError::io_errno).
CoreResult<void> atomic_write_file(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t mode = 0666);

// Writes `document` pretty-printed with an indent of two spaces, keys in the
// document's order, followed by one line break. Failures: Json when the
// document cannot be serialised (invalid UTF-8 in a string), else Io.
CoreResult<void> atomic_json(const std::filesystem::path& target, const OrderedJson& document,
                             mode_t mode = 0666);

}  // namespace quilmora
