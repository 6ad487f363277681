#pragma once
// Runs the real command-line tools that tests use as peers (zip, openssl,
// Debian's python3, curl) and builds ZIP fixtures with them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quilmora::testing {

// Debian's interpreter, which has zipfile and PIL; not the first python3 on
// PATH.
inline constexpr const char* k_system_python = "/usr/bin/python3";

struct ToolRun {
  int exit_code = -1;  // -1 when the tool could not be started or was killed
  std::string output;  // standard output and standard error, interleaved
};

// Runs `argv` (argv[0] looked up on PATH) in `cwd` (empty: the current
// folder), with standard input from the null device. Waits for it.
ToolRun run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// Like run_tool, and fails the calling test when the tool does not exit 0.
std::string run_tool_ok(const std::vector<std::string>& argv,
                        const std::filesystem::path& cwd = {});

// One entry of a ZIP archive written by Python's zipfile, with its exact
// "made by" system (3 Unix, 0 MS-DOS) and external attributes.
struct ZipEntrySpec {
  std::string name;  // stored as is: may be absolute or climb with ".."
  std::string data;
  std::uint8_t system = 3;
  std::uint32_t external_attributes = 0100644u << 16;
  bool deflate = true;
};

// Writes `entries`, in order, as the archive `archive`.
void write_zip_with_python(const std::filesystem::path& archive,
                           const std::vector<ZipEntrySpec>& entries);

}  // namespace quilmora::testing
