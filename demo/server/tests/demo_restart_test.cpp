// The demo community across a restart of its server: accounts, sessions and
// skins come back from the state file, the same ports are bound again, and
// the reports received before are still shown. Each test starts the real
// DemoCommunity twice on one work folder, as scripts/run.sh does.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "demo/server/demo_community.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora::testing {
namespace {

namespace fs = std::filesystem;
using demo::DemoCommunity;
using demo::DemoOptions;

// Holds the work folder that stands for the demo's disk. Each test gets a fresh fixture, and so a
// fresh folder, while the communities opened within one test share its files. Destroying the first
// community and opening another with the same paths is what plays the restart.
class DemoRestartTest : public ::testing::Test {
 protected:
  DemoRestartTest() { fs::create_directories(m_work / "site"); }

  // The paths are the same on each call, so a second community finds the first one's files. Port 0
  // asks for any free port; a restart passes the earlier ports. The values are matched to the
  // members of DemoOptions by position.
  DemoOptions options(int drasl_port = 0, int site_port = 0) const {
    return DemoOptions{m_work / "site", m_work / "reports.jsonl", state_file(), drasl_port,
                       site_port};
  }
  fs::path state_file() const { return m_work / "state.json"; }

  // ADD_FAILURE marks the test as failed but does not end it, and the ASSERT macros cannot be used
  // in a function that returns a value. Callers must therefore check for nullptr before using the
  // result.
  static std::unique_ptr<DemoCommunity> open(const DemoOptions& options) {
    auto opened = DemoCommunity::open(options);
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return nullptr;
    }
    return std::move(*opened);
  }

  // The Authorization header is sent only when `bearer` is given. The result is false when no
  // answer arrived, so callers test it before reading the status.
  static httplib::Result post_json(int port, const std::string& path, const Json& body,
                                   const std::string& bearer = "") {
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers;
    if (!bearer.empty()) {
      headers.emplace("Authorization", "Bearer " + bearer);
    }
    return client.Post(path, headers, body.dump(), "application/json");
  }

  // The client token is fixed, because the later validate request has to name the same one
  // together with the access token.
  static httplib::Result authenticate(int port, const std::string& password) {
    return post_json(port, "/authlib-injector/authserver/authenticate",
                     Json{{"username", "Steve_01"},
                          {"password", password},
                          {"clientToken", "client-1"},
                          {"requestUser", true}});
  }

  TempDir m_work;
};

