#pragma once
// Where this build's source tree and products are. The paths are compiled
// into one file of the support library only, so every other test file
// compiles to the same thing in any checkout and the compiler cache serves
// it to a fresh clone too.

#include <filesystem>

namespace quilmora::testing {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// The launcher's bundle as the build lays it out.
std::filesystem::path bundle_dir();

// The programs the tests start.
std::filesystem::path devserver_program();
std::filesystem::path launcher_program();
std::filesystem::path publish_program();

}  // namespace quilmora::testing
