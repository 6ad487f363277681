#pragma once
// The process's one seam for wall-clock time, so tests can fix the clock.

#include <chrono>
#include <functional>
#include <string>

namespace quilmora {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Replaces the clock for the whole process; an empty function restores the
// system clock. Tests call it before any thread reads the time.
void set_wall_clock(WallClock clock);
std::chrono::system_clock::time_point wall_clock_now();

// Whole seconds since 1970-01-01T00:00:00Z in decimal, "0" before 1970.
// Safe from any thread.
std::string unix_timestamp();

}  // namespace quilmora
