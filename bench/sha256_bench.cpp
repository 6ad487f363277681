// Throughput of the artifact digest (sha256_file) on a 1 GiB file against the
// `openssl dgst -sha256` command on the same file, in the same run. Both read
// the file from the page cache (it is read once before timing), so the figure
// compares hashing and reading, not the disk. The goal is at least 0.9 of
// openssl's throughput.
// Run: build/<dir>/bench/sha256_bench [size in MiB, default 1024]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto.hpp"

namespace {

using namespace quilmora;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool write_pattern_file(const std::filesystem::path& path, std::size_t mib) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  std::vector<unsigned char> block(1024 * 1024);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  bool ok = true;
  for (std::size_t m = 0; m < mib && ok; ++m) {
    for (auto& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<unsigned char>(state);
    }
    ok = std::fwrite(block.data(), 1, block.size(), file) == block.size();
  }
  return std::fclose(file) == 0 && ok;
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[256];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, got);
  }
  ::pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 1024;
  char dir_template[] = "/tmp/sha256_bench.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path file = dir / "artifact.bin";
  if (!write_pattern_file(file, mib)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  const std::string command = "openssl dgst -sha256 -r '" + file.string() + "'";

  // Warm the page cache and check that both compute the same digest.
  const auto ours = sha256_file(file);
  const std::string theirs = command_output(command).substr(0, 64);
  if (!ours || *ours != theirs) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", ours ? ours->c_str() : "error",
                 theirs.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }

  const int runs = 5;
  // Interleave the two so that load from other processes hits both alike.
  std::vector<double> launcher_samples;
  std::vector<double> openssl_samples;
  for (int i = 0; i < runs; ++i) {
    launcher_samples.push_back(seconds([&] { (void)sha256_file(file); }));
    openssl_samples.push_back(seconds([&] { (void)command_output(command); }));
  }
  std::sort(launcher_samples.begin(), launcher_samples.end());
  std::sort(openssl_samples.begin(), openssl_samples.end());
  const double launcher = launcher_samples[runs / 2];
  const double openssl = openssl_samples[runs / 2];
  const double size_mib = static_cast<double>(mib);
  const double ratio = openssl / launcher;
  std::printf("file %zu MiB, median of %d runs each\n", mib, runs);
  std::printf("sha256_file            %8.3f s  %8.1f MiB/s\n", launcher, size_mib / launcher);
  std::printf("openssl dgst -sha256   %8.3f s  %8.1f MiB/s\n", openssl, size_mib / openssl);
  std::printf("throughput ratio %.3f (goal >= 0.9): %s\n", ratio, ratio >= 0.9 ? "met" : "MISSED");
  std::filesystem::remove_all(dir);
  return 0;
}
