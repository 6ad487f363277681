// Replays committed corpora through a fuzz target without libFuzzer, so that
// every input that once found a fault keeps being checked by the ordinary
// build and its sanitizer build.
//
//   <target>_replay <file or folder>...
//
// Folders are read one level deep, in name order. Exits 1 when a path cannot
// be read or holds no input at all; a fault in the target aborts the process.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_bytes.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

// Far above any corpus input: a larger file is not one of them.
constexpr std::size_t k_input_limit = 64 * 1024 * 1024;

bool replay_file(const std::filesystem::path& path) {
  const auto bytes = quilmora::read_file_bytes(path, k_input_limit);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), bytes.error().display().c_str());
    return false;
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        if (entry.is_regular_file()) {
          files.push_back(entry.path());
        }
      }
      if (error) {
        std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), error.message().c_str());
        return 1;
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        if (!replay_file(file)) {
          return 1;
        }
        ++replayed;
      }
    } else if (replay_file(path)) {
      ++replayed;
    } else {
      return 1;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no input to replay\n");
    return 1;
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
