/*
 * Keeps one replaceable clock function behind a mutex; unix_timestamp formats what wall_clock_now
 * reads from it.
 */
#include "core/clock.hpp"

#include <mutex>

namespace quilmora {
namespace {

std::mutex g_clock_mutex;
WallClock& clock_slot() {
  static WallClock clock;
  return clock;
}

}  // namespace

void set_wall_clock(WallClock clock) {
  std::lock_guard lock(g_clock_mutex);
  clock_slot() = std::move(clock);
}

std::chrono::system_clock::time_point wall_clock_now() {
  // The lock is held while the clock function runs, so that function must not call set_wall_clock
  // or wall_clock_now itself.
  std::lock_guard lock(g_clock_mutex);
  if (clock_slot()) {
    return clock_slot()();
  }
  return std::chrono::system_clock::now();
}

std::string unix_timestamp() {
  const auto since_epoch = wall_clock_now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? std::string("0") : std::to_string(seconds);
}

}  // namespace quilmora
