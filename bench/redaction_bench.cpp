// Medians of redacting crash evidence and of recording one error into a full
// history, each beside a baseline measured in the same run on the same data:
//   - redaction against one plain copy-and-scan pass (memchr) over the text;
//   - recording against a bare prepared INSERT of the same row into a table
//     without index or trim, on a connection with the same settings.
// Run: build/<dir>/bench/redaction_bench

#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/error_history.hpp"
#include "core/redaction.hpp"

namespace {

using namespace quilmora;
using Clock = std::chrono::steady_clock;

// Wall time and the calling thread's CPU time of one run. On a loaded,
// shared machine the wall time includes waiting for a core; the CPU time
// does not, so both are reported.
struct Times {
  double wall_ms;
  double cpu_ms;
};

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

Times median_times(int runs, const std::function<void()>& body) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    body();
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back(thread_cpu_ms() - cpu_start);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void report(const char* name, Times measured, Times baseline, double goal_ms) {
  std::printf("%s (goal: median under %.0f ms)\n", name, goal_ms);
  std::printf("  wall median %8.3f ms  baseline %8.3f ms  x%-8.1f %s\n", measured.wall_ms,
              baseline.wall_ms, baseline.wall_ms > 0 ? measured.wall_ms / baseline.wall_ms : 0.0,
              measured.wall_ms < goal_ms ? "met" : "MISSED");
  std::printf("  cpu  median %8.3f ms  baseline %8.3f ms  x%-8.1f %s\n", measured.cpu_ms,
              baseline.cpu_ms, baseline.cpu_ms > 0 ? measured.cpu_ms / baseline.cpu_ms : 0.0,
              measured.cpu_ms < goal_ms ? "met" : "MISSED");
}

// A game crash log as the watch collects it: stack traces with a few secrets
// and home paths among them.
std::string crash_evidence(std::size_t size) {
  const char* lines[] = {
      "[12:01:33] [Render thread/ERROR]: Reported exception thrown!\n",
      "\tat net.minecraft.client.renderer.GameRenderer.render(GameRenderer.java:1021) "
      "~[client-26.2.jar:?]\n",
      "\tat com.mojang.blaze3d.systems.RenderSystem.flipFrame(RenderSystem.java:211) ~[?:?]\n",
      "[12:01:33] [main/INFO]: Loading /Users/alice/Library/Application Support/minecraft\n",
      "[12:01:34] [Auth/WARN]: request failed Authorization: Bearer eyJhbGciOi.J9x_y-z==\n",
      "Caused by: java.lang.IllegalStateException: session=4f1d2c; password: hunter2, retry\n",
      "\t... 42 more\n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += lines[i % std::size(lines)];
  }
  text.resize(size);
  return text;
}

std::size_t baseline_pass(const std::string& text) {
  std::string copy(text.size(), '\0');
  std::memcpy(copy.data(), text.data(), text.size());
  std::size_t lines = 0;
  const char* at = copy.data();
  const char* end = at + copy.size();
  while ((at = static_cast<const char*>(
              std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr) {
    ++lines;
    ++at;
  }
  return lines;
}

void bench_redaction() {
  volatile std::size_t sink = 0;
  const std::string text = crash_evidence(360 * 1024);
  const Times baseline = median_times(51, [&] { sink = sink + baseline_pass(text); });
  const Times measured = median_times(51, [&] { sink = sink + redact_log(text).size(); });
  report("redact_log, 360 KB crash evidence", measured, baseline, 10);

  // Linear growth: the same kind of text at a quarter, half and full size,
  // and a text made to provoke backtracking (keys and "bearer" followed by
  // long runs of white space with no value).
  for (std::size_t kb : {90, 180, 360}) {
    const std::string part = crash_evidence(kb * 1024);
    std::string hostile;
    while (hostile.size() < kb * 1024) {
      hostile += "bearer" + std::string(200, ' ') + "password" + std::string(200, '\t') + "!";
    }
    const Times plain = median_times(21, [&] { sink = sink + redact_log(part).size(); });
    const Times worst = median_times(21, [&] { sink = sink + redact_log(hostile).size(); });
    std::printf("  %3zu KB: crash evidence cpu %8.3f ms, white-space runs cpu %8.3f ms\n", kb,
                plain.cpu_ms, worst.cpu_ms);
  }
}

ErrorRecord sample_record(int n) {
  ErrorRecord record;
  record.report_id = "game-1765000000-4242-" + std::to_string(n);
  record.occurred_at = "1765000000";
  record.source = "minecraft";
  record.severity = "critical";
  record.event_kind = "process_exit";
  record.fingerprint = std::string(64, 'f');
  record.phase = "game";
  record.version = "26.2.1";
  record.launcher_version = "0.2.6";
  record.os = "linux";
  record.arch = "x86_64";
  record.exit_code = 1;
  record.summary = "Minecraft завершился с кодом 1";
  record.log_excerpt = crash_evidence(4 * 1024);
  record.context_json = R"({"pid":4242,"success":false})";
  return record;
}

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// The same row written without redaction, index or trim.
Times baseline_insert(const std::filesystem::path& path, int runs) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE IF NOT EXISTS plain AS SELECT * FROM errors WHERE 0",
               nullptr, nullptr, nullptr);
  int n = 0;
  const Times result = median_times(runs, [&] {
    const ErrorRecord record = sample_record(1'000'000 + n++);
    Statement insert;
    sqlite3_prepare_v2(db,
                       "INSERT INTO plain (report_id, occurred_at, source, severity, event_kind, "
                       "fingerprint, phase, version, launcher_version, os, arch, exit_code, "
                       "summary, log_excerpt, context_json, delivery_status, attempt_count) "
                       "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'queued',0)",
                       -1, &insert.handle, nullptr);
    const std::string* texts[] = {&record.report_id, &record.occurred_at, &record.source,
                                  &record.severity,  &record.event_kind,  &record.fingerprint,
                                  &record.phase,     &record.version,     &record.launcher_version,
                                  &record.os,        &record.arch};
    int index = 1;
    for (const std::string* text : texts) {
      sqlite3_bind_text(insert.handle, index++, text->c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(insert.handle, index++, *record.exit_code);
    for (const std::string* text : {&record.summary, &record.log_excerpt, &record.context_json}) {
      sqlite3_bind_text(insert.handle, index++, text->c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_step(insert.handle);
  });
  sqlite3_close(db);
  return result;
}

void bench_record() {
  std::string pattern = (std::filesystem::temp_directory_path() / "history-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return;
  }
  const std::filesystem::path root = pattern;
  const std::filesystem::path path = root / "diagnostics" / "history.sqlite";
  int n = 0;
  {
    auto history = ErrorHistory::open(path);
    if (!history) {
      std::printf("cannot open the history: %s\n", history.error().display().c_str());
      return;
    }
    for (; n < static_cast<int>(ErrorHistory::k_max_rows); ++n) {
      if (!history->record(sample_record(n))) {
        std::printf("filling the history failed\n");
        return;
      }
    }
  }
  const int runs = 101;
  const Times baseline = baseline_insert(path, runs);
  bool failed = false;
  const Times with_open = median_times(runs, [&] {
    auto history = ErrorHistory::open(path);
    failed = failed || !history || !history->record(sample_record(n++));
  });
  auto history = ErrorHistory::open(path);
  const Times record_only = median_times(
      runs, [&] { failed = failed || !history || !history->record(sample_record(n++)); });
  if (failed) {
    std::printf("a record failed during the benchmark\n");
  }
  report("record, 2,000 rows present", record_only, baseline, 5);
  report("open + record + close, 2,000 rows present", with_open, baseline, 5);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace

int main() {
  bench_redaction();
  bench_record();
  return 0;
}
