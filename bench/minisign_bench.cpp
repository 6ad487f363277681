// Time to check a release package's minisign signature (verify_minisign_file,
// prehashed) against the `minisign -V` command on the same file and key, in
// the same run. The file is read once before timing, so both read from the
// page cache; the figure compares hashing, reading and the Ed25519 check. The
// goal is to be no slower than minisign itself.
// Run: build/<dir>/bench/minisign_bench [size in MiB, default 256]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/minisign.hpp"

namespace {

using namespace quilmora;
using Clock = std::chrono::steady_clock;

double best_of_three(const std::function<bool()>& body) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    if (!body()) {
      return -1;
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

bool write_pattern_file(const std::filesystem::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1024 * 1024);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t m = 0; m < mib && out; ++m) {
    for (auto& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  char pattern[] = "/tmp/minisign-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return 1;
  }
  const std::filesystem::path dir = pattern;
  const std::filesystem::path file = dir / "package.zip";
  const std::string quoted = "'" + dir.string() + "'";
  const bool ready = write_pattern_file(file, mib) &&
                     std::system(("cd " + quoted +
                                  " && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"
                                  " && minisign -S -s key.sec -m package.zip >/dev/null 2>&1")
                                     .c_str()) == 0;
  auto key = parse_minisign_public_key(read_text(dir / "key.pub"));
  auto signature = parse_minisign_signature(read_text(dir / "package.zip.minisig"));
  if (!ready || !key || !signature) {
    std::fprintf(stderr, "cannot prepare the signed file\n");
    std::filesystem::remove_all(dir);
    return 1;
  }
  (void)read_text(file);  // into the page cache

  const double ours =
      best_of_three([&] { return verify_minisign_file(file, *signature, *key).has_value(); });
  const double tool = best_of_three([&] {
    return std::system(("cd " + quoted + " && minisign -V -q -p key.pub -m package.zip").c_str()) ==
           0;
  });
  std::filesystem::remove_all(dir);
  if (ours < 0 || tool < 0) {
    std::fprintf(stderr, "a check failed\n");
    return 1;
  }
  const double size = static_cast<double>(mib);
  std::printf("file: %zu MiB\n", mib);
  std::printf("verify_minisign_file: %.3f s (%.0f MiB/s)\n", ours, size / ours);
  std::printf("minisign -V:          %.3f s (%.0f MiB/s)\n", tool, size / tool);
  std::printf("ratio (minisign time / ours): %.2f\n", tool / ours);
  return 0;
}
