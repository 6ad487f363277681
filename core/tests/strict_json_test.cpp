#include "core/strict_json.hpp"

#include <gtest/gtest.h>

#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

struct Sample {
  std::string name;
  std::uint64_t size = 0;
  bool enabled = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::vector<std::string> child_ids;
};

Result<Sample, std::string> read_sample(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) {
    return fail(parsed.error());
  }
  Sample out;
  ObjectReader reader(*parsed);
  reader.read("name", out.name);
  reader.read("size", out.size);
  reader.read("enabled", out.enabled);
  reader.read_optional("note", out.note);
  reader.read("tags", out.tags);
  reader.read_array("children", [&](ObjectReader& child) {
    std::string id;
    child.read("id", id);
    out.child_ids.push_back(id);
  });
  if (auto done = reader.finish(); !done) {
    return fail(done.error());
  }
  return out;
}

struct Case {
  const char* label;
  const char* text;
  const char* error;  // nullptr: accepted
};

class StrictJsonTable : public ::testing::TestWithParam<Case> {};

TEST_P(StrictJsonTable, AcceptsOnlyTheExactShape) {
  const Case& c = GetParam();
  auto result = read_sample(c.text);
  if (c.error == nullptr) {
    EXPECT_OK(result);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictJsonTable,
    ::testing::Values(
        Case{"complete", R"({"name":"a","size":1,"enabled":true,"tags":[],"children":[]})",
             nullptr},
        Case{
            "optional_null",
            R"({"name":"a","size":1,"enabled":true,"note":null,"tags":["x"],"children":[{"id":"c"}]})",
            nullptr},
        Case{"trailing_space",
             "{\"name\":\"a\",\"size\":1,\"enabled\":true,\"tags\":[],\"children\":[]} \n\t",
             nullptr},
        Case{"missing_key", R"({"name":"a","enabled":true,"tags":[],"children":[]})",
             "missing key `size`"},
        Case{"unknown_key",
             R"({"name":"a","size":1,"enabled":true,"tags":[],"children":[],"extra":0})",
             "unknown key `extra`"},
        Case{"duplicate_key",
             R"({"name":"a","name":"b","size":1,"enabled":true,"tags":[],"children":[]})",
             "duplicate key `name`"},
        Case{"nested_duplicate",
             R"({"name":"a","size":1,"enabled":true,"tags":[],"children":[{"id":"c","id":"d"}]})",
             "duplicate key `id`"},
        Case{"wrong_type_string", R"({"name":1,"size":1,"enabled":true,"tags":[],"children":[]})",
             "`name`: expected a string"},
        Case{"negative_size", R"({"name":"a","size":-1,"enabled":true,"tags":[],"children":[]})",
             "`size`: expected an unsigned 64-bit integer"},
        Case{"fractional_size", R"({"name":"a","size":1.5,"enabled":true,"tags":[],"children":[]})",
             "`size`"},
        Case{"string_size", R"({"name":"a","size":"1","enabled":true,"tags":[],"children":[]})",
             "`size`"},
        Case{"bool_as_number", R"({"name":"a","size":1,"enabled":1,"tags":[],"children":[]})",
             "`enabled`: expected a boolean"},
        Case{"tag_not_string", R"({"name":"a","size":1,"enabled":true,"tags":[1],"children":[]})",
             "`tags`"},
        Case{"nested_missing", R"({"name":"a","size":1,"enabled":true,"tags":[],"children":[{}]})",
             "missing key `children[0].id`"},
        Case{
            "nested_unknown",
            R"({"name":"a","size":1,"enabled":true,"tags":[],"children":[{"id":"c"},{"id":"d","x":1}]})",
            "unknown key `children[1].x`"},
        Case{"nested_not_object",
             R"({"name":"a","size":1,"enabled":true,"tags":[],"children":[3]})",
             "`children[0]`: expected a JSON object"},
        Case{"not_object", R"([1,2])", "expected a JSON object"},
        Case{"trailing_text", R"({"name":"a","size":1,"enabled":true,"tags":[],"children":[]} x)",
             "parse error"},
        Case{"two_documents", R"({} {})", "parse error"}, Case{"empty", "", "parse error"},
        Case{"comment", "/*c*/{}", "parse error"},
        Case{"bad_utf8",
             "{\"name\":\"\xff\",\"size\":1,\"enabled\":true,\"tags\":[],\"children\":[]}",
             "parse error"}),
    [](const ::testing::TestParamInfo<Case>& param_info) {
      return std::string(param_info.param.label);
    });

TEST(StrictJson, RepeatedEmptyKeyIsRefusedLikeAnyOther) {
  for (const char* text :
       {R"({"":1,"":2})", R"({"a":{"":1,"b":0,"":2}})", R"([{"":1},{"":1,"":1}])"}) {
    EXPECT_ERROR_TEXT(parse_strict_json(text), "duplicate key ``") << text;
  }
  // One empty key per object is an ordinary key.
  EXPECT_OK(parse_strict_json(R"({"":1,"a":{"":2}})"));
}

// Nesting is refused at the first level past the limit, while parsing: the
// deep inputs are as large as the biggest document the launcher reads into
// memory whole would make practical to test, far past what a recursive copy or
// destruction survives (a few thousand levels under the address sanitizer).
TEST(StrictJson, NestingIsBoundedWhateverTheInputSize) {
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close,
                         std::string_view middle = "") {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + middle.size());
    for (std::size_t i = 0; i < depth; ++i) {
      text += open;
    }
    text += middle;
    for (std::size_t i = 0; i < depth; ++i) {
      text += close;
    }
    return text;
  };
  const auto limit = static_cast<std::size_t>(k_max_json_depth);
  struct DepthCase {
    const char* label;
    std::string text;
    bool accepted;
  };
  const std::string deep_tail(4 * 1024 * 1024, '[');
  const DepthCase cases[] = {
      {"arrays at the limit", nested(limit, "[", "]"), true},
      {"objects at the limit", nested(limit, "{\"a\":", "}", "1"), true},
      {"arrays one past", nested(limit + 1, "[", "]"), false},
      {"objects one past", nested(limit + 1, "{\"a\":", "}", "1"), false},
      {"mixed one past", nested(limit / 2, "[{\"k\":", "}]", "[0]"), false},
      {"90,000 arrays as in a release feed", nested(90'000, "[", "]"), false},
      {"closed 2 MiB deep", nested(2 * 1024 * 1024, "[", "]"), false},
      {"never closed, 4 MiB", deep_tail, false},
  };
  // Servers' answers are held to the same depth.
  for (auto* parse : {&parse_strict_json, &parse_server_json}) {
    for (const DepthCase& c : cases) {
      auto parsed = parse(c.text);
      if (c.accepted) {
        EXPECT_OK(parsed) << c.label;
      } else {
        EXPECT_ERROR_TEXT(parsed, "nesting deeper than 64 levels") << c.label;
      }
    }
  }
}

TEST(StrictJson, ServerAnswersMayRepeatAKeyAndTheLastOneCounts) {
  auto parsed = parse_server_json(R"({"a":1,"a":{"b":2,"b":3}})");
  ASSERT_OK(parsed);
  EXPECT_EQ(*parsed, Json::parse(R"({"a":{"b":3}})"));
  EXPECT_FALSE(parse_server_json(R"({"a":1} x)").has_value());
}

TEST(StrictJson, UnsignedWidthsAreChecked) {
  struct WidthCase {
    const char* text;
    bool accepted;
  };
  for (const WidthCase& c :
       {WidthCase{R"({"n":4294967295})", true}, WidthCase{R"({"n":4294967296})", false},
        WidthCase{R"({"n":-1})", false}, WidthCase{R"({"n":"3"})", false},
        WidthCase{R"({"n":3.0})", false}, WidthCase{R"({"n":0})", true}}) {
    auto parsed = parse_strict_json(c.text);
    ASSERT_OK(parsed);
    std::uint32_t n = 0;
    ObjectReader reader(*parsed);
    reader.read("n", n);
    EXPECT_EQ(reader.finish().has_value(), c.accepted) << c.text;
  }
}

TEST(StrictJson, LenientReaderIgnoresUnknownKeysButStillNeedsRequiredOnes) {
  auto parsed = parse_strict_json(R"({"a":"x","other":[1]})");
  ASSERT_OK(parsed);
  std::string a;
  ObjectReader lenient = ObjectReader::lenient(*parsed);
  lenient.read("a", a);
  EXPECT_OK(lenient.finish());
  EXPECT_EQ(a, "x");

  std::string b;
  ObjectReader missing = ObjectReader::lenient(*parsed);
  missing.read("b", b);
  EXPECT_ERROR_TEXT(missing.finish(), "missing key `b`");
}

TEST(StrictJson, FirstErrorWins) {
  auto parsed = parse_strict_json(R"({"a":1,"b":2})");
  ASSERT_OK(parsed);
  std::string a;
  std::string b;
  ObjectReader reader(*parsed);
  reader.read("a", a);
  reader.read("b", b);
  EXPECT_ERROR_TEXT(reader.finish(), "`a`: expected a string");
}

}  // namespace
}  // namespace quilmora
