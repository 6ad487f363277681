#pragma once
// A Platform for tests: a temporary data root, a chosen resource folder, and
// events and restart requests recorded for inspection. Thread-safe.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/platform.hpp"

namespace quilmora::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
  std::string text;  // the payload as sent, in its own key order
};

class FakePlatform : public Platform {
 public:
  FakePlatform(std::filesystem::path data_root, std::filesystem::path resource_dir)
      : m_data_root(std::move(data_root)), m_resource_dir(std::move(resource_dir)) {}

  Result<std::filesystem::path, std::string> data_root() const override;
  Result<std::filesystem::path, std::string> resource_dir() const override {
    if (!m_resource_dir_error.empty()) {
      return fail(m_resource_dir_error);
    }
    return m_resource_dir;
  }
  void emit_event(std::string_view name, const OrderedJson& payload) override;
  void request_restart() override;

  // Makes data_root() fail with `text` (empty: succeed again).
  void fail_data_root(std::string text);
  void set_resource_dir(std::filesystem::path dir) { m_resource_dir = std::move(dir); }
  // Makes resource_dir() fail with `text` (empty: succeed again).
  void fail_resource_dir(std::string text) { m_resource_dir_error = std::move(text); }

  std::vector<RecordedEvent> events() const;
  int restart_requests() const;
  // Waits until at least `count` restart requests arrived; false on time-out.
  bool wait_for_restart(int count, std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path m_data_root;
  std::filesystem::path m_resource_dir;
  std::string m_resource_dir_error;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::string m_data_root_error;
  std::vector<RecordedEvent> m_events;
  int m_restarts = 0;
};

}  // namespace quilmora::testing
