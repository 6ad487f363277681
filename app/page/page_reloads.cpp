/*
 * Allows three loads in any sliding 60 seconds; refused ones are not recorded, so asking again
 * never lengthens the wait.
 */
#include "app/page/page_reloads.hpp"

namespace quilmora::page {

bool PageReloads::allow(Clock::time_point now) {
  while (!m_recent.empty() && now - m_recent.front() >= k_page_reload_window) {
    m_recent.pop_front();
  }
  if (m_recent.size() >= k_most_page_reloads) {
    return false;
  }
  m_recent.push_back(now);
  return true;
}

}  // namespace quilmora::page
