/*
 * Runs the account functions end to end against a scripted double of the Drasl server. The fixture
 * points the service configuration at the double and adds one user; a test then changes the
 * double's state or fixes one of its answers, calls the account function and compares the result
 * or error text with the requests the double recorded and with session.json. Expected requests are
 * matched on whole bodies or on counts, so the log has to be cleared after set-up calls that also
 * talk to the server. The one-argument `stored_session` used here reads the process-wide cache,
 * while `session_on_disk` reads the file, which lets a test check both copies.
 */
#include "app/accounts/accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/accounts/drasl_api.hpp"
#include "app/accounts/service_config.hpp"
#include "app/accounts/session_store.hpp"
#include "app/commands/command_registry.hpp"
#include "demo/server/drasl_double.hpp"
#include "tests/support/account_env.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

using namespace account_text;
using testing::AccountEnv;
using testing::DraslDouble;
using testing::DraslState;
using testing::ScriptedAnswer;

// A port nobody listens on: taken from a server that has been stopped.
std::string closed_auth_api() {
  // The address is taken while the server still runs. Connecting to a closed loopback port is
  // refused at once, so a test that uses the address does not sit through a timeout.
  testing::LoopbackServer server;
  server.start();
  const std::string url = server.url("/authlib-injector");
  server.stop();
  return url;
}

// Takes its argument by value because `std::erase` edits in place. The double hands out dashed ids
// and the session holds them without dashes: 11111111-2222-4333-8444-555555555555 becomes
// 11111111222243338444555555555555, 36 characters down to 32.
std::string plain_id(std::string uuid) {
  std::erase(uuid, '-');
  return uuid;
}

// GoogleTest builds a new fixture for each test, so the double's users, scripted answers and
// request log do not carry over from one test to the next.
class AccountsTest : public ::testing::Test {
 protected:
  // The configuration has to name the double before the first account call. The two leading spaces
  // in the password are deliberate: a sign-in that trimmed the password would be refused by the
  // double.
  void SetUp() override {
    env.write_config(drasl.auth_api());
    steve_uuid = drasl.add_user("Steve", "  correct horse");
  }

  // Goes past the cache and parses the file itself, so a test can tell what was written from what
  // the process remembers. A missing file gives none. A file that does not parse also gives none
  // but records a failure first, so a test that expects no session cannot pass on a corrupt one.
  std::optional<StoredSession> session_on_disk() {
    if (!std::filesystem::exists(env.session_file())) {
      return std::nullopt;
    }
    auto parsed = parse_stored_session(testing::read_file(env.session_file()));
    EXPECT_OK(parsed);
    return parsed ? std::optional<StoredSession>(*parsed) : std::nullopt;
  }

  // Clears the log after signing in, so request counts in the calling test start from zero. A
  // failed assertion here leaves just this helper, and the test body goes on.
  void sign_in_steve() {
    ASSERT_OK(sign_in(env.app(), "Steve", "  correct horse"));
    drasl.clear_requests();
  }

  AccountEnv env;
  DraslDouble drasl;
  // The id as `add_user` returned it, dashes included; pass it through `plain_id` before comparing
  // it with a session or a status.
  std::string steve_uuid;
};

// --- sign-in ---------------------------------------------------------------

TEST_F(AccountsTest, SignInSendsTheExactBodyAndStoresTheSession) {
  // Spaces surround the name and lead the password: the name must arrive as "Steve", the password
  // with both spaces kept.
  auto status = sign_in(env.app(), "  Steve  ", "  correct horse");
  ASSERT_OK(status);
  EXPECT_EQ(*status, (AccountStatus{true, "Steve", plain_id(steve_uuid)}));

  const auto requests = drasl.requests_to("/authlib-injector/authserver/authenticate");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The client token is three numbers that differ on each sign-in, hence a pattern instead of a
  // fixed string. `regex_match` has to cover the whole body, so an added key, a changed key order
  // or a trimmed password fails the test.
  static const std::regex k_body(
      R"(\{"agent":\{"name":"Minecraft","version":1\},)"
      R"("clientToken":"quilmora-auth-[0-9]+-[0-9]+-[0-9]+",)"
      R"("password":"  correct horse","requestUser":true,"username":"Steve"\})");
  EXPECT_TRUE(std::regex_match(requests[0].body, k_body)) << requests[0].body;

  // A successful authentication is followed by a second sign-in to the API with the same name and
  // password; its answer supplies the session's API token.
  const auto api_requests = drasl.requests_to("/drasl/api/v2/login");
  ASSERT_EQ(api_requests.size(), 1u);
  EXPECT_EQ(api_requests[0].body, R"({"password":"  correct horse","username":"Steve"})");

  // The session keeps the tokens the server returned.
  const DraslState state = drasl.state();
  // With exactly one token of each kind issued, `begin()` below can only be the one from this
  // sign-in.
  ASSERT_EQ(state.access_tokens.size(), 1u);
  ASSERT_EQ(state.api_tokens.size(), 1u);
  const auto& [access_token, issued] = *state.access_tokens.begin();
  const StoredSession expected{access_token, issued.client_token, plain_id(steve_uuid), "Steve",
                               state.api_tokens.begin()->first};
  // The same five fields are compared twice, first from the file and then through
  // `stored_session`, because saving the file and replacing the cache are separate operations and
  // either could be forgotten.
  EXPECT_EQ(session_on_disk(), expected);
  auto cached = stored_session(env.app());
  ASSERT_OK(cached);
  EXPECT_EQ(*cached, expected);
}

