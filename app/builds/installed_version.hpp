#pragma once
// The read side of a build's version store, and the activation step of the
// builds that confirm at install. Any thread; no shared state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest.hpp"
#include "core/result.hpp"
#include "core/version_store.hpp"

namespace quilmora {

// Activates `version` unless "active.json" already names it as current, then
// confirms it. Fails with the core error's display text.
Result<ActiveVersion, std::string> activate_confirmed_version(
    const std::filesystem::path& build_root, std::string_view version);

// True only when the manifest's version root holds a regular
// "launch-profile.json" and every artifact passes verify_staged_artifact there
// (hashing each in full). Any error counts as false.
bool installed_version_is_complete(const std::filesystem::path& build_root,
                                   const UpdateManifest& manifest);

// The version root named by `current` in "active.json", when the record reads
// and that root is a folder; nothing otherwise (no fallback to `previous`).
std::optional<std::filesystem::path> active_version_root(const std::filesystem::path& build_root);

// `text` with every "${version_root}" replaced by `version_root` (bytes of the
// path that are not UTF-8 shown as U+FFFD).
std::string expand_version_root(std::string_view text, const std::filesystem::path& version_root);

}  // namespace quilmora
