#include "app/launch/game_watch.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/builds/running_games.hpp"
#include "app/launch/delivery_target.hpp"
#include "app/os/os_services.hpp"
#include "app/os/posix/process.hpp"
#include "app/reports/fault_hook.hpp"
#include "app/reports/launcher_record.hpp"
#include "app/reports/report_delivery.hpp"
#include "core/file_bytes.hpp"
#include "core/utf8_text.hpp"

namespace quilmora {
namespace {

constexpr std::string_view k_log_header = "=== game-latest.log ===";
// How often an adopted game is asked after.
constexpr std::chrono::milliseconds k_adopted_game_poll{500};

// Counts running watches, so tests can wait for a game's report to be handled.
struct WatchCount {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
};

WatchCount& watch_count() {
  static auto* count = new WatchCount;  // outlives detached watch threads
  return *count;
}

class CountedWatch {
 public:
  CountedWatch() {
    std::lock_guard lock(watch_count().mutex);
    ++watch_count().running;
  }
  ~CountedWatch() {
    WatchCount& count = watch_count();
    std::lock_guard lock(count.mutex);
    --count.running;
    count.changed.notify_all();
  }
  CountedWatch(const CountedWatch&) = delete;
  CountedWatch& operator=(const CountedWatch&) = delete;
};

bool is_crash_file_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::string_view view(lower);
  return view.starts_with("crash-") || view.starts_with("hs_err_pid") || view.ends_with(".dmp");
}

// The newest crash file in `folder`: by modification time, a file whose time
// cannot be read counting as older than any with a time, and the one listed
// later winning a tie.
std::optional<std::filesystem::path> newest_crash_file(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> best;
  std::optional<std::filesystem::file_time_type> best_time;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) {
      break;
    }
    const std::filesystem::directory_entry& entry = *it;
    std::error_code entry_error;
    if (!entry.is_regular_file(entry_error) || entry_error) {
      continue;
    }
    if (!is_crash_file_name(utf8_lossy(entry.path().filename().native()))) {
      continue;
    }
    std::error_code time_error;
    const auto time = std::filesystem::last_write_time(entry.path(), time_error);
    if (time_error) {
      if (!best_time) {
        best = entry.path();
      }
      continue;
    }
    if (!best_time || time >= *best_time) {
      best = entry.path();
      best_time = time;
    }
  }
  return best;
}

GameEnding ending_of(const os::ProcessEnd& end) {
  GameEnding ending;
  if (end.signaled) {
    ending.signal = end.signal;
  } else {
    ending.exit_code = end.exit_code;
  }
  ending.crashed = end.signaled || end.exit_code != 0;
  return ending;
}

// Frees the build's slot and tells the page, each exactly once. Whatever ends
// the watch (an early return, an exception caught by run_guarded) still frees
// the slot, so a build is never locked out by a lost watch.
class EndNotice {
 public:
  explicit EndNotice(const GameWatch& watch) : m_watch(watch) {}
  ~EndNotice() {
    release();
    send(GameEnding{});
  }
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;

  void release() {
    if (!m_released && m_watch.build != nullptr) {
      forget_started_game(build_root_of(m_watch.data_root, *m_watch.build));
      release_game_slot(*m_watch.build);
    }
    m_released = true;
  }

  void send(const GameEnding& ending) noexcept {
    release();
    if (m_sent || m_watch.events == nullptr || m_watch.build == nullptr) {
      m_sent = true;
      return;
    }
    m_sent = true;
    try {
      m_watch.events->emit_event(k_game_exited_event,
                                 game_exited_payload(*m_watch.build, m_watch.pid, ending));
    } catch (...) {
      // Events are best effort; the page learns the state at its next launch.
    }
  }

 private:
  const GameWatch& m_watch;
  bool m_released = false;
  bool m_sent = false;
};

std::string exit_context(pid_t pid) {
  return "{\"pid\":" + std::to_string(pid) + ",\"success\":false}";
}

