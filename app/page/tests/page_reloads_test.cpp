#include "app/page/page_reloads.hpp"

#include <gtest/gtest.h>

namespace quilmora::page {
namespace {

using namespace std::chrono_literals;

TEST(PageReloads, ReloadsUntilThePageKeepsFailingWithinAMinute) {
  const PageReloads::Clock::time_point start{};
  const struct {
    std::chrono::seconds at;
    bool allowed;
  } ends[] = {
      {0s, true},
      {10s, true},
      {20s, true},
      // A fourth end within a minute: the page fails at every load.
      {30s, false},
      {59s, false},
      // The first load has left the minute.
      {60s, true},
      {61s, false},
      {71s, true},
      // Much later, three loads again.
      {200s, true},
      {201s, true},
      {202s, true},
      {203s, false},
  };
  PageReloads reloads;
  for (const auto& end : ends) {
    SCOPED_TRACE(end.at.count());
    EXPECT_EQ(reloads.allow(start + end.at), end.allowed);
  }
}

}  // namespace
}  // namespace quilmora::page
