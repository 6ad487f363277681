#pragma once
// PNG skins written by independent encoders (PIL and ImageMagick), made once
// per test process into a folder that is removed at exit.

#include <string>

#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_runner.hpp"

namespace quilmora::testing {

// The bytes of the fixture `name` (for example "rgba.png").
inline std::string skin_fixture(const std::string& name) {
  static const TempDir folder;
  static const bool made = [] {
    run_tool_ok({k_system_python, (source_dir() / "tests/fixtures/make_skin_pngs.py").string(),
                 folder.path().string()});
    return true;
  }();
  (void)made;
  return read_file(folder / name);
}

}  // namespace quilmora::testing