// Creates an account, a session and a skin on the first server, then checks after the restart that
// each still works through HTTP, not just that it is in the file.
TEST_F(DemoRestartTest, AccountSessionAndSkinSurviveOnTheSamePorts) {
  // Declared outside the block: the first community is destroyed at its end, and these values are
  // what a client would still remember.
  int drasl_port = 0;
  int site_port = 0;
  std::string access_token;
  std::string skin_name;
  {
    auto first = open(options());
    ASSERT_NE(first, nullptr);
    drasl_port = first->drasl_port();
    site_port = first->site_port();
    httplib::Client client("127.0.0.1", drasl_port);
    auto registered = client.Post("/web/register", httplib::Params{{"playerName", "Steve_01"},
                                                                   {"password", "correct horse"}});
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->status, 303);
    // The address tells success from refusal: a created account goes to /web/user, a refused one
    // back to /web/registration, as the last check of this test shows.
    ASSERT_EQ(registered->get_header_value("Location"), "/web/user");

    auto signed_in = authenticate(drasl_port, "correct horse");
    ASSERT_TRUE(signed_in);
    ASSERT_EQ(signed_in->status, 200) << signed_in->body;
    access_token = Json::parse(signed_in->body).at("accessToken").get<std::string>();

    // The skin upload needs an API token, which this login gives; the access token from the
    // Yggdrasil sign-in above is kept apart in the state. The answer also supplies the player's
    // uuid for the address.
    auto login = post_json(drasl_port, "/drasl/api/v2/login",
                           Json{{"username", "Steve_01"}, {"password", "correct horse"}});
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    const Json answer = Json::parse(login->body);
    const std::string player = answer.at("user").at("players").at(0).at("uuid");
    httplib::Client api("127.0.0.1", drasl_port);
    auto skin =
        api.Patch("/drasl/api/v2/players/" + player,
                  {{"Authorization", "Bearer " + answer.at("apiToken").get<std::string>()}},
                  Json{{"skinModel", "slim"}, {"skinBase64", base64_encode("skin bytes")}}.dump(),
                  "application/json");
    ASSERT_TRUE(skin);
    ASSERT_EQ(skin->status, 200) << skin->body;
    // The server chooses the file name, so it is taken from the answer: everything after the last
    // slash.
    const std::string url = Json::parse(skin->body).at("skinUrl");
    skin_name = url.substr(url.rfind('/') + 1);
  }
  // Only a hash of the password is kept on disk, in a private file.
  const std::string saved = read_file(state_file());
  EXPECT_EQ(saved.find("correct horse"), std::string::npos);
  // The comparison is exact, so a permission bit for the group or for others fails it as surely as
  // a missing owner bit.
  EXPECT_EQ(fs::status(state_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The first community is gone by now and has released its ports; while it was still listening,
  // these could not be bound again.
  auto second = open(options(drasl_port, site_port));
  ASSERT_NE(second, nullptr);
  // A taken port makes the server move to another without failing, so a successful open alone does
  // not prove that the ports were kept.
  EXPECT_EQ(second->drasl_port(), drasl_port);
  EXPECT_EQ(second->site_port(), site_port);

  // The session from before the restart is still valid.
  auto validated = post_json(drasl_port, "/authlib-injector/authserver/validate",
                             Json{{"accessToken", access_token}, {"clientToken", "client-1"}});
  ASSERT_TRUE(validated);
  // 204 means the token is accepted. It can only be known from the state file, as the second
  // server has issued no token yet.
  EXPECT_EQ(validated->status, 204);

  // The password signs in; a wrong one still does not.
  struct Case {
    std::string password;
    int status;
  };
  // The account was read back with its hash alone, so the 200 shows that the given password is
  // hashed with the saved uuid and compared with password_sha256.
  for (const Case& c : {Case{"correct horse", 200}, Case{"wrong horse", 403}, Case{"", 403}}) {
    auto signed_in = authenticate(drasl_port, c.password);
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, c.status) << c.password << ": " << signed_in->body;
  }
  auto fresh = Json::parse(authenticate(drasl_port, "correct horse")->body);
  EXPECT_NE(fresh.at("accessToken"), access_token);  // the serial went on, no token repeats

  // The skin is served at the same address, and the name is still taken.
  httplib::Client client("127.0.0.1", drasl_port);
  auto picture = client.Get("/web/texture/skin/" + skin_name);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200);
  // The bytes went through Base64 into the file and back, so they must match exactly.
  EXPECT_EQ(picture->body, "skin bytes");
  // The password differs from the first registration, so the name alone is the reason for the
  // refusal.
  auto again = client.Post("/web/register",
                           httplib::Params{{"playerName", "Steve_01"}, {"password", "other pass"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_header_value("Location"), "/web/registration");
}

// The two holders listen until the test ends, so the preferred ports stay taken. This relies on
// LoopbackServer not setting SO_REUSEPORT, with which a second server could share the port and no
// move would be seen.
TEST_F(DemoRestartTest, TakenPreferredPortsFallBackToFreeOnes) {
  LoopbackServer holder_a;
  LoopbackServer holder_b;
  holder_a.start();
  holder_b.start();
  auto community = open(options(holder_a.port(), holder_b.port()));
  ASSERT_NE(community, nullptr);
  EXPECT_NE(community->drasl_port(), holder_a.port());
  EXPECT_NE(community->site_port(), holder_b.port());
  httplib::Client client("127.0.0.1", community->drasl_port());
  // A request shows that the community really serves on the port it reports, not only that the
  // number differs.
  auto page = client.Get("/web/registration");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// Guards the user's data: a state file that cannot be used must stop the start and stay as it is,
// not be replaced by a new, empty state.
TEST_F(DemoRestartTest, AnUnreadableStateIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::string contents;
    std::string error_part;
  };
  // The first case fails in the JSON parser, the others in read_state. {"format": 1,
  // "next_serial": 3} passes the format check and the serial, then throws at the missing "users";
  // "three" already throws when the serial is read as a number.
  const Case cases[] = {
      {"not JSON", "{\"format\": 1, ", ""},
      {"another format", R"({"format": 2})", "unknown format 2"},
      {"a member missing", R"({"format": 1, "next_serial": 3})", "not a saved demo state"},
      {"a wrong type", R"({"format": 1, "next_serial": "three"})", "not a saved demo state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(state_file(), c.contents);
    auto opened = DemoCommunity::open(options());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find(state_file().string()), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find(c.error_part), std::string::npos) << opened.error();
    // Compared after the refused start, so a save made on the way out would show up here too.
    EXPECT_EQ(read_file(state_file()), c.contents);
  }
  // A directory in the file's place exists but cannot be read as a file, which must not pass for a
  // first start. The file has to go first, as a directory cannot be created over it.
  fs::remove(state_file());
  fs::create_directory(state_file());
  auto opened = DemoCommunity::open(options());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find(state_file().string()), std::string::npos) << opened.error();
}

// Sends one report before the restart and one after it, then looks at both the page and the log.
TEST_F(DemoRestartTest, ReportsAreAppendedAndShownAfterARestart) {
  // A failed ASSERT leaves only this lambda, not the test around it.
  auto send_report = [](int port, const std::string& message) {
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Post("/reports", {{"Authorization", "Bearer secret-token"}},
                              Json{{"message", message}}.dump(), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201);
  };
  int site_port = 0;
  {
    auto first = open(options());
    ASSERT_NE(first, nullptr);
    site_port = first->site_port();
    send_report(site_port, "first crash");
  }
  auto second = open(options(0, site_port));
  ASSERT_NE(second, nullptr);
  send_report(second->site_port(), "second crash");

  httplib::Client client("127.0.0.1", second->site_port());
  auto shown = client.Get("/reports");
  ASSERT_TRUE(shown);
  // Oldest first, with only the scheme of the Authorization header kept: "Bearer secret-token" is
  // shown as "Bearer".
  const Json expected = Json::array(
      {Json{{"authorization", "Bearer"}, {"report", Json{{"message", "first crash"}}}},
       Json{{"authorization", "Bearer"}, {"report", Json{{"message", "second crash"}}}}});
  EXPECT_EQ(Json::parse(shown->body), expected);
  const std::string log = read_file(m_work / "reports.jsonl");
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
  // One line for each report: a log started anew by the second server would hold only 1.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

}  // namespace
}  // namespace quilmora::testing