// Both bodies carry the same name and password, so the client token is the part that makes them
// differ.
TEST_F(AccountsTest, EachSignInMakesANewClientToken) {
  ASSERT_OK(sign_in(env.app(), "Steve", "  correct horse"));
  ASSERT_OK(sign_in(env.app(), "Steve", "  correct horse"));
  const auto requests = drasl.requests_to("/authlib-injector/authserver/authenticate");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body, requests[1].body);
}

TEST_F(AccountsTest, NameLosesUnicodeSpaceButPasswordKeepsIt) {
  // The password begins with an ideographic space and ends with a no-break space. Signing in with
  // exactly these characters succeeds only if they reach the server, while the name sheds the same
  // kinds of space along with the tab, the em space and the newline.
  drasl.add_user("Alex", "\u3000pass\u00a0");
  auto status = sign_in(env.app(), "\u3000\u00a0Alex\t\u2003\n", "\u3000pass\u00a0");
  ASSERT_OK(status);
  EXPECT_EQ(status->profile_name, "Alex");
}

TEST_F(AccountsTest, InputOutsideTheLimitsIsRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string username;
    std::string password;
  };
  // The two long values are one byte over their limits: 254 bytes for the name and 1,024 for the
  // password. The name made of spaces is empty once trimmed, so it is refused like the empty one.
  const Case cases[] = {
      {"name of 255 bytes", std::string(255, 'a'), "secret"},
      {"name of spaces only", " \u3000 ", "secret"},
      {"empty name", "", "secret"},
      {"empty password", "Steve", ""},
      {"password of 1,025 bytes", "Steve", std::string(1025, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(sign_in(env.app(), c.username, c.password),
                      "Введите имя пользователя и пароль");
  }
  // Checked after the loop, so a single request from any of the five cases fails the test.
  EXPECT_EQ(drasl.requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(env.session_file()));
}

// No user has this name, so the server's refusal proves that the input passed the local checks.
// Before trimming the name is 258 bytes, 254 letters and four spaces; measuring it untrimmed would
// refuse it locally with a different text.
TEST_F(AccountsTest, InputAtTheLimitsIsSent) {
  // Trimming comes first: the spaces around a 254-byte name do not count.
  EXPECT_ERROR_TEXT(sign_in(env.app(), "  " + std::string(254, 'a') + "  ", std::string(1024, 'p')),
                    "Drasl отклонил вход. Проверьте имя пользователя и пароль.");
  EXPECT_EQ(drasl.requests_to("/authlib-injector/authserver/authenticate").size(), 1u);
}

TEST_F(AccountsTest, FailedSignInsStoreNothing) {
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> answer;  // nullopt: the real refusal
    std::string_view text;
  };
  // Two kinds of bad 200 answer are told apart. A missing or wrongly typed field makes the answer
  // malformed, as with a numeric profile id; a field that is present but empty makes the session
  // incomplete.
  const Case cases[] = {
      {"wrong password (403)", std::nullopt,
       "Drasl отклонил вход. Проверьте имя пользователя и пароль."},
      // A server fault is not a refusal: the page tries these again.
      {"server error", ScriptedAnswer{500, R"({"message":"oops"})"},
       "Сервер Drasl недоступен. Попробуйте войти ещё раз позже"},
      {"gateway down", ScriptedAnswer{502, "bad gateway", "text/plain"},
       "Сервер Drasl недоступен. Попробуйте войти ещё раз позже"},
      {"not JSON", ScriptedAnswer{200, "<html>maintenance</html>", "text/html"},
       "Drasl вернул повреждённый ответ"},
      {"no selectedProfile", ScriptedAnswer{200, R"({"accessToken":"a","clientToken":"c"})"},
       "Drasl вернул повреждённый ответ"},
      {"profile id not a string",
       ScriptedAnswer{
           200, R"({"accessToken":"a","clientToken":"c","selectedProfile":{"id":1,"name":"n"}})"},
       "Drasl вернул повреждённый ответ"},
      {"empty profile name",
       ScriptedAnswer{
           200, R"({"accessToken":"a","clientToken":"c","selectedProfile":{"id":"i","name":""}})"},
       "Drasl вернул неполную сессию"},
      {"empty access token",
       ScriptedAnswer{
           200, R"({"accessToken":"","clientToken":"c","selectedProfile":{"id":"i","name":"n"}})"},
       "Drasl вернул неполную сессию"},
      {"empty client token",
       ScriptedAnswer{
           200, R"({"accessToken":"a","clientToken":"","selectedProfile":{"id":"i","name":"n"}})"},
       "Drasl вернул неполную сессию"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning none clears the previous script, so that case is decided by the double's own
    // password check.
    drasl.with_state([&](DraslState& state) { state.authenticate_answer = c.answer; });
    // Scripted cases use the right password, so the failure can come from nothing but the answer.
    // The unscripted case needs a wrong one to be refused.
    const std::string password = c.answer ? "  correct horse" : "wrong";
    EXPECT_ERROR_TEXT(sign_in(env.app(), "Steve", password), c.text);
    // The API sign-in comes after a complete session has been read, so none of these failures may
    // reach it.
    EXPECT_EQ(drasl.requests_to("/drasl/api/v2/login").size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(env.session_file()));
  }
  // The file is absent, and the cache must agree: a failed sign-in may not leave a half-built
  // session in memory.
  auto cached = stored_session(env.app());
  ASSERT_OK(cached);
  EXPECT_FALSE(cached->has_value());
}

// Not a wrong password: the page tries this one again.
TEST_F(AccountsTest, UnreachableServerIsToldApartFromARefusal) {
  // Replaces the address that `SetUp` wrote; the sign-in below then meets a refused connection
  // instead of an HTTP answer.
  env.write_config(closed_auth_api());
  EXPECT_ERROR_TEXT(sign_in(env.app(), "Steve", "  correct horse"),
                    "Сервер Drasl недоступен. Попробуйте войти ещё раз позже");
}

TEST_F(AccountsTest, FailedApiSignInStillSignsIn) {
  // The API token is needed for managing the skin, not for being signed in, so a refusal here must
  // not undo the authentication that has already succeeded.
  drasl.with_state([](DraslState& state) {
    state.api_login_answer = ScriptedAnswer{401, R"({"message":"Incorrect password."})"};
  });
  auto status = sign_in(env.app(), "Steve", "  correct horse");
  ASSERT_OK(status);
  EXPECT_TRUE(status->authenticated);
  auto on_disk = session_on_disk();
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->api_token, std::nullopt);
  // Searches the raw text because the parser reads a null `apiToken` and an absent one alike; the
  // parsed session could not show that the key was written.
  EXPECT_NE(testing::read_file(env.session_file()).find(R"("apiToken":null)"), std::string::npos);
  // Without an API token the lookup stops with a text that tells the user to sign in again, which
  // is how a missing token gets obtained later.
  EXPECT_ERROR_TEXT(drasl_api_player(drasl.auth_api(), *on_disk),
                    "Для управления скином выйдите и войдите снова");
}

