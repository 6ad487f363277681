// Median cost of removing the session's tokens from crash evidence of about
// 360 KB (what the game watch collects at most), beside a baseline measured in
// the same run on the same text: redact_log, the pattern pass every stored
// or sent record already pays.
// Run: build/<dir>/bench/secret_removal_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/reports/launcher_record.hpp"
#include "core/redaction.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Stack traces with a launch line that carries the token, and one token a
// log wrapped over two lines.
std::string evidence(std::size_t size, const std::string& token) {
  const std::string lines[] = {
      "\tat net.minecraft.client.renderer.GameRenderer.render(GameRenderer.java:1021)\n",
      "[12:01:33] [main/INFO]: Loading /Users/alice/Library/Application Support/minecraft\n",
      "[12:01:33] [main/INFO]: args --username Steve --accessToken " + token + " --version 1\n",
      "wrapped " + token.substr(0, 20) + "\n" + token.substr(20) + "\n",
      "\t... 42 more\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    out += lines[i % std::size(lines)];
  }
  return out;
}

}  // namespace

int main() {
  const std::string access = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJzdGV2ZSJ9.c2lnbmF0dXJl";
  const std::vector<std::string> secrets = {access, "4f1d2c0a9b8e7d6c5b4a39281706f5e4"};
  const std::string text = evidence(98'304 + 2 * 131'072, access);
  std::size_t sink = 0;
  const double removal =
      median_ms(31, [&] { sink += quilmora::remove_secrets(text, secrets).size(); });
  const double baseline = median_ms(31, [&] { sink += quilmora::redact_log(text).size(); });
  std::printf("secret removal over %zu bytes, %zu tokens (goal: median under 10 ms)\n", text.size(),
              secrets.size());
  std::printf("  median %8.3f ms  baseline redact_log %8.3f ms  x%.2f  %s\n", removal, baseline,
              baseline > 0 ? removal / baseline : 0.0, removal < 10.0 ? "met" : "MISSED");
  return sink == 0 ? 1 : 0;
}
