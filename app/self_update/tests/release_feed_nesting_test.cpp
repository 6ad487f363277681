#include <gtest/gtest.h>

#include <string>

#include "app/self_update/release_feed.hpp"
#include "core/strict_json.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

// The feed is read before any signature is checked, so whoever serves it
// chooses its depth. A "platforms" value of nested arrays as deep as the size
// limit allows once overflowed the stack while the value was copied.
TEST(ReleaseFeedNesting, DeepestFeedTheSizeLimitAllowsIsMalformed) {
  const std::string head = R"({"version":"0.2.7","platforms":)";
  const std::size_t depth = (k_release_feed_max_bytes - head.size() - 1) / 2;
  std::string feed = head + std::string(depth, '[') + std::string(depth, ']') + "}";
  ASSERT_LE(feed.size(), k_release_feed_max_bytes);
  ASSERT_GT(depth, 100'000U);
  EXPECT_ERROR_TEXT(read_release_feed(feed, "0.2.6", "linux-x86_64"),
                    "the release feed is malformed: nesting deeper than 64 levels");

  // Objects nest the same way, and a feed cut off in the middle of them
  // fails on its depth before its end is reached.
  std::string objects = head;
  while (objects.size() + 6 < k_release_feed_max_bytes) {
    objects += R"({"a":)";
  }
  EXPECT_ERROR_TEXT(read_release_feed(objects, "0.2.6", "linux-x86_64"),
                    "the release feed is malformed: nesting deeper than 64 levels");
}

}  // namespace
}  // namespace quilmora