TEST_F(AccountsTest, ApiSignInRefusesUnusableAnswers) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
  };
  // In the oversized case the token itself is valid and the padding alone is 262,144 bytes, so the
  // body's size is the one reason to refuse it.
  const Case cases[] = {
      {"locked", ScriptedAnswer{403, R"({"message":"User is locked."})"}},
      {"no token", ScriptedAnswer{200, R"({"user":{}})"}},
      {"blank token", ScriptedAnswer{200, R"({"apiToken":" \t"})"}},
      {"token not a string", ScriptedAnswer{200, R"({"apiToken":42})"}},
      {"not JSON", ScriptedAnswer{200, "apiToken"}},
      {"body over 262,144 bytes",
       ScriptedAnswer{200, R"({"apiToken":"t","pad":")" + std::string(262'144, 'x') + "\"}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drasl.with_state([&](DraslState& state) { state.api_login_answer = c.answer; });
    EXPECT_FALSE(login_drasl_api(drasl.auth_api(), "Steve", "  correct horse").has_value());
  }
  // A blank token is refused, yet a token with spaces around it is kept unchanged: the blank test
  // must not turn into trimming, or the later Authorization header would carry a different value.
  drasl.with_state([](DraslState& state) {
    state.api_login_answer = ScriptedAnswer{200, R"({"apiToken":" kept as sent ","other":1})"};
  });
  auto token = login_drasl_api(drasl.auth_api(), "Steve", "  correct horse");
  ASSERT_OK(token);
  EXPECT_EQ(*token, " kept as sent ");
  // The API address is derived from the authentication address by its ending, so one extra slash
  // leaves nothing to derive and the call fails.
  EXPECT_FALSE(login_drasl_api(drasl.auth_api() + "/", "Steve", "  correct horse").has_value());
}

TEST_F(AccountsTest, ServerUnderAPathPrefixKeepsIt) {
  // A second double, mounted under /auth. `requests_to` takes the path below the mount, so the
  // count of one shows that the derived API address kept the prefix.
  DraslDouble mounted("/auth");
  mounted.add_user("Steve", "  correct horse");
  env.write_config(mounted.auth_api());
  auto status = sign_in(env.app(), "Steve", "  correct horse");
  ASSERT_OK(status);
  EXPECT_EQ(mounted.requests_to("/drasl/api/v2/login").size(), 1u);
  auto on_disk = session_on_disk();
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_TRUE(on_disk->api_token.has_value());
}