void handle_ending(const GameWatch& watch, const os::ProcessEnd& end, EndNotice& notice) {
  const std::string evidence = crash_evidence(watch.working_directory, watch.log_path);
  const int code = end.signaled ? -1 : end.exit_code;
  ErrorRecordDetails details;
  details.summary = "Minecraft завершился с кодом " + std::to_string(code);
  details.log_excerpt = evidence;
  details.context_json = exit_context(watch.pid);
  if (!end.signaled) {
    details.exit_code = end.exit_code;
  }
  ErrorRecord record =
      error_record("minecraft", "critical", end.signaled ? "process_signal" : "process_exit",
                   "game", watch.profile.pack_version, std::move(details));
  // The identifier names the game process, not the launcher.
  record.report_id = report_id("game", static_cast<std::uint32_t>(watch.pid));

  auto history = open_error_history(watch.data_root);
  if (!history) {
    return;
  }
  if (!history->record(record)) {
    return;
  }
  // The page hears of the crash once its report is stored, not after the
  // sending, which may wait behind a flush or a slow endpoint.
  notice.send(ending_of(end));
  // Sent at once, but in turn on the delivery lane, so a flush never sends it
  // at the same time; the outcome is stored there.
  (void)deliver_in_order(watch.data_root, record,
                         delivery_target(watch.profile, watch.access_token));
}

}  // namespace

OrderedJson game_exited_payload(const GameBuild& build, pid_t pid, const GameEnding& ending) {
  OrderedJson payload = OrderedJson::object();
  payload["build"] = build.event_channel;
  payload["pid"] = static_cast<std::uint32_t>(pid);
  payload["exit_code"] = ending.exit_code ? OrderedJson(*ending.exit_code) : OrderedJson(nullptr);
  payload["signal"] = ending.signal ? OrderedJson(*ending.signal) : OrderedJson(nullptr);
  payload["crashed"] = ending.crashed;
  return payload;
}

Result<std::string, std::string> read_log_tail(const std::filesystem::path& path,
                                               std::size_t count) {
  auto bytes = read_file_tail_bytes(path, count);
  if (!bytes) {
    return fail(bytes.error().system_text());
  }
  return utf8_lossy(*bytes);
}

std::string crash_evidence(const std::filesystem::path& working_directory,
                           const std::filesystem::path& log_path) {
  std::vector<std::string> sections;
  if (auto tail = read_log_tail(log_path, k_log_tail_bytes)) {
    sections.push_back(std::string(k_log_header) + "\n" + *tail);
  }
  for (const auto& folder : {working_directory / "crash-reports", working_directory}) {
    const auto newest = newest_crash_file(folder);
    if (!newest) {
      continue;
    }
    if (auto tail = read_log_tail(*newest, k_crash_file_tail_bytes)) {
      sections.push_back("=== " + utf8_lossy(newest->filename().native()) + " ===\n" + *tail);
    }
  }
  std::string out;
  for (std::size_t index = 0; index < sections.size(); ++index) {
    if (index > 0) {
      out += "\n\n";
    }
    out += sections[index];
  }
  return out;
}

void run_game_watch(const GameWatch& watch) noexcept {
  run_guarded(watch.data_root, [&watch] {
    EndNotice notice(watch);
    if (watch.adopted_started) {
      // Not a child: nothing to wait on or reap, and no exit status to read.
      while (os::process_start_stamp(watch.pid) == watch.adopted_started) {
        std::this_thread::sleep_for(k_adopted_game_poll);
      }
      notice.send(GameEnding{});
      return;
    }
    auto end = os::wait_for_process(watch.pid);
    notice.release();
    if (!end) {
      return;
    }
    const GameEnding ending = ending_of(*end);
    if (!ending.crashed) {
      notice.send(ending);
      return;
    }
    handle_ending(watch, *end, notice);
    notice.send(ending);
  });
}

Result<void, std::string> start_game_watch(GameWatch watch) {
  try {
    auto counted = std::make_shared<CountedWatch>();
    std::thread thread([watch = std::move(watch), counted]() noexcept { run_game_watch(watch); });
    thread.detach();
    return {};
  } catch (const std::exception& error) {
    return fail(std::string(error.what()));
  }
}

bool wait_for_game_watches(std::chrono::milliseconds limit) {
  WatchCount& count = watch_count();
  std::unique_lock lock(count.mutex);
  return count.changed.wait_for(lock, limit, [&count] { return count.running == 0; });
}

}  // namespace quilmora
