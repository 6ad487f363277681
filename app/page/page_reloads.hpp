#pragma once
// When the window loads its page again after the web process under it ended
// (a crash of the web engine, or its memory limit): the window would
// otherwise stay empty for as long as the launcher runs. A page that takes its
// process down at every load is not loaded again without end.
//
// Belongs to the window's UI thread.

#include <chrono>
#include <cstddef>
#include <deque>

namespace quilmora::page {

// At most this many loads again within the window of time below.
inline constexpr std::size_t k_most_page_reloads = 3;
inline constexpr std::chrono::seconds k_page_reload_window{60};

class PageReloads {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether the page is to be loaded again now, the web process having just
  // ended; when it is, the load is counted.
  bool allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> m_recent;  // the counted loads, oldest first
};

}  // namespace quilmora::page
