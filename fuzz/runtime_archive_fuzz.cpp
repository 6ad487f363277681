// A build's runtime archive, unpacked into a folder of its own inside a
// scratch folder. Whatever the archive says, everything it creates must be a
// folder or a regular file inside the destination.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/builds/runtime_archive.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

namespace fs = std::filesystem;

// A scratch folder of its own for each input, removed when the input is done
// (libFuzzer may end the process without running exit handlers).
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quilmora-zip-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      quilmora::fuzz::broken("cannot make the scratch folder");
    }
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilmora;
  const Scratch scratch;
  const fs::path& root = scratch.path;
  const fs::path archive = root / "archive.zip";
  const fs::path destination = root / "out";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directory(destination);
  (void)extract_runtime_archive(archive, destination);

  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path() != archive && entry.path() != destination) {
      fuzz::broken("the archive wrote next to its destination");
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    const auto status = entry.symlink_status();
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      fuzz::broken("the archive made something other than a file or folder");
    }
  }
  return 0;
}
