#pragma once
// Swapping two folders in place, for replacing the application bundle
// without a moment in which neither the old nor the new one is there.

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace quilmora::os {

// Exchanges the names of the folders `a` and `b`, which must be on one file
// system. Where the system offers an atomic exchange it is used, so a crash
// leaves either the old or the new state. Elsewhere it falls back to
// exchange_folders_by_renames. Fails with the operating system's text.
Result<void, std::string> exchange_folders(const std::filesystem::path& a,
                                           const std::filesystem::path& b);

// The same with three plain renames, for file systems without an atomic
// exchange: `a` goes aside under `b`'s name plus ".aside" (so a fresh,
// unique `b` leaves no earlier leftover in the way), `b` into `a`'s place,
// and the aside folder to `b`. A failing step undoes the ones before it, so
// on failure both names hold what they held before.
Result<void, std::string> exchange_folders_by_renames(const std::filesystem::path& a,
                                                      const std::filesystem::path& b);

}  // namespace quilmora::os
