#include "core/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilmora {
namespace {

struct RedactionCase {
  const char* name;
  std::string input;
  std::string expected;
};

class RedactLogTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactLogTest, Redacts) {
  EXPECT_EQ(redact_log(GetParam().input), GetParam().expected);
}

std::string case_name(const ::testing::TestParamInfo<RedactionCase>& info) {
  return info.param.name;
}

// Bearer credentials.
INSTANTIATE_TEST_SUITE_P(
    Bearer, RedactLogTest,
    ::testing::Values(
        RedactionCase{"Token", "GET /x Bearer abc.DEF_1~+/-z", "GET /x Bearer [REDACTED]"},
        RedactionCase{"CapitalWordFixedReplacement", "BEARER abc", "Bearer [REDACTED]"},
        RedactionCase{"PaddingIsTaken", "bearer dGVzdA== rest", "Bearer [REDACTED] rest"},
        RedactionCase{"TwoTokens", "bearer a, bearer b", "Bearer [REDACTED], Bearer [REDACTED]"},
        RedactionCase{"WordAloneIsKept", "scheme: bearer", "scheme: bearer"},
        RedactionCase{"WordWithSpaceOnlyIsKept", "bearer \t", "bearer \t"},
        RedactionCase{"WordBeforePunctuationIsKept", "Bearer , next", "Bearer , next"},
        RedactionCase{"NoBreakSpace", "Bearer\u00a0abc", "Bearer [REDACTED]"},
        RedactionCase{"IdeographicSpace", "bearer\u3000abc", "Bearer [REDACTED]"},
        RedactionCase{"LineSeparator", "bearer\u2028abc", "Bearer [REDACTED]"},
        RedactionCase{"TokenStopsAtOtherCharacters", "Bearer abc\"}", "Bearer [REDACTED]\"}"}),
    case_name);

// Keys and their values.
INSTANTIATE_TEST_SUITE_P(
    KeyValue, RedactLogTest,
    ::testing::Values(
        RedactionCase{"AuthorizationHeaderLine", "Authorization: Bearer abc.def",
                      "Authorization=[REDACTED] [REDACTED]"},
        RedactionCase{"KeyEndingALongerWord", "mysession=abc123 ok", "mysession=[REDACTED] ok"},
        RedactionCase{"ValueStopsAtComma", "password: hunter2, user=bob",
                      "password=[REDACTED], user=bob"},
        RedactionCase{"ValueStopsAtSemicolon", "Session=s1;path=/", "Session=[REDACTED];path=/"},
        RedactionCase{"SpacesAroundSeparator", "access_token = x y", "access_token=[REDACTED] y"},
        RedactionCase{"TokenKeySpellings", "access-token:a refresh token=b accesstoken=c",
                      "access-token=[REDACTED] refresh token=[REDACTED] accesstoken=[REDACTED]"},
        RedactionCase{"KeyCaseKept", "REFRESH_TOKEN=abc", "REFRESH_TOKEN=[REDACTED]"},
        RedactionCase{"QuotedValueStopsAtComma", R"(password="p", next)",
                      R"(password=[REDACTED], next)"},
        RedactionCase{"NoValue", "password:", "password:"},
        RedactionCase{"NoSeparator", "Session ID: 5", "Session ID: 5"},
        RedactionCase{"UnicodeWhiteSpace", "password\u2003:\u00a0secret tail",
                      "password=[REDACTED] tail"},
        RedactionCase{"UnicodeCaseFolding", "access_to\u212Aen=abc",
                      "access_to\u212Aen=[REDACTED]"}),
    case_name);

// User names in home paths.
INSTANTIATE_TEST_SUITE_P(
    HomePath, RedactLogTest,
    ::testing::Values(
        RedactionCase{"MacOs", "at /Users/alice/Library/Logs/x.log",
                      "at /Users/[USER]/Library/Logs/x.log"},
        RedactionCase{"Windows", R"(C:\Users\Bob Smith\AppData\x)",
                      R"(C:\Users\[USER] Smith\AppData\x)"},
        RedactionCase{"WindowsLowerCase", R"(d:\users\bob\x)", R"(d:\users\[USER]\x)"},
        RedactionCase{"CyrillicName", "/Users/Пётр/Desktop", "/Users/[USER]/Desktop"},
        RedactionCase{"NameEndsAtWhiteSpace", "/users/alice\u2029next", "/users/[USER]\u2029next"},
        RedactionCase{"FolderWithoutName", "/Users/", "/Users/"},
        RedactionCase{"OtherFolder", "/home/alice/x", "/home/alice/x"}),
    case_name);

// The rules run one after another, each on the output of the one before.
INSTANTIATE_TEST_SUITE_P(
    Together, RedactLogTest,
    ::testing::Values(RedactionCase{"Empty", "", ""},
                      RedactionCase{"Nothing", "plain text", "plain text"},
                      RedactionCase{"AllThree", "Bearer t1\npassword=p2\n/Users/carol/x",
                                    "Bearer [REDACTED]\npassword=[REDACTED]\n/Users/[USER]/x"},
                      RedactionCase{"InvalidUtf8Kept", "\xff\xfe password=p \xc3",
                                    "\xff\xfe password=[REDACTED] \xc3"},
                      RedactionCase{"NulByteKept", std::string("a\0Bearer x", 10),
                                    std::string("a\0Bearer [REDACTED]", 19)}),
    case_name);

TEST(RedactLogLargeTextTest, RedactsSecretsAtBothEndsOfACrashLog) {
  std::string log = "session=first\n";
  while (log.size() < 360 * 1024) {
    log += "\tat net.minecraft.client.Minecraft.run(Minecraft.java:812) ~[client.jar:?]\n";
  }
  log += "Authorization: Bearer last";
  const std::string redacted = redact_log(log);
  EXPECT_EQ(redacted.rfind("session=[REDACTED]\n", 0), 0u);
  EXPECT_TRUE(redacted.ends_with("Authorization=[REDACTED] [REDACTED]"));
  EXPECT_EQ(redacted.find("first"), std::string::npos);
  EXPECT_EQ(redacted.find("last"), std::string::npos);
}

}  // namespace
}  // namespace quilmora
