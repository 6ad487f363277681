#include "app/reports/delivery_lane.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quilmora {
namespace {

// How long a cut-off job may take to notice its cancel flag: curl looks at it
// about once a second while a transfer stands still.
constexpr std::chrono::milliseconds k_cancel_notice{3000};

class DeliveryLane {
 public:
  bool post(DeliveryJob job) {
    {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
      try {
        if (!m_thread_running) {
          start_thread();
        }
        m_changed.notify_all();
        return true;
      } catch (...) {
        // No thread: the job is not run; its row stays pending.
        job = std::move(m_jobs.back());
        m_jobs.pop_back();
      }
    }
    if (job.drop) {
      job.drop();
    }
    return false;
  }

  bool take(const std::string& report_id) {
    DeliveryJob taken;
    {
      std::lock_guard lock(m_mutex);
      const auto found =
          std::find_if(m_jobs.begin(), m_jobs.end(), [&report_id](const DeliveryJob& job) {
            return !report_id.empty() && job.report_id == report_id;
          });
      if (found == m_jobs.end()) {
        return false;
      }
      taken = std::move(*found);
      m_jobs.erase(found);
    }
    // Whoever waits for the job learns that it will not run.
    if (taken.drop) {
      taken.drop();
    }
    return true;
  }

  void stop(std::chrono::milliseconds grace) {
    std::vector<DeliveryJob> dropped;
    {
      std::unique_lock lock(m_mutex);
      dropped.assign(std::make_move_iterator(m_jobs.begin()),
                     std::make_move_iterator(m_jobs.end()));
      m_jobs.clear();
      if (!m_changed.wait_for(lock, grace, [this] { return !m_busy; })) {
        *m_cancel = true;
        (void)m_changed.wait_for(lock, k_cancel_notice, [this] { return !m_busy; });
      }
      // The thread of this generation ends as soon as it is idle; a job that
      // ignored its cancel flag finishes on its own and runs nothing more.
      ++m_generation;
      m_thread_running = false;
      m_busy = false;
      m_changed.notify_all();
    }
    for (DeliveryJob& job : dropped) {
      if (job.drop) {
        job.drop();
      }
    }
  }

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_jobs.empty() && !m_busy; });
  }

 private:
  // Called with the lock held.
  void start_thread() {
    // Each thread has its own flag, so a job cut off by one exit is never
    // un-cancelled by the next start.
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t generation = m_generation;
    std::thread([this, generation, cancel = m_cancel] { run(generation, *cancel); }).detach();
    m_thread_running = true;
  }

  void run(std::uint64_t generation, const std::atomic<bool>& cancel) noexcept {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return m_generation != generation || !m_jobs.empty(); });
      if (m_generation != generation) {
        return;
      }
      DeliveryJob job = std::move(m_jobs.front());
      m_jobs.pop_front();
      m_busy = true;
      lock.unlock();
      try {
        job.run(cancel);
      } catch (...) {
        // A delivery that throws leaves its row pending; the lane goes on.
      }
      lock.lock();
      if (m_generation != generation) {
        return;  // cut off by an exit: stop() already marked the lane idle
      }
      m_busy = false;
      m_changed.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<DeliveryJob> m_jobs;
  std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t m_generation = 0;
  bool m_thread_running = false;
  bool m_busy = false;
};

// Never destroyed: its thread is detached and may outlive static destruction.
DeliveryLane& lane() {
  static auto* instance = new DeliveryLane;
  return *instance;
}

}  // namespace

bool post_delivery_job(DeliveryJob job) {
  return lane().post(std::move(job));
}

bool take_queued_delivery(const std::string& report_id) {
  return lane().take(report_id);
}

void stop_report_deliveries(std::chrono::milliseconds grace) {
  lane().stop(grace);
}

bool wait_for_report_deliveries(std::chrono::milliseconds limit) {
  return lane().wait_idle(limit);
}

}  // namespace quilmora
