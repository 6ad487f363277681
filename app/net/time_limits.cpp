/*
 * Holds the limits in force in one mutex-guarded global that callers get as a whole copy; nested
 * ScopedTimeLimits must end in reverse order to restore it.
 */
#include "app/net/time_limits.hpp"

#include <mutex>

namespace quilmora::http {
namespace {

std::mutex g_limits_mutex;
TimeLimits g_limits = k_time_limits;

}  // namespace

TimeLimits time_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

ScopedTimeLimits::ScopedTimeLimits(TimeLimits limits) {
  std::lock_guard lock(g_limits_mutex);
  m_previous = g_limits;
  g_limits = limits;
}

ScopedTimeLimits::~ScopedTimeLimits() {
  std::lock_guard lock(g_limits_mutex);
  g_limits = m_previous;
}

}  // namespace quilmora::http
