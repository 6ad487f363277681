/*
 * Runs the skin commands against a local double of the Drasl server and checks both their answers
 * and the requests that reached it. A test usually signs in, which also empties the request log,
 * then changes the server's state or the configuration and runs a command through the registry.
 * The log then proves what was sent, or that nothing was. Account data lives in the test
 * environment, the skins and scripted answers in the double, and both are new for each test.
 */
#include "app/skins/skins.hpp"

#include <gtest/gtest.h>

#include "app/accounts/accounts.hpp"
#include "app/accounts/session_store.hpp"
#include "app/skins/skin_png.hpp"
#include "core/crypto.hpp"
#include "demo/server/drasl_double.hpp"
#include "demo/server/loopback_server.hpp"
#include "tests/support/account_env.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/skin_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

using testing::AccountEnv;
using testing::DraslDouble;
using testing::DraslState;
using testing::ScriptedAnswer;

class SkinsTest : public ::testing::Test {
 protected:
  static std::string fixture(const std::string& name) { return testing::skin_fixture(name); }

  void SetUp() override {
    // The address is known only once the double exists, so the configuration is written here and
    // not in the environment.
    env.write_config(drasl.auth_api());
    steve_uuid = drasl.add_user("Steve", "correct horse");
  }

  void sign_in_steve() {
    ASSERT_OK(sign_in(env.app(), "Steve", "correct horse"));
    // Signing in makes requests of its own; dropping them lets tests count only those of the skin
    // commands.
    drasl.clear_requests();
  }

  CommandResult run(const std::string& name, Json args = Json::object()) {
    CommandRegistry registry;
    register_skin_commands(registry);
    const CommandSpec* spec = registry.find(name);
    EXPECT_NE(spec, nullptr);
    // Arguments are checked against the command's spec before it runs, and a refusal is returned
    // like the command's own failure, so tests see one kind of error.
    if (auto checked = check_arguments(*spec, args); !checked) {
      return fail(checked.error());
    }
    return spec->run(env.app(), CommandCall(name, std::move(args)));
  }

  CommandResult apply(const std::string& base64, const std::string& model = "classic") {
    return run("apply_skin", Json{{"skinBase64", base64}, {"skinModel", model}});
  }

  std::size_t api_requests() const {
    std::size_t count = 0;
    for (const auto& request : drasl.requests()) {
      count += request.path.find("/drasl/api/v2/") != std::string::npos ? 1 : 0;
    }
    return count;
  }

  AccountEnv env;
  DraslDouble drasl;
  // The server's id for Steve, which is the last part of the path that skin updates are sent to.
  std::string steve_uuid;
};

std::string data_url_of(const std::string& png) {
  return std::string(k_skin_data_url_prefix) + base64_encode(png);
}

TEST_F(SkinsTest, SignedOutStatus) {
  // Being signed out is an ordinary answer, not an error, and is given without asking the server.
  auto status = run("skin_status");
  ASSERT_OK(status);
  EXPECT_EQ(status->dump(),
            R"({"ready":false,"requiresRelogin":false,"profileName":null,"skinModel":"classic",)"
            R"("skinDataUrl":null,"hasCustomSkin":false})");
  EXPECT_EQ(drasl.requests().size(), 0U);
}

TEST_F(SkinsTest, SessionWithoutApiTokenMustSignInAgain) {
  // The last field is the missing API token. The profile name can still be shown, but neither
  // reading nor changing the skin gets as far as a request.
  ASSERT_OK(
      save_session(env.app(), StoredSession{"access", "client", "0123", "Steve", std::nullopt}));
  auto status = run("skin_status");
  ASSERT_OK(status);
  EXPECT_EQ(status->dump(),
            R"({"ready":false,"requiresRelogin":true,"profileName":"Steve","skinModel":"classic",)"
            R"("skinDataUrl":null,"hasCustomSkin":false})");
  EXPECT_ERROR_TEXT(apply(base64_encode(fixture("rgba.png"))),
                    std::string("Для управления скином выйдите и войдите снова"));
  EXPECT_EQ(drasl.requests().size(), 0U);
}

TEST_F(SkinsTest, TheApiTokenGoesOnlyToAnAddressTheEndpointRuleAllows) {
  sign_in_steve();
  // The configuration changed after sign-in to plain http on a host that is
  // not on the local network (0.0.0.0 still reaches this machine's double).
  const std::string auth_api = drasl.auth_api();
  // Searching from position 5 skips the colon of "http:" and finds the one before the port, so the
  // port and path are kept and only the host changes.
  const std::string unsafe = "http://0.0.0.0" + auth_api.substr(auth_api.find(':', 5));
  env.write_config(unsafe);
  const std::string text = "unsafe update URL: " + unsafe;
  EXPECT_ERROR_TEXT(run("skin_status"), text);
  EXPECT_ERROR_TEXT(apply(base64_encode(fixture("rgba.png"))), text);
  // Both commands stopped before connecting, so the token was not sent.
  EXPECT_EQ(drasl.requests().size(), 0U);
}

