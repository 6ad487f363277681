/*
 * Checks which version texts the SemVer parser takes and how parsed versions compare. The ordering
 * test parses both texts through one helper and expects -1, 0 or 1.
 */
#include "core/semver.hpp"

#include <gtest/gtest.h>

namespace quilmora {
namespace {

TEST(SemVer, RefusesTextOutsideTheGrammar) {
  // The last text is 2 to the power 64, one more than a 64-bit number holds; the largest that fits
  // is accepted below.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03",
                           "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b",
                           " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semver(text).has_value());
  }
  for (const char* text : {"0.0.0", "0.2.6", "1.0.0-0A.is.legal", "1.0.0-alpha+001",
                           "1.0.0+20130313144700", "18446744073709551615.0.0", "1.0.0-x-y-z.--"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_semver(text).has_value());
  }
}

int order(const char* a, const char* b) {
  const auto left = parse_semver(a);
  const auto right = parse_semver(b);
  EXPECT_TRUE(left && right) << a << " " << b;
  return compare_semver(*left, *right);
}

TEST(SemVer, OrdersByPrecedence) {
  // The ascending chain from SemVer 2.0.0, item 11, plus core-number cases
  // where text order and numeric order differ.
  const char* ascending[] = {"0.2.5",      "0.2.6",        "0.2.7",         "0.2.10",
                             "0.10.0",     "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",      "2.0.0",        "10.0.0"};
  const std::size_t count = std::size(ascending);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      // The list ascends strictly, so the positions alone give the answer. Every pair runs in both
      // directions and against itself, which also checks symmetry and equality.
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(order(ascending[i], ascending[j]), expected);
    }
  }
  // Build metadata does not count for precedence.
  EXPECT_EQ(order("1.0.0+build.1", "1.0.0+build.2"), 0);
  // Both numbers exceed 64 bits, and text order would put the 9 last.
  EXPECT_EQ(order("1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"), -1);
}

}  // namespace
}  // namespace quilmora
