/*
 * Each function builds a fresh path from a macro that must be defined when this file is compiled;
 * nothing here checks that the path exists.
 */
#include "tests/support/build_paths.hpp"

namespace quilmora::testing {

std::filesystem::path source_dir() {
  return QUILMORA_SOURCE_DIR;
}
std::filesystem::path binary_dir() {
  return QUILMORA_BINARY_DIR;
}
std::filesystem::path bundle_dir() {
  return QUILMORA_BUNDLE_DIR;
}
std::filesystem::path devserver_program() {
  return QUILMORA_DEVSERVER;
}
std::filesystem::path launcher_program() {
  return QUILMORA_LAUNCHER;
}
std::filesystem::path publish_program() {
  return QUILMORA_PUBLISH;
}

}  // namespace quilmora::testing
