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

// One scratch folder per process, removed at exit.
const fs::path& scratch() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "quilmora-zip-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      quilmora::fuzz::broken("cannot make the scratch folder");
    }
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch(), ignored);
    });
    return fs::path(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilmora;
  const fs::path& root = scratch();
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
  fs::remove_all(destination);
  return 0;
}
