#include "app/reports/delivery_lane.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace quilmora {
namespace {

using namespace std::chrono_literals;

// Holds the lane on its first job until released, so later jobs queue up
// behind it in a known state. The job shares its state with the holder: it may
// still be finishing on the lane after the holder is gone.
class HeldLane {
 public:
  HeldLane() {
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    post_delivery_job({"",
                       [state = m_state, started](const std::atomic<bool>& cancel) {
                         started->set_value();
                         // Released by the test, or cut off by an exit.
                         while (state->release.wait_for(10ms) != std::future_status::ready &&
                                !cancel.load()) {
                         }
                         state->cut_off = cancel.load();
                       },
                       {}});
    running.wait();
  }
  ~HeldLane() { release(); }

  void release() {
    if (!m_released) {
      m_released = true;
      m_state->gate.set_value();
    }
  }
  bool cut_off() const { return m_state->cut_off; }

 private:
  struct State {
    std::promise<void> gate;
    std::shared_future<void> release = gate.get_future().share();
    std::atomic<bool> cut_off{false};
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
  bool m_released = false;
};

struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
};

DeliveryJob journaled(const std::string& id, const std::shared_ptr<Journal>& journal) {
  return {id, [id, journal](const std::atomic<bool>&) { journal->add("ran " + id); },
          [id, journal] { journal->add("dropped " + id); }};
}

TEST(DeliveryLane, RunsJobsOneAfterAnotherInTheOrderQueued) {
  auto journal = std::make_shared<Journal>();
  {
    HeldLane held;
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(post_delivery_job(journaled(id, journal)));
    }
  }
  ASSERT_TRUE(wait_for_report_deliveries(60s));
  EXPECT_EQ(journal->entries, (std::vector<std::string>{"ran a", "ran b", "ran c"}));
}

TEST(DeliveryLane, ATakenDeliveryIsDroppedNotRun) {
  auto journal = std::make_shared<Journal>();
  {
    HeldLane held;
    ASSERT_TRUE(post_delivery_job(journaled("a", journal)));
    ASSERT_TRUE(post_delivery_job(journaled("b", journal)));
    EXPECT_TRUE(take_queued_delivery("a"));
    EXPECT_FALSE(take_queued_delivery("a"));
    EXPECT_FALSE(take_queued_delivery(""));
  }
  ASSERT_TRUE(wait_for_report_deliveries(60s));
  EXPECT_EQ(journal->entries, (std::vector<std::string>{"dropped a", "ran b"}));
}

TEST(DeliveryLane, TheExitDropsQueuedJobsAndCutsOffTheOneInFlight) {
  auto journal = std::make_shared<Journal>();
  HeldLane held;  // never released: it stands for a report whose peer is silent
  ASSERT_TRUE(post_delivery_job(journaled("queued", journal)));
  const auto start = std::chrono::steady_clock::now();
  stop_report_deliveries(100ms);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(held.cut_off());
  EXPECT_LT(took, 10.0);
  EXPECT_EQ(journal->entries, (std::vector<std::string>{"dropped queued"}));

  // The lane starts again on the next job.
  ASSERT_TRUE(post_delivery_job(journaled("after", journal)));
  ASSERT_TRUE(wait_for_report_deliveries(60s));
  EXPECT_EQ(journal->entries.back(), "ran after");
}

}  // namespace
}  // namespace quilmora