TEST_F(AccountsTest, ConfigurationProblemsStopEveryCommandBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string config;
    std::string text_start;
  };
  // Strict reading names the unknown key in its text. The second file is well formed and fails on
  // its address instead, since plain http is refused for a host that is not local.
  const Case cases[] = {
      {"third key",
       R"({"auth_api":")" + drasl.auth_api() + R"(","server_address":"s","extra":"x"})",
       "Конфигурация сервиса повреждена: unknown key `extra`"},
      {"plain http to a public host",
       R"({"auth_api":"http://auth.quilmora.example/authlib-injector","server_address":"s"})",
       "unsafe update URL: http://auth.quilmora.example/authlib-injector"},
  };
  // The file is rewritten between calls and the expected text changes with it, so the
  // configuration has to be read anew by each command.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.write_config_text(c.config);
    EXPECT_ERROR_TEXT(sign_in(env.app(), "Steve", "  correct horse"), c.text_start);
    // Nickname and passwords satisfy the local rules, which leaves the configuration as the reason
    // for the failure.
    EXPECT_ERROR_TEXT(register_account(env.app(), "Steve_2", "long enough", "long enough", ""),
                      c.text_start);
  }
  std::filesystem::remove(env.resource_dir() / "service-config.json");
  EXPECT_ERROR_TEXT(sign_in(env.app(), "Steve", "  correct horse"),
                    "Конфигурация сервиса не найдена: No such file or directory");
  EXPECT_EQ(drasl.requests().size(), 0u);
}

// --- sign-out and status -----------------------------------------------------

TEST_F(AccountsTest, SignOutTwiceForgetsLocallyOnly) {
  // This also clears the sign-in's own requests, which the zero counts below depend on.
  sign_in_steve();
  EXPECT_OK(sign_out(env.app()));
  // The file is already gone the second time; a missing file counts as deleted, so repeating the
  // sign-out is not an error.
  EXPECT_OK(sign_out(env.app()));
  EXPECT_FALSE(std::filesystem::exists(env.session_file()));
  EXPECT_EQ(drasl.requests().size(), 0u);
  auto status = check_account_status(env.app());
  ASSERT_OK(status);
  EXPECT_EQ(*status, AccountStatus::signed_out());
  // With no session there are no tokens to check, so the status is answered without asking the
  // server.
  EXPECT_EQ(drasl.requests().size(), 0u);
}

TEST_F(AccountsTest, StatusAsksTheServerWithTheStoredTokens) {
  sign_in_steve();
  auto status = check_account_status(env.app());
  ASSERT_OK(status);
  EXPECT_EQ(*status, (AccountStatus{true, "Steve", plain_id(steve_uuid)}));
  const auto requests = drasl.requests_to("/authlib-injector/authserver/validate");
  ASSERT_EQ(requests.size(), 1u);
  const auto session = session_on_disk();
  ASSERT_TRUE(session.has_value());
  // The expected body is built from the file's tokens, which ties the request to the stored
  // session instead of to whatever the double last issued.
  EXPECT_EQ(requests[0].body, R"({"accessToken":")" + session->access_token +
                                  R"(","clientToken":")" + session->client_token + R"("})");
}

