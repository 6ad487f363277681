// Time of gathering crash evidence (crash_evidence) after a game wrote a large
// log, against the baseline of reading the whole log into memory and keeping
// its tail, in the same run. Both read from the page cache (the log is read
// once before timing). The evidence reads only the last 96 KiB of a regular
// file, so its cost should not grow with the log.
// Run: build/<dir>/bench/crash_evidence_bench [log size in MiB, default 256]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/launch/game_watch.hpp"
#include "core/utf8_text.hpp"

namespace {

using namespace quilmora;
using Clock = std::chrono::steady_clock;

double median_seconds(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool write_log(const std::filesystem::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary);
  const std::string line = "[12:00:00] [Render thread/INFO]: Loaded chunk section at 12 64 -9\n";
  std::string block;
  while (block.size() < 1024 * 1024) {
    block += line;
  }
  for (std::size_t m = 0; m < mib && out; ++m) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out);
}

// The baseline: the whole file in memory, then its tail.
std::string whole_file_tail(const std::filesystem::path& path, std::size_t count) {
  std::string all;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      all.append(buffer, got);
    }
    std::fclose(file);
  }
  return utf8_lossy(all.size() > count ? std::string_view(all).substr(all.size() - count) : all);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quilmora-evidence-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "work" / "crash-reports");
  const auto log = dir / "game-latest.log";
  if (!write_log(log, mib)) {
    std::fprintf(stderr, "cannot write %s\n", log.c_str());
    return 1;
  }
  std::ofstream(dir / "work" / "crash-reports" / "crash-2026-12-15.txt") << "crash report\n";
  (void)whole_file_tail(log, k_log_tail_bytes);  // warm the page cache

  std::size_t evidence_size = 0;
  const double evidence =
      median_seconds(7, [&] { evidence_size = crash_evidence(dir / "work", log).size(); });
  std::size_t baseline_size = 0;
  const double baseline =
      median_seconds(7, [&] { baseline_size = whole_file_tail(log, k_log_tail_bytes).size(); });

  std::printf("log: %zu MiB; evidence: %zu bytes\n", mib, evidence_size);
  std::printf("crash_evidence (log tail + crash file): %.3f ms\n", evidence * 1000);
  std::printf("baseline whole-file read + tail:        %.3f ms (%zu bytes)\n", baseline * 1000,
              baseline_size);
  std::printf("speed-up: %.1fx\n", baseline / evidence);
  std::filesystem::remove_all(dir);
  return 0;
}
