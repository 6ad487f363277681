#include "core/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilmora {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xD0\x96", "\xD0\x96"},                                  // Ж whole
      {"\x96x", "\xEF\xBF\xBDx"},                                // a cut continuation byte
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // one each
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                            // a cut lead: one
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
    // Well-formed exactly when nothing needs replacing.
    EXPECT_EQ(is_utf8(c.in), c.out == c.in) << ::testing::PrintToString(c.in);
  }
}

TEST(CutToChars, NeverSplitsACharacter) {
  EXPECT_EQ(cut_to_chars("abc", 2), "ab");
  EXPECT_EQ(cut_to_chars("abc", 5), "abc");
  EXPECT_EQ(cut_to_chars("\xD0\x96\xD0\x96\xD0\x96", 2), "\xD0\x96\xD0\x96");
  EXPECT_EQ(cut_to_chars("a\xF0\x9F\x98\x80"
                         "b",
                         2),
            "a\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_to_chars("\xF0\x9F\x98\x80", 0), "");
}

// "\u3000" is the ideographic space, "\u00a0" the no-break space and
// "\u200b" the zero-width space, which is not White_Space.
TEST(TrimWhiteSpace, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u3000\u00a0Alex\t\u2003\n", "Alex"},
      {"a b", "a b"},
      {" a\u3000b ", "a\u3000b"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", ""},  // beyond ASCII
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\u00a0\xff\u00a0", "\xff"},        // an ill-formed byte is kept as non-space
      {" \xe2\x80", "\xe2\x80"},           // a cut character too, whole
      {"\xe2\x80\xa8x", "x"},              // U+2028 written out in bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(CountChars, CountsScalarValuesAndEachIllFormedByte) {
  struct Case {
    std::string in;
    std::size_t chars;
  } cases[] = {
      {"", 0},
      {"password", 8},
      {"\u043f\u0430\u0440\u043e\u043b\u044c", 6},  // Cyrillic, two bytes each
      {"\U0001F600", 1},
      {"\xe2\x82", 2},  // a cut character: each byte
      {"\xe2\x82"
       "A",
       3},
      {"\xed\xa0\x80", 3},      // a surrogate
      {"\xf4\x90\x80\x80", 4},  // above U+10FFFF
      {"\xc0\xaf", 2},          // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_chars(c.in), c.chars) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace quilmora