TEST_F(AccountsTest, StatusFollowsTheTokenCheck) {
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> answer;
    bool kept;
  };
  // Only 204 confirms the tokens. 200 and 403 end the session, while 500 and 401 leave it in
  // place, so an answer that settles nothing about the tokens does not sign the user out.
  const Case cases[] = {
      {"204", ScriptedAnswer{204, ""}, true},
      {"200 is not the valid answer", ScriptedAnswer{200, "{}"}, false},
      {"403", ScriptedAnswer{403, ""}, false},
      {"403 with a JSON body",
       ScriptedAnswer{403,
                      R"({"error":"ForbiddenOperationException","errorMessage":"Invalid token."})"},
       false},
      {"server error", ScriptedAnswer{500, ""}, true},
      {"401", ScriptedAnswer{401, ""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs in again each round because an earlier case may have dropped the session.
    sign_in_steve();
    drasl.with_state([&](DraslState& state) { state.validate_answer = c.answer; });
    auto status = check_account_status(env.app());
    ASSERT_OK(status);
    EXPECT_EQ(status->authenticated, c.kept);
    // The file must follow the status: kept with a kept session, removed with a forgotten one.
    EXPECT_EQ(std::filesystem::exists(env.session_file()), c.kept);
    if (!c.kept) {
      EXPECT_EQ(*status, AccountStatus::signed_out());
      // Forgotten in memory too: the next check asks nobody.
      drasl.clear_requests();
      auto again = check_account_status(env.app());
      ASSERT_OK(again);
      EXPECT_FALSE(again->authenticated);
      EXPECT_EQ(drasl.requests().size(), 0u);
    }
    drasl.with_state([](DraslState& state) { state.validate_answer.reset(); });
  }
}

TEST_F(AccountsTest, StatusKeepsTheSessionWhenItCannotAsk) {
  // The id is dashed and in upper case, unlike what a sign-in stores. The status must return it
  // exactly as saved, since normalising belongs to the player lookup.
  const StoredSession dashed{"access", "client", "0F3C9A1B-2C4D-4E5F-8A6B-7C8D9E0F1A2B", "Steve",
                             std::nullopt};
  // `save_session` writes the file and leaves the cache alone, so the status check has to find the
  // session by reading the disk.
  ASSERT_OK(save_session(env.app(), dashed));
  // Three ways of being unable to ask: nobody listens at the address, the address is not
  // acceptable, and the file has an unknown third key. Commands that need the server fail on the
  // last two, but the status falls back to the stored session.
  const std::string configs[] = {
      R"({"auth_api":")" + closed_auth_api() + R"(","server_address":"s"})",
      R"({"auth_api":"http://auth.quilmora.example/authlib-injector","server_address":"s"})",
      R"({"auth_api":"x","server_address":"s","third":"key"})",
  };
  for (const std::string& config : configs) {
    SCOPED_TRACE(config);
    env.write_config_text(config);
    auto status = check_account_status(env.app());
    ASSERT_OK(status);
    EXPECT_EQ(*status,
              (AccountStatus{true, "Steve", std::string("0F3C9A1B-2C4D-4E5F-8A6B-7C8D9E0F1A2B")}));
  }
  EXPECT_TRUE(std::filesystem::exists(env.session_file()));
}

TEST_F(AccountsTest, StatusPassesStoreFailuresOn) {
  // Nothing has been saved yet, so the folder may not exist when the file is written directly.
  std::filesystem::create_directories(env.data_root());
  // Valid JSON, but three of the four required strings are missing, so parsing reports corruption.
  // The cache stays unfilled after that, which is why the failure would repeat until the file is
  // removed or replaced.
  testing::write_file(env.session_file(), R"({"accessToken":"a"})");
  EXPECT_ERROR_TEXT(check_account_status(env.app()), "Локальная сессия повреждена");
  EXPECT_EQ(drasl.requests().size(), 0u);
  // Signing out is the way out of a corrupt file.
  EXPECT_OK(sign_out(env.app()));
  auto status = check_account_status(env.app());
  ASSERT_OK(status);
  EXPECT_FALSE(status->authenticated);
}

// --- registration ------------------------------------------------------------

TEST_F(AccountsTest, NicknameRules) {
  struct Case {
    std::string nickname;
    bool accepted;
  };
  // The length is 3 to 16 after trimming, and each refused value breaks a rule on its own: "ab" is
  // too short, 17 letters are too long, and "ab-cd", "ab cd" and the Cyrillic name have a fitting
  // length but a character outside the set. The accepted names all differ, because the double
  // keeps the accounts made by earlier cases.
  const Case cases[] = {
      {"ab", false},
      {"ab-cd", false},
      {std::string(17, 'a'), false},
      {"", false},
      {"Стив", false},
      {"ab cd", false},
      {"Abc_1234", true},
      {"abc", true},
      {std::string(16, 'Z'), true},
      {"  Xyz_9876  ", true},
      {"\u3000qwe\u3000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nickname);
    // Both branches count requests, so leftovers from the previous case must go first.
    drasl.clear_requests();
    auto result = register_account(env.app(), c.nickname, "long enough", "long enough", "");
    if (c.accepted) {
      EXPECT_OK(result);
      EXPECT_EQ(drasl.requests_to("/web/register").size(), 1u);
    } else {
      EXPECT_ERROR_TEXT(result, "Ник: 3–16 символов, только латинские буквы, цифры и _");
      EXPECT_EQ(drasl.requests().size(), 0u);
    }
  }
}

TEST_F(AccountsTest, PasswordRulesCountCharactersAndLimitBytes) {
  struct Case {
    const char* name;
    std::string password;
    std::string confirmation;
    std::string_view text;  // empty: accepted
  };
  // The minimum counts characters and the maximum counts bytes. "тест" is eight bytes but four
  // characters, so it is too short; "абвгдежз" is eight characters in sixteen bytes and passes. At
  // the other end 1,024 bytes pass and 1,025 do not, with the same text as for a short password.
  const Case cases[] = {
      {"four Cyrillic letters (eight bytes)", "тест", "тест",
       "Пароль должен содержать не менее 8 символов"},
      {"seven letters", "abcdefg", "abcdefg", "Пароль должен содержать не менее 8 символов"},
      {"1,025 bytes", std::string(1025, 'p'), std::string(1025, 'p'),
       "Пароль должен содержать не менее 8 символов"},
      {"confirmation differs", "long enough", "long enougH", "Пароли не совпадают"},
      {"confirmation with a space more", "long enough", "long enough ", "Пароли не совпадают"},
      {"eight Cyrillic letters", "абвгдежз", "абвгдежз", ""},
      {"1,024 bytes", std::string(1024, 'p'), std::string(1024, 'p'), ""},
  };
  // Grows only on success, so each accepted registration gets an unused nickname: Player_0 for the
  // Cyrillic password, Player_1 for the long one. Refused cases never reach the server and can
  // share a name.
  int registered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drasl.clear_requests();
    const std::string nickname = "Player_" + std::to_string(registered);
    auto result = register_account(env.app(), nickname, c.password, c.confirmation, "");
    if (c.text.empty()) {
      EXPECT_OK(result);
      ++registered;
    } else {
      EXPECT_ERROR_TEXT(result, c.text);
      EXPECT_EQ(drasl.requests().size(), 0u);
    }
  }
}

TEST_F(AccountsTest, RegistrationPostsTheFormThenSignsIn) {
  drasl.with_state([](DraslState& state) {
    state.require_invite = true;
    state.invites.insert("INV-42");
  });
  // Nickname and invite code lose their surrounding space; the password keeps its leading one,
  // which appears as the first "+" in the form below.
  auto status = register_account(env.app(), "  New_Player ", " pass & word=100%",
                                 " pass & word=100%", "\u3000INV-42 ");
  ASSERT_OK(status);
  EXPECT_TRUE(status->authenticated);
  EXPECT_EQ(status->profile_name, "New_Player");

  const auto posts = drasl.requests_to("/web/register");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Form encoding turns a space into "+", "&" into %26, "=" into %3D and "%" into %25; unescaped,
  // the password would split into extra fields. The port is read from the double because it is
  // part of the encoded return address.
  EXPECT_EQ(posts[0].body,
            "playerName=New_Player&password=+pass+%26+word%3D100%25&email="
            "&inviteCode=INV-42&returnUrl=" +
                std::string("http%3A%2F%2F127.0.0.1%3A") + std::to_string(drasl.server().port()) +
                "%2Fweb%2Fregistration");
  // The request for the player page shows that the redirect was followed. Landing there marks the
  // account as made, and the sign-in counted below comes after it.
  EXPECT_EQ(drasl.requests_to("/web/player/New_Player").size(), 1u);
  EXPECT_EQ(drasl.requests_to("/authlib-injector/authserver/authenticate").size(), 1u);
  auto session = session_on_disk();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->profile_name, "New_Player");
  EXPECT_TRUE(session->api_token.has_value());
}

