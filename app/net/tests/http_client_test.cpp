/*
 * Drives the HTTP client against a real server on the loopback address, so redirects, header
 * handling, body limits and streaming go through libcurl rather than a mock. The fixture builds
 * and starts a server of its own for each test, and its routes give answers whose text shows what
 * was sent. Most tests call the free `send`, which makes a new client per request; the streaming
 * test keeps one client for three requests in a row. The form encoding test needs no server and
 * uses no fixture.
 */
#include "app/net/http_client.hpp"

#include <gtest/gtest.h>

#include "demo/server/loopback_server.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora::http {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Thing", "one");
      res.set_content("hello world", "text/plain");
    });
    // Sets the same header as /hello with another value. `Response::header` returns the first
    // match, so a header list not cleared between the two responses would yield this value instead
    // of "one".
    server.http().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Thing", "from the redirect");
      res.set_redirect("/hello", 302);
    });
    server.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body,
                      "text/plain");
    });
    server.http().Patch("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    // With no body curl never calls the write callback, so `conclude` has to run `finish_head` for
    // the head to be reported.
    server.http().Get("/empty",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.start();
  }
  testing::LoopbackServer server;
};

TEST_F(HttpClientTest, ReportsTheFinalAddressAndHeadersAfterRedirects) {
  auto response = send({.url = server.url("/moved")});
  ASSERT_OK(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->final_url, server.url("/hello"));
  EXPECT_EQ(response->body, "hello world");
  EXPECT_EQ(response->header("x-THING"), "one");
}

TEST_F(HttpClientTest, RedirectsCanBeLeftUnfollowed) {
  auto response = send({.url = server.url("/moved"), .follow_redirects = false});
  ASSERT_OK(response);
  EXPECT_EQ(response->status, 302);
  // Without following, the 302 is itself the final response, so its own headers are kept.
  EXPECT_EQ(response->header("location"), "/hello");
}

TEST_F(HttpClientTest, SendsBodiesWithEveryMethod) {
  auto posted = send({.method = "POST",
                      .url = server.url("/echo"),
                      .headers = {{"Content-Type", "application/json"}},
                      .body = R"({"a":1})"});
  ASSERT_OK(posted);
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"(POST application/json {"a":1})");
  auto patched = send({.method = "PATCH", .url = server.url("/echo"), .body = "x=1"});
  ASSERT_OK(patched);
  EXPECT_EQ(patched->body, "PATCH x=1");
}

TEST_F(HttpClientTest, BodyLimitIsExact) {
  // "hello world" is 11 bytes. A chunk is refused when it is larger than the room left: 11 > 11 is
  // false and passes, 11 > 10 is true and fails.
  auto exact = send({.url = server.url("/hello"), .max_body_bytes = 11});
  ASSERT_OK(exact);
  auto over = send({.url = server.url("/hello"), .max_body_bytes = 10});
  EXPECT_ERROR_TEXT(over, "response body is larger than 10 bytes");
}

TEST_F(HttpClientTest, StreamingSeesTheHeadFirstAndCanStop) {
  auto client = Client::create();
  ASSERT_OK(client);
  std::string seen;
  StreamHandler handler{.on_head = [&](const Response& head) -> Result<void, std::string> {
                          seen += "head " + std::to_string(head.status) + ";";
                          return {};
                        },
                        .on_data = [&](std::string_view chunk) -> Result<void, std::string> {
                          seen += chunk;
                          return {};
                        }};
  auto streamed = client->stream({.url = server.url("/hello")}, handler);
  ASSERT_OK(streamed);
  // Both callbacks append to one string, so this comparison checks their order as well as their
  // content.
  EXPECT_EQ(seen, "head 200;hello world");
  EXPECT_TRUE(streamed->body.empty());

  // An empty body still reports the head.
  seen.clear();
  ASSERT_OK(client->stream({.url = server.url("/empty")}, handler));
  EXPECT_EQ(seen, "head 204;");

  // `on_data` stays unset because the transfer stops at the head. The callback's text must come
  // back in place of curl's own write error.
  StreamHandler refusing{.on_head = [](const Response&) -> Result<void, std::string> {
    return fail(std::string("too large"));
  }};
  EXPECT_ERROR_TEXT(client->stream({.url = server.url("/hello")}, refusing), "too large");
}

TEST_F(HttpClientTest, RefusesOtherSchemesAndReportsUnreachableHosts) {
  EXPECT_FALSE(send({.url = "file:///etc/passwd"}).has_value());
  EXPECT_FALSE(send({.url = "ftp://127.0.0.1/"}).has_value());
  // Starting and then stopping a second server yields a local port that was just in use and no
  // longer has a listener.
  testing::LoopbackServer closed;
  closed.start();
  const std::string url = closed.url("/");
  closed.stop();
  auto refused = send({.url = url});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  // The NUL case passes its length, 10 + 1 + 3 = 14, because a string built from the bare literal
  // would end before the NUL.
  const std::vector<Header> cases[] = {
      {{"Authorization", "Bearer abc\r\nX-Injected: 1"}},
      {{"Authorization", "Bearer abc\nX-Injected: 1"}},
      {{"Authorization", std::string("Bearer abc\0def", 14)}},
      {{"X-Name\r\nX-Injected", "1"}},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(::testing::PrintToString(headers[0].value));
    auto response = send({.method = "POST", .url = server.url("/echo"), .headers = headers});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().ends_with("holds a line break or NUL")) << response.error();
  }
  // `configure` fails before `curl_easy_perform` is reached, so nothing was sent for any case.
  EXPECT_EQ(server.requests().size(), 0U);
}

TEST(FormEncode, EncodesLikeABrowserForm) {
  EXPECT_EQ(form_encode("a b+c&d=e"), "a+b%2Bc%26d%3De");
  // Encoding works on UTF-8 bytes, not letters: the first letter is the two bytes D0 9F and
  // becomes %D0%9F.
  EXPECT_EQ(form_encode("Пароль"), "%D0%9F%D0%B0%D1%80%D0%BE%D0%BB%D1%8C");
  EXPECT_EQ(form_encode("safe-._*~"), "safe-._*%7E");
}

}  // namespace
}  // namespace quilmora::http