TEST_F(SkinsTest, InputIsCheckedBeforeAnyRequest) {
  const std::string good = base64_encode(fixture("rgba.png"));
  std::string with_break = good;
  // Base64 is often wrapped after 76 characters; the strict decoder takes no line breaks at all.
  with_break.insert(76, "\n");
  struct Case {
    std::string base64;
    std::string model;
    std::string_view text;
  };
  // Model names and the data URL prefix must match exactly, including case and spaces. The run of
  // 1,500,004 letters is a multiple of 4 and otherwise valid base64; it would decode to 1,125,003
  // bytes, more than the 1,048,576 allowed, and so gets the size text.
  const Case cases[] = {
      {good, "Slim", "Модель скина должна быть classic или slim"},
      {good, " slim", "Модель скина должна быть classic или slim"},
      {with_break, "classic", "Скин передан не в формате base64 PNG"},
      {"data:image/png;base64," + with_break, "slim", "Скин передан не в формате base64 PNG"},
      {"DATA:image/png;base64," + good, "slim", "Скин передан не в формате base64 PNG"},
      {std::string(1'500'004, 'A'), "classic", "PNG скина слишком большой"},
      {base64_encode("not a picture"), "classic", "Файл не является корректным PNG"},
      {base64_encode(fixture("big.png")), "classic",
       "Нужен Minecraft Java skin PNG размером 64×64 или 64×32"},
  };
  sign_in_steve();
  for (const Case& c : cases) {
    EXPECT_ERROR_TEXT(apply(c.base64, c.model), std::string(c.text)) << c.base64.substr(0, 30);
  }
  // Counted after the loop, so one request from any case would fail the test.
  EXPECT_EQ(drasl.requests().size(), 0U);

  // The model is checked before the session.
  ASSERT_OK(sign_out(env.app()));
  // Signed out with a bad model, the model is what gets reported; only a good one leads on to the
  // missing session.
  EXPECT_ERROR_TEXT(apply(good, "Slim"), std::string("Модель скина должна быть classic или slim"));
  EXPECT_ERROR_TEXT(apply(good, "slim"), std::string("Сначала войдите в аккаунт Drasl"));
}

TEST_F(SkinsTest, AppliesTheCleanedPictureWithOrWithoutThePrefix) {
  sign_in_steve();
  // This picture carries extra chunks, so its cleaned bytes differ from the input and the test can
  // tell which of them was sent.
  const std::string input = fixture("chunks.png");
  auto clean = sanitize_skin_png(input);
  ASSERT_OK(clean);

  for (const std::string& sent : {base64_encode(input), data_url_of(input)}) {
    // Each pass must see its own single update, not that of the pass before.
    drasl.clear_requests();
    auto status = apply(sent, "slim");
    ASSERT_OK(status);
    const auto patches = drasl.requests_to("/drasl/api/v2/players/" + steve_uuid);
    ASSERT_EQ(patches.size(), 1U);
    EXPECT_EQ(patches[0].method, "PATCH");
    // Compared as text, so the order of the keys counts too. The picture goes out without the data
    // URL prefix even if it came with one.
    EXPECT_EQ(patches[0].body,
              R"({"skinBase64":")" + base64_encode(*clean) + R"(","skinModel":"slim"})");
    EXPECT_EQ(patches[0].header("Content-Type"), "application/json");
    // Finding the text at position 0 means the header starts with it; the token itself is not
    // compared.
    EXPECT_EQ(patches[0].header("Authorization").rfind("Bearer ", 0), 0U);

    // The status shows what the server now serves, cleaned again.
    EXPECT_EQ((*status)["ready"], true);
    EXPECT_EQ((*status)["profileName"], "Steve");
    EXPECT_EQ((*status)["skinModel"], "slim");
    EXPECT_EQ((*status)["hasCustomSkin"], true);
    EXPECT_EQ((*status)["skinDataUrl"], data_url_of(*clean));
  }

  // The picture is fetched without credentials.
  for (const auto& request : drasl.requests()) {
    // The log was emptied at the start of the last pass, so these are the picture requests of that
    // pass.
    if (request.path.find("/web/texture/") != std::string::npos) {
      EXPECT_EQ(request.header("Authorization"), "");
    }
  }

  auto status = run("skin_status");
  ASSERT_OK(status);
  EXPECT_EQ((*status)["skinDataUrl"], data_url_of(*clean));
}