TEST_F(AccountsTest, RegistrationReturnsTheFollowingSignInsFailure) {
  // Registration is left to work normally and just the sign-in after it is refused.
  drasl.with_state([](DraslState& state) {
    state.authenticate_answer = ScriptedAnswer{403, R"({"error":"ForbiddenOperationException"})"};
  });
  EXPECT_ERROR_TEXT(register_account(env.app(), "New_Player", "long enough", "long enough", ""),
                    "Drasl отклонил вход. Проверьте имя пользователя и пароль.");
  // Steve and New_Player: the account stays on the server although the call failed, so trying to
  // register the same name again would find it taken.
  EXPECT_EQ(drasl.state().users.size(), 2u);
}

TEST_F(AccountsTest, RefusedRegistrationIsReadFromThePage) {
  struct Case {
    const char* page;
    std::string_view text;
  };
  // The page is searched without regard to letter case, and the invite is looked for before the
  // nickname: the first page mentions both and yields the invite text. A page with no known
  // phrase, or an empty one, gives the general refusal.
  const Case cases[] = {
      {"<p>That username is taken.</p><label>INVITE code</label>",
       "Нужен действующий код приглашения"},
      {"<p>Invite not found.</p>", "Нужен действующий код приглашения"},
      {"<p>That username is TAKEN.</p>", "Этот ник уже занят"},
      {"<p>Name already in use</p>", "Этот ник уже занят"},
      {"<p>Invalid Password: too short</p>", "Пароль не соответствует требованиям сервера"},
      {"<p>Something went wrong</p>", "Drasl не создал аккаунт. Проверьте ник и код приглашения"},
      {"", "Drasl не создал аккаунт. Проверьте ник и код приглашения"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    drasl.with_state([&](DraslState& state) { state.registration_page = c.page; });
    EXPECT_ERROR_TEXT(register_account(env.app(), "Steve", "long enough", "long enough", ""),
                      c.text);
  }
  EXPECT_FALSE(std::filesystem::exists(env.session_file()));
}

TEST_F(AccountsTest, RefusalCarriedByTheRedirectsCookieIsRead) {
  // The server's own refusals: the message rides in a cookie to the form page.
  drasl.with_state([](DraslState& state) { state.require_invite = true; });
  EXPECT_ERROR_TEXT(register_account(env.app(), "New_Player", "long enough", "long enough", ""),
                    "Нужен действующий код приглашения");
  // With invites switched off, the name is the remaining obstacle: the fixture has already added
  // Steve.
  drasl.with_state([](DraslState& state) { state.require_invite = false; });
  EXPECT_ERROR_TEXT(register_account(env.app(), "Steve", "long enough", "long enough", ""),
                    "Этот ник уже занят");
  EXPECT_FALSE(std::filesystem::exists(env.session_file()));
}

TEST_F(AccountsTest, RegistrationRequestFailures) {
  // The server answers here, but with a fault; after the next configuration change nobody answers
  // at all. Both must read as the registration server being unavailable, not as a refused form.
  drasl.with_state([](DraslState& state) {
    state.register_answer = ScriptedAnswer{500, "Internal Server Error", "text/plain"};
  });
  EXPECT_ERROR_TEXT(register_account(env.app(), "New_Player", "long enough", "long enough", ""),
                    "Сервер регистрации drasl недоступен");
  env.write_config(closed_auth_api());
  EXPECT_ERROR_TEXT(register_account(env.app(), "New_Player", "long enough", "long enough", ""),
                    "Сервер регистрации drasl недоступен");
}

TEST_F(AccountsTest, RegistrationNeedsTheExactEnding) {
  // The registration address is derived by replacing an exact ending, so a trailing slash must
  // stop the call before the form, with its password, is posted anywhere.
  env.write_config(drasl.auth_api() + "/");
  EXPECT_ERROR_TEXT(register_account(env.app(), "New_Player", "long enough", "long enough", ""),
                    "Адрес регистрации drasl не настроен");
  EXPECT_EQ(drasl.requests().size(), 0u);
}

// Where a created account lands depends on the Drasl release, and a server
// under a path prefix keeps the prefix in every address: the account counts
// as made wherever Drasl sends it but back to the form.
TEST(RegistrationLanding, EachDraslReleasesCreatedAnswerSignsIn) {
  for (const char* prefix : {"", "/auth"}) {
    for (const auto release : {DraslState::WebRelease::Legacy, DraslState::WebRelease::Drasl3}) {
      const bool drasl3 = release == DraslState::WebRelease::Drasl3;
      SCOPED_TRACE(std::string(prefix) + (drasl3 ? " Drasl 3.x" : " older Drasl"));
      // A fresh environment and double for each of the four combinations keep New_Player
      // unregistered until the call below.
      AccountEnv env;
      DraslDouble drasl(prefix);
      drasl.with_state([&](DraslState& state) { state.web_release = release; });
      env.write_config(drasl.auth_api());
      auto status = register_account(env.app(), "New_Player", "long enough", "long enough", "");
      ASSERT_OK(status);
      EXPECT_TRUE(status->authenticated);
      EXPECT_EQ(status->profile_name, "New_Player");
      // The older release redirects to the player's own page and 3.x to /web/user; the count
      // confirms that this round really exercised the intended landing.
      EXPECT_EQ(drasl.requests_to(drasl3 ? "/web/user" : "/web/player/New_Player").size(), 1u);

      // The next try is refused, and is never taken for a created account.
      drasl.clear_requests();
      // The name is now taken. The older release's refusal is recognised as such, while the 3.x
      // one yields the general text; in neither case may a sign-in follow, or a refused form would
      // pass for a new account.
      EXPECT_ERROR_TEXT(register_account(env.app(), "New_Player", "long enough", "long enough", ""),
                        drasl3 ? "Drasl не создал аккаунт. Проверьте ник и код приглашения"
                               : "Этот ник уже занят");
      EXPECT_EQ(drasl.requests_to("/authlib-injector/authserver/authenticate").size(), 0u);
    }
  }
}

TEST(RegistrationLanding, OnlyTheFormMeansRefusedUnderTheBasePath) {
  struct Case {
    const char* landing;  // below the mount prefix
    bool created;
  };
  const Case cases[] = {
      {"/web/player/New_Player", true}, {"/web/user", true},      {"/", true},
      {"/web/registration", false},     {"/web/register", false},
  };
  for (const char* prefix : {"", "/auth"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(prefix) + c.landing);
      AccountEnv env;
      DraslDouble drasl(prefix);
      env.write_config(drasl.auth_api());
      // A fixed redirect replaces the real registration, with the mount prefix in its location as
      // a mounted server would send it.
      drasl.with_state([&](DraslState& state) {
        state.register_answer =
            ScriptedAnswer{303, "", "text/html", std::string(prefix) + c.landing};
        state.registration_page = "<p>Registration requires an invite.</p>";
      });
      // The account does not exist, so a sign-in after a "created" answer
      // fails: its text is the result.
      auto result = register_account(env.app(), "New_Player", "long enough", "long enough", "");
      if (c.created) {
        EXPECT_ERROR_TEXT(result, "Drasl отклонил вход. Проверьте имя пользователя и пароль.");
        EXPECT_EQ(drasl.requests_to("/authlib-injector/authserver/authenticate").size(), 1u);
      } else {
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(drasl.requests_to("/authlib-injector/authserver/authenticate").size(), 0u);
      }
    }
  }
}

