/*
 * Records what the code under test sends to its platform and lets a test thread read it or wait
 * for it. Events, the restart count and the data root error share m_mutex; readers get copies, so
 * later events do not alter a list already fetched.
 */
#include "tests/support/fake_platform.hpp"

namespace quilmora::testing {

Result<std::filesystem::path, std::string> FakePlatform::data_root() const {
  std::lock_guard lock(m_mutex);
  if (!m_data_root_error.empty()) {
    return fail(m_data_root_error);
  }
  return m_data_root;
}

void FakePlatform::emit_event(std::string_view name, const OrderedJson& payload) {
  std::lock_guard lock(m_mutex);
  m_events.push_back({std::string(name), payload, payload.dump()});
  m_changed.notify_all();
}

void FakePlatform::request_restart() {
  std::lock_guard lock(m_mutex);
  ++m_restarts;
  m_changed.notify_all();
}

void FakePlatform::fail_data_root(std::string text) {
  std::lock_guard lock(m_mutex);
  m_data_root_error = std::move(text);
}

std::vector<RecordedEvent> FakePlatform::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

int FakePlatform::restart_requests() const {
  std::lock_guard lock(m_mutex);
  return m_restarts;
}

// The count is a total since construction: after one request, waiting for 1 returns at once and
// waiting for the next one takes 2.
bool FakePlatform::wait_for_restart(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, limit, [&] { return m_restarts >= count; });
}

}  // namespace quilmora::testing