TEST_F(SkinsTest, PaletteSkinIsSentAsRgba) {
  sign_in_steve();
  ASSERT_OK(apply(base64_encode(fixture("palette_trns.png"))));
  const auto patches = drasl.requests_to("/drasl/api/v2/players/" + steve_uuid);
  ASSERT_EQ(patches.size(), 1U);
  const auto body = Json::parse(patches[0].body);
  const auto png = base64_decode_strict(body["skinBase64"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  // Makes the two header bytes read below, 23 and 25, certain to exist.
  ASSERT_GT(png->size(), 26U);
  // Height fills bytes 20 to 23, most significant first, so for 32 the last one holds the whole
  // value.
  EXPECT_EQ(static_cast<unsigned char>((*png)[23]), 32);  // height
  EXPECT_EQ(static_cast<unsigned char>((*png)[25]), 6);   // RGBA
}

TEST_F(SkinsTest, PicturesOnlyComeFromTheConfiguredServer) {
  testing::LoopbackServer elsewhere;
  // This server would hand out a valid skin for any path, so a missing picture can only mean that
  // it was not asked.
  elsewhere.http().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(fixture("rgba.png"), "image/png");
  });
  elsewhere.start();
  drasl.with_state([&](DraslState& state) {
    state.users[0].players[0].skin_url = elsewhere.url("/web/texture/skin/x.png");
  });
  sign_in_steve();
  auto status = run("skin_status");
  ASSERT_OK(status);
  // Having a custom skin depends on the player's skin address, not on whether the picture could be
  // fetched.
  EXPECT_EQ((*status)["hasCustomSkin"], true);
  EXPECT_TRUE((*status)["skinDataUrl"].is_null());
  EXPECT_EQ(elsewhere.request_count(), 0U);

  // A prefix of the base that is not followed by "/" is another address.
  EXPECT_EQ(fetch_skin_data_url(drasl.auth_api(), drasl.base_url() + "evil/x.png"), std::nullopt);
}

TEST_F(SkinsTest, UnreadablePicturesAreNoError) {
  drasl.with_state([&](DraslState& state) {
    // Two ways to fail: a texture the server does not have, and one that is a single byte over the
    // limit. The first goes through the command, the second straight to the fetch.
    state.users[0].players[0].skin_url = drasl.base_url() + "/web/texture/skin/missing.png";
    state.skin_textures["huge.png"] = std::string(k_max_skin_png_bytes + 1, 'x');
  });
  sign_in_steve();
  auto status = run("skin_status");
  ASSERT_OK(status);
  EXPECT_EQ((*status)["hasCustomSkin"], true);
  EXPECT_TRUE((*status)["skinDataUrl"].is_null());
  EXPECT_EQ(fetch_skin_data_url(drasl.auth_api(), drasl.base_url() + "/web/texture/skin/huge.png"),
            std::nullopt);
}

TEST_F(SkinsTest, PlayerWithoutSkinModelIsClassic) {
  sign_in_steve();
  drasl.with_state([&](DraslState& state) {
    // The answer leaves out the model altogether and has a null skin address, so the status must
    // fall back to classic and report no custom skin.
    state.api_user_answer = ScriptedAnswer{
        200, R"({"players":[{"uuid":")" + steve_uuid + R"(","name":"Steve","skinUrl":null}]})"};
  });
  auto status = run("skin_status");
  ASSERT_OK(status);
  EXPECT_EQ(status->dump(),
            R"({"ready":true,"requiresRelogin":false,"profileName":"Steve","skinModel":"classic",)"
            R"("skinDataUrl":null,"hasCustomSkin":false})");
}

TEST_F(SkinsTest, FailedAndMalformedUpdates) {
  sign_in_steve();
  const std::string picture = base64_encode(fixture("rgba.png"));
  drasl.with_state([](DraslState& state) {
    // The server's own message is added after the HTTP status.
    state.player_update_answer = ScriptedAnswer{400, R"({"message":"Error using that skin: bad"})"};
  });
  EXPECT_ERROR_TEXT(apply(picture), "Drasl не применил скин: HTTP 400: Error using that skin: bad");

  drasl.with_state([](DraslState& state) {
    // Status 200 means the skin was applied, so an unreadable body gets a different text from a
    // refusal.
    state.player_update_answer = ScriptedAnswer{200, "{oops"};
  });
  EXPECT_ERROR_TEXT(apply(picture),
                    std::string("Drasl применил скин, но вернул повреждённый ответ"));

  drasl.with_state([](DraslState& state) {
    state.player_update_answer = ScriptedAnswer{200, std::string(600'000, ' ')};
  });
  EXPECT_ERROR_TEXT(apply(picture),
                    std::string("Drasl применил скин, но вернул повреждённый ответ"));

  // A refusal too long to read is still a refusal, not an applied skin.
  drasl.with_state([](DraslState& state) {
    state.player_update_answer =
        ScriptedAnswer{400, R"({"message":")" + std::string(600'000, 'x') + R"("})"};
  });
  // The message is lost with the oversized body; the status alone still makes it a refusal.
  EXPECT_ERROR_TEXT(apply(picture), "Drasl не применил скин: HTTP 400");

  // An unreachable server: the client's own text follows the prefix.
  env.write_config("http://127.0.0.1:1/authlib-injector");
  auto unreachable = apply(picture);
  // Only the failure is checked here, not its wording.
  ASSERT_FALSE(unreachable.has_value());
}

}  // namespace
}  // namespace quilmora