// --- player lookup -----------------------------------------------------------

TEST(ProfileIdTest, NormalisesDashesAndFullUnicodeCase) {
  struct Case {
    const char* id;
    const char* normalised;
  };
  // Full mapping depends on context and may change the length. A capital sigma that ends a word
  // becomes ς instead of σ, and U+0130 becomes "i" followed by a combining dot, so lowering
  // character by character would get both wrong.
  const Case cases[] = {
      {"0F3C9A1B-2C4D-4E5F-8A6B-7C8D9E0F1A2B", "0f3c9a1b2c4d4e5f8a6b7c8d9e0f1a2b"},
      {"--a-B--", "ab"},
      {"ÄÖ-Σ", "äöς"},
      {"\u0130D", "i\u0307d"},  // full mapping: one capital letter becomes two characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_profile_id(c.id), c.normalised) << c.id;
  }
}

TEST_F(AccountsTest, PlayerLookupMatchesTheSessionsProfile) {
  sign_in_steve();
  auto session = session_on_disk();
  ASSERT_TRUE(session.has_value());
  // Another player is put in front, so a lookup that simply took the first entry would return
  // "Other" and its slim model. After the insertion `back()` is still Steve's player.
  drasl.with_state([](DraslState& state) {
    auto& players = state.users.front().players;
    players.insert(players.begin(),
                   testing::DraslPlayer{"11111111-2222-4333-8444-555555555555", "Other", "slim",
                                        std::nullopt, std::nullopt});
    players.back().skin_url = "http://127.0.0.1/web/texture/skin/ab.png";
  });
  // Gives the session the same id in upper case and with dashes, so it can match only after both
  // sides are normalised. `std::toupper` needs a value in the range of unsigned char, hence the
  // inner cast.
  session->profile_id = "";
  for (const char c : steve_uuid) {
    session->profile_id.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  auto player = drasl_api_player(drasl.auth_api(), *session);
  ASSERT_OK(player);
  // The id comes back as the server wrote it, with dashes, not in the normalised form used for
  // comparing.
  EXPECT_EQ(player->uuid, steve_uuid);
  EXPECT_EQ(player->name, "Steve");
  EXPECT_EQ(player->skin_model, "classic");
  EXPECT_EQ(player->skin_url, "http://127.0.0.1/web/texture/skin/ab.png");
  const auto requests = drasl.requests_to("/drasl/api/v2/user");
  ASSERT_EQ(requests.size(), 1u);
  // The lookup authenticates with the API token; the access token from the same session would be
  // the wrong credential here.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + *session->api_token);
}

TEST_F(AccountsTest, PlayerLookupFailures) {
  sign_in_steve();
  const StoredSession session = *session_on_disk();
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string_view text;
  };
  // The name alone is 524,288 bytes, so the whole body exceeds the limit although it is valid
  // JSON.
  const std::string big_players =
      R"({"players":[{"uuid":"x","name":")" + std::string(524'288, 'n') + R"("}]})";
  // A refused token, an answer of the wrong shape and a well-formed list without this player each
  // have their own text. In the last case the null skin model is accepted, so the list is read to
  // its end and the result is "not found", not "malformed".
  const Case cases[] = {
      {"unknown token", ScriptedAnswer{401, R"({"message":"Unknown API token"})"},
       k_player_unavailable},
      {"not JSON", ScriptedAnswer{200, "players"}, k_player_malformed},
      {"no players", ScriptedAnswer{200, R"({"username":"Steve"})"}, k_player_malformed},
      {"player without uuid", ScriptedAnswer{200, R"({"players":[{"name":"Steve"}]})"},
       k_player_malformed},
      {"body over 524,288 bytes", ScriptedAnswer{200, big_players}, k_player_malformed},
      {"nobody matches",
       ScriptedAnswer{200,
                      R"({"players":[{"uuid":"00000000-0000-4000-8000-000000000000","name":"x",)"
                      R"("skinModel":null}]})"},
       k_player_not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drasl.with_state([&](DraslState& state) { state.api_user_answer = c.answer; });
    EXPECT_ERROR_TEXT(drasl_api_player(drasl.auth_api(), session), c.text);
  }
  drasl.clear_requests();
  // The trailing slash is noticed while the address is being derived, so the API token is not
  // sent.
  EXPECT_ERROR_TEXT(drasl_api_player(drasl.auth_api() + "/", session),
                    "Адрес API Drasl не настроен");
  EXPECT_EQ(drasl.requests().size(), 0u);
}

// --- commands ----------------------------------------------------------------

TEST_F(AccountsTest, CommandsAnswerWithTheStatusObject) {
  CommandRegistry registry;
  register_account_commands(registry);
  // Modes and arguments: the launcher's table (app/launcher/tests/command_table_test.cpp).
  auto run = [&](const char* name, Json args) {
    return registry.find(name)->run(env.app(), CommandCall(name, std::move(args)));
  };
  auto signed_out = run("account_status", Json::object());
  ASSERT_OK(signed_out);
  // A signed-out status still has all three keys, with explicit nulls; comparing the whole text
  // also fixes their order.
  EXPECT_EQ(signed_out->dump(), R"({"authenticated":false,"profile_name":null,"profile_id":null})");

  auto signed_in = run("login_drasl", Json{{"username", "Steve"}, {"password", "  correct horse"}});
  ASSERT_OK(signed_in);
  EXPECT_EQ(signed_in->dump(), R"({"authenticated":true,"profile_name":"Steve","profile_id":")" +
                                   plain_id(steve_uuid) + R"("})");

  // Tried while Steve is signed in: the command has to return the refusal itself, not the status
  // of the session already held.
  auto refused = run("login_drasl", Json{{"username", "Steve"}, {"password", "wrong"}});
  EXPECT_ERROR_TEXT(refused, "Drasl отклонил вход. Проверьте имя пользователя и пароль.");

  auto logged_out = run("logout_drasl", Json::object());
  ASSERT_OK(logged_out);
  // Signing out succeeds with a null result, not with a status object.
  EXPECT_TRUE(logged_out->is_null());
}

}  // namespace
}  // namespace quilmora
