#pragma once
// Swapping two folders in place, for replacing the application bundle
// without a moment in which neither the old nor the new one is there.

#include <filesystem>
#include <string>

#include "lib/result.hpp"

namespace quilmora {

// Exchanges the names of the folders `a` and `b`, which must be on one file
// system. Where the system offers an atomic exchange it is used, so a crash
// leaves either the old or the new state. Elsewhere `a` is first renamed
// aside and then `b` into its place, and `a` is put back when the second
// rename fails. Fails with the operating system's text.
Result<void, std::string> exchange_folders(const std::filesystem::path& a,
                                           const std::filesystem::path& b);

}  // namespace quilmora
