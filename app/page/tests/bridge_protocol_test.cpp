// The window bridge's pure pieces: the origin rule, script-safe JSON, and the
// reading of page messages.

#include <gtest/gtest.h>

#include <string>

#include "app/page/bridge_protocol.hpp"

namespace quilmora::page {
namespace {

// One address and the verdict is_app_origin must give for it.
struct OriginCase {
  const char* uri;
  bool app;
};

// The refused rows are near misses. "application" and "app.example" begin with the right host, a
// port or user part changes the authority, and one http row carries the whole app address in its
// path, so neither a prefix test nor a search anywhere in the text would pass the table.
const OriginCase k_origin_cases[] = {
    {"quilmora://app/index.html", true},
    {"quilmora://app/", true},
    {"quilmora://app", true},
    {"quilmora://app?x=1", true},
    {"quilmora://app#top", true},
    {"quilmora://application/index.html", false},
    {"quilmora://app.example/index.html", false},
    {"quilmora://app:8080/index.html", false},
    {"quilmora://app@evil.example/", false},
    {"quilmora://user@app/", false},
    {"quilmora://APP/index.html", false},
    {"QUILMORA://app/index.html", false},
    {"https://app/index.html", false},
    {"http://127.0.0.1/quilmora://app/", false},
    {"about:blank", false},
    {"", false},
};

TEST(AppOrigin, AcceptsOnlyTheAppSchemeAndHost) {
  for (const OriginCase& c : k_origin_cases) {
    // EXPECT lets the loop go on after a mismatch, so the address is printed to tell which row
    // failed.
    EXPECT_EQ(is_app_origin(c.uri), c.app) << c.uri;
  }
}

TEST(AppOrigin, PageAddressesAreOfTheAppOrigin) {
  EXPECT_EQ(app_url("/index.html"), "quilmora://app/index.html");
  EXPECT_EQ(app_url("index.html"), "quilmora://app/index.html");
  // Ties the builder to the check: an address made by app_url must pass is_app_origin.
  EXPECT_TRUE(is_app_origin(app_url("/index.html")));
}

struct SafeJsonCase {
  const char* label;
  Json value;
  const char* text;
};

TEST(ScriptSafeJson, EscapesWhatCouldEndAScriptOrALine) {
  const SafeJsonCase cases[] = {
      {"closing tag", "</script>", R"("\u003c/script\u003e")"},
      {"comment opener", "<!--", R"("\u003c!--")"},
      {"ampersand", "a&b", R"("a\u0026b")"},
      {"quotes and backslash", "\"'\\", R"("\"'\\")"},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"other three-byte text", "\xE2\x80\xA6", "\"\xE2\x80\xA6\""},
      {"keys too", Json{{"<k>", 1}}, R"({"\u003ck\u003e":1})"},
      {"plain values", Json::array({1, true, nullptr, "x"}), R"([1,true,null,"x"])"},
      {"invalid UTF-8",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const SafeJsonCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = script_safe_json(c.value);
    EXPECT_EQ(text, c.text);
    // Escaping changes only the notation, so parsing gives the value back. The invalid byte FF is
    // the exception: it was replaced by U+FFFD and cannot return.
    if (std::string(c.label) != "invalid UTF-8") {
      EXPECT_EQ(Json::parse(text), c.value);
    }
  }
}

TEST(ScriptSafeJson, KeepsTheOrderOfOrderedDocuments) {
  OrderedJson value;
  value["z"] = "</b>";
  value["a"] = 1;
  // "z" stays ahead of "a", as inserted; sorting by name would swap them.
  EXPECT_EQ(script_safe_json(value), R"({"z":"\u003c/b\u003e","a":1})");
}

TEST(EventScript, NameAndPayloadAreEscapedLiterals) {
  const std::string script = event_script("</script>\"", Json{{"t", "\xE2\x80\xA8<"}});
  // Searches the whole script, so the text around the two literals must be free of "<" as well.
  EXPECT_EQ(script.find('<'), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_NE(script.find(R"(("\u003c/script\u003e\"", {"t":"\u2028\u003c"}))"), std::string::npos)
      << script;
}

TEST(PageCall, ReadsNameAndArguments) {
  auto call = parse_page_call(R"({"name":"login_drasl","args":{"username":"a","password":""}})");
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->name, "login_drasl");
  EXPECT_EQ(call->args, Json({{"username", "a"}, {"password", ""}}));

  // Missing args and null args both read as an empty object.
  for (const char* without : {R"({"name":"launcher_status"})", R"({"name":"x","args":null})"}) {
    auto bare = parse_page_call(without);
    ASSERT_TRUE(bare.has_value()) << bare.error();
    EXPECT_EQ(bare->args, Json::object()) << without;
  }
}

TEST(PageCall, RefusesMalformedMessages) {
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"args":{}})",
      R"({"name":5,"args":{}})",
      R"({"name":"a","args":{},"extra":1})",
      R"({"name":"a","name":"b"})",
      R"({"name":"a"} trailing)",
  };
  for (const char* message : bad) {
    auto call = parse_page_call(message);
    ASSERT_FALSE(call.has_value()) << message;
    // Only the start of the message is fixed; the detail after it may vary.
    EXPECT_TRUE(call.error().starts_with("invalid command call")) << call.error();
  }
}

}  // namespace
}  // namespace quilmora::page
