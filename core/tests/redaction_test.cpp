/*
 * Checks that log text loses its credentials and home folder names while the text around them
 * stays. Most cases are rows of input and expected output, grouped by kind of secret, and one test
 * body runs them all through redact_log. Two further tests build texts of hundreds of kilobytes in
 * loops, to show that long values and long logs are handled to the end. No state passes between
 * cases.
 */
#include "core/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilmora {
namespace {

// One row of the tables. The texts are std::string because a log may hold a NUL byte: the row with
// "a\0Bearer x" passes the length 10, and its expected text the length 19, where a plain C string
// would end after the "a". They are byte strings too, so rows can hold broken UTF-8 such as a lone
// \xff.
struct RedactionCase {
  // Becomes the end of the test's name, so it may hold only ASCII letters, digits and underscores
  // and must be unique within its group.
  const char* name;
  std::string input;
  // More than the input with the secret masked, as a match is rewritten in a fixed form.
  // "password: hunter2, user=bob" becomes "password=[REDACTED], user=bob": the colon and the space
  // turn into "=", and the key keeps its spelling. "BEARER abc" becomes "Bearer [REDACTED]"
  // whatever the case of the word. In JSON the colon and the quotes stay but the spacing around
  // the colon goes, and a number or null gets the mark without quotes.
  std::string expected;
};

// Has no members; it only ties the row type to the test. Each instantiation below adds its rows
// under its own prefix, so a failure reads like Bearer/RedactLogTest.Redacts/Token.
class RedactLogTest : public ::testing::TestWithParam<RedactionCase> {};

// Authorization values need the most care when rows are added. "authorization=SECRET, next" loses
// one word, because a comma directly ends the value. In "authorization=SECRET next" the first word
// may be a scheme such as Basic with the credential behind it, so the rest of the line goes too
// and two marks appear. A newline ends that, and so does the closing quote when the header sits
// inside a JSON string. Other keys stop at white space: "access_token = x y" keeps the "y".
TEST_P(RedactLogTest, Redacts) {
  // Comparing the whole text catches both a secret left in and harmless text taken out. Rows whose
  // input equals the expected text guard the second side, for example "Bearer , next", "password:"
  // and "/home/alice/x". Broken bytes outside a value must come back unchanged, while one inside a
  // value must not end it: "password=ab\xffSECRET tail" keeps only the tail.
  EXPECT_EQ(redact_log(GetParam().input), GetParam().expected);
}

// GoogleTest calls this for each row while it registers the tests; without it the rows would be
// numbered, and a failure would not tell which case it was.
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

// Whatever stands before or after a value of a named key, the value goes:
// one match must not swallow the key or the credential that follows it.
INSTANTIATE_TEST_SUITE_P(
    NoValueSurvives, RedactLogTest,
    ::testing::Values(
        RedactionCase{"KeyInsideAValue", "password=xauthorization: SECRET", "password=[REDACTED]"},
        RedactionCase{"KeysChainedInsideValues", "session=apassword:bsession=SECRET next",
                      "session=[REDACTED] next"},
        RedactionCase{"BearerTokenSwallowsAKey", "auth scheme bearer password=SECRET",
                      "auth scheme Bearer [REDACTED]"},
        RedactionCase{"BearerTokenSwallowsTheStartOfAKey", "bearer xpassword: SECRET",
                      "Bearer [REDACTED]"},
        RedactionCase{"BearerTokenSwallowsHalfAKey", "bearer access token=SECRET",
                      "Bearer [REDACTED]"},
        RedactionCase{"BearerTokenSwallowsABearer", "bearer bearer SECRET", "Bearer [REDACTED]"},
        RedactionCase{"BasicCredential", "Authorization: Basic dXNlcjpwYXNz",
                      "Authorization=[REDACTED] [REDACTED]"},
        RedactionCase{"CredentialAfterAComma", "Authorization: Bearer a,SECRET\nnext",
                      "Authorization=[REDACTED] [REDACTED]\nnext"},
        RedactionCase{"DigestParameters",
                      R"(authorization: Digest username="bob", response="SECRET")",
                      "authorization=[REDACTED] [REDACTED]"},
        RedactionCase{"CredentialInsideAJsonString",
                      R"({"header":"Proxy-Authorization: Basic SECRET","n":1})",
                      R"({"header":"Proxy-Authorization=[REDACTED] [REDACTED]","n":1})"},
        RedactionCase{"PlainAuthorizationValue", "authorization=SECRET, next",
                      "authorization=[REDACTED], next"},
        RedactionCase{"SchemeLikeValueTakesTheLine", "authorization=SECRET next\nline",
                      "authorization=[REDACTED] [REDACTED]\nline"},
        RedactionCase{"ValueAfterACommaSeparator", "password=,SECRET tail",
                      "password=[REDACTED] tail"},
        RedactionCase{"ValueAfterASemicolonSeparator", "session: ;SECRET", "session=[REDACTED]"},
        RedactionCase{"InvalidUtf8InsideAValue", "password=ab\xffSECRET tail",
                      "password=[REDACTED] tail"},
        RedactionCase{"InvalidUtf8InsideAToken", "Bearer ab\xc3SECRET tail",
                      "Bearer [REDACTED] tail"},
        RedactionCase{"InvalidUtf8BeforeAKey", "\xe2\x80password=SECRET",
                      "\xe2\x80password=[REDACTED]"}),
    case_name);

// The same keys as JSON members, with any spacing: the whole string goes, the
// JSON around it stays JSON.
INSTANTIATE_TEST_SUITE_P(
    Json, RedactLogTest,
    ::testing::Values(
        RedactionCase{"Password", R"({"password":"x"})", R"({"password":"[REDACTED]"})"},
        RedactionCase{"AccessTokenSpaced", R"({"accessToken": "a b, c"})",
                      R"({"accessToken":"[REDACTED]"})"},
        RedactionCase{"ClientToken", R"({"clientToken" : "c","profileName":"Steve"})",
                      R"({"clientToken":"[REDACTED]","profileName":"Steve"})"},
        RedactionCase{"ApiToken", "{\"apiToken\"\n:\t\"t\"}", R"({"apiToken":"[REDACTED]"})"},
        RedactionCase{"RefreshToken", R"({"refresh_token":"r","x":1})",
                      R"({"refresh_token":"[REDACTED]","x":1})"},
        RedactionCase{"Session", R"({"session" :"s"})", R"({"session":"[REDACTED]"})"},
        RedactionCase{"Authorization", R"({"Authorization":"Basic abc"})",
                      R"({"Authorization":"[REDACTED]"})"},
        RedactionCase{"KeyEndingALongerName", R"({"userPassword":"p"})",
                      R"({"userPassword":"[REDACTED]"})"},
        RedactionCase{"EscapedQuoteInTheValue", R"({"password":"a\"b c","n":2})",
                      R"({"password":"[REDACTED]","n":2})"},
        RedactionCase{"NotAString", R"({"password":12345})", R"({"password":[REDACTED]})"},
        RedactionCase{"NullInAnArray", R"([{"apiToken":null}])", R"([{"apiToken":[REDACTED]}])"},
        RedactionCase{"NeverClosed", "{\"password\":\"abc def\nnext",
                      "{\"password\":\"[REDACTED]\"\nnext"},
        RedactionCase{"InsideAnEscapedString", R"(body="{\"accessToken\":\"a b\",\"n\":1}")",
                      R"(body="{\"accessToken\":\"[REDACTED]\",\"n\":1}")"},
        RedactionCase{"EscapedQuoteInsideAnEscapedString", R"("{\"password\":\"a\\\"b c\"}")",
                      R"("{\"password\":\"[REDACTED]\"}")"},
        RedactionCase{"TwoMembers", R"({"accessToken":"a","clientToken":"c"})",
                      R"({"accessToken":"[REDACTED]","clientToken":"[REDACTED]"})"}),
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

// A credential or a JSON string value as long as a whole crash log still
// goes whole: the matcher must not run out of its stack inside it (and if it
// ever did, nothing from there on may leave in the clear).
TEST(RedactLogLargeTextTest, LongValuesGoWhole) {
  // Both texts are full of spaces and commas, which end a plain value but must not end these. Only
  // parameters holds quotes, so it serves the header case; words has none and can stand inside a
  // JSON string without closing it.
  std::string parameters;
  std::string words;
  // A round adds 14 characters to words and 15 to parameters, so both pass 200 KiB after about
  // 14,600 rounds.
  while (words.size() < 200 * 1024) {
    parameters += "abc def=\"g h\", ";
    words += "abc def, g h; ";
  }
  // Each pair is an input and its expected output: a header credential that ends at the newline, a
  // JSON string, and a JSON string inside an escaped one. Text after the value, such as the "n"
  // member, shows that matching stopped at the right place. The raw strings close at )" so the
  // first piece of the second input is {"password":" with its quote left open for words.
  const std::string cases[][2] = {
      {"Authorization: Digest " + parameters + "\nnext",
       "Authorization=[REDACTED] [REDACTED]\nnext"},
      {R"({"password":")" + words + R"(","n":1})", R"({"password":"[REDACTED]","n":1})"},
      {R"("{\"apiToken\":\")" + words + R"(\"}")", R"("{\"apiToken\":\"[REDACTED]\"}")"},
  };
  // Each row is an array of two strings, so the binding names element 0 input and element 1
  // expected.
  for (const auto& [input, expected] : cases) {
    const std::string redacted = redact_log(input);
    // The texts are too long to print whole.
    EXPECT_TRUE(redacted == expected)
        << input.substr(0, 30) << " became " << redacted.substr(0, 80);
  }
}

TEST(RedactLogLargeTextTest, RedactsSecretsAtBothEndsOfACrashLog) {
  // The first secret opens the log and the second closes it, with about 4,900 stack lines between
  // them, so giving up part of the way would leave the second in the clear.
  std::string log = "session=first\n";
  while (log.size() < 360 * 1024) {
    // The filler must contain neither "first" nor "last", as the searches at the end take any
    // occurrence for a leaked secret.
    log += "\tat net.minecraft.client.Minecraft.run(Minecraft.java:812) ~[client.jar:?]\n";
  }
  // There is no newline after it, so the end of the text has to end the credential.
  log += "Authorization: Bearer last";
  const std::string redacted = redact_log(log);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(redacted.rfind("session=[REDACTED]\n", 0), 0u);
  EXPECT_TRUE(redacted.ends_with("Authorization=[REDACTED] [REDACTED]"));
  // The checks on both ends would not notice a copy of a secret elsewhere in the output; these
  // searches cover all of it.
  EXPECT_EQ(redacted.find("first"), std::string::npos);
  EXPECT_EQ(redacted.find("last"), std::string::npos);
}

}  // namespace
}  // namespace quilmora
