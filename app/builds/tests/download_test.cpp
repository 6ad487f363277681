/*
 * Checks downloads by running download_file against a local HTTP server and comparing the bytes on
 * disk, the progress events collected by a fake platform and the error text. The fixture registers
 * its routes before it starts the server, and each test gets a fresh temporary folder. Most tests
 * go through download() and then read the events back with progress(). Where a route takes a size,
 * it comes from the query string, so the test chooses it in the path. The helpers that parse
 * lengths and ranges or name partial files are called directly, without the server.
 */
#include "app/builds/download.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "demo/server/loopback_server.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

using testing::FakePlatform;
using testing::LoopbackServer;
using testing::read_file;
using testing::TempDir;

constexpr std::uint64_t k_mib = 1024 * 1024;

struct ContentLengthCase {
  std::string raw;
  // Empty when `raw` must be refused.
  std::optional<std::uint64_t> expected;
};

class ContentLengthTest : public ::testing::TestWithParam<ContentLengthCase> {};

// One leading plus is accepted and leading zeros are ignored, so "007" reads as 7. The largest
// value is 2^64 - 1; one more must give nothing rather than wrap round to 0. Trailing characters
// spoil the whole value: "10abc" is not read as 10.
TEST_P(ContentLengthTest, ReadsOnlyPlainUnsignedDecimals) {
  EXPECT_EQ(parse_content_length(GetParam().raw), GetParam().expected) << GetParam().raw;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ContentLengthTest,
    ::testing::Values(
        ContentLengthCase{"10", 10}, ContentLengthCase{"+10", 10}, ContentLengthCase{"0", 0},
        ContentLengthCase{"007", 7}, ContentLengthCase{"18446744073709551615", UINT64_MAX},
        ContentLengthCase{"18446744073709551616", std::nullopt},
        ContentLengthCase{"99999999999999999999999", std::nullopt},
        ContentLengthCase{"", std::nullopt}, ContentLengthCase{"+", std::nullopt},
        ContentLengthCase{"-", std::nullopt}, ContentLengthCase{"-1", std::nullopt},
        ContentLengthCase{"++1", std::nullopt}, ContentLengthCase{"1 0", std::nullopt},
        ContentLengthCase{"10abc", std::nullopt}, ContentLengthCase{"0x10", std::nullopt},
        ContentLengthCase{"1\x7f", std::nullopt}, ContentLengthCase{"\xd9\xa3", std::nullopt}));

// A cut-off download is continued only by an answer that starts at its end
// and runs to the end of the file.
TEST(ContinuesAt, AcceptsOnlyTheRestOfTheFileFromTheOffset) {
  // The last position is inclusive, so a total of 300 needs a range that ends at 299. With `*` the
  // total is unknown and the end cannot be compared, yet the range is accepted. Unlike in a
  // Content-Length, a plus sign is refused in all three numbers.
  const struct {
    const char* content_range;
    std::uint64_t offset;
    bool continues;
  } cases[] = {
      {"bytes 100-299/300", 100, true},
      {"bytes 100-299/*", 100, true},
      {"bytes 0-299/300", 0, true},
      {"bytes 100-109/300", 100, false},  // stops short of the end
      {"bytes 100-300/300", 100, false},  // past the end
      {"bytes 0-299/300", 100, false},    // another start
      {"bytes 101-299/300", 100, false},
      {"bytes 100-99/300", 100, false},
      {"bytes 100-299/0", 100, false},
      {"bytes +100-299/300", 100, false},
      {"bytes 100-+299/300", 100, false},
      {"bytes 100-299/+300", 100, false},
      {"bytes 100-299", 100, false},
      {"bytes */300", 100, false},
      {"items 100-299/300", 100, false},
      {"", 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(continues_at(c.content_range, c.offset), c.continues)
        << c.content_range << " at " << c.offset;
  }
}

// Only the last extension goes, so "x.tar.gz" keeps its ".tar". A dot in a folder name is not an
// extension: "dir.d/file" gets one added.
TEST(PartFilePath, ReplacesTheExtensionOrAddsOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"game/pack.jar", "game/pack.download"}, {"game/pack.zip", "game/pack.download"},
      {"game/name", "game/name.download"},     {"x.tar.gz", "x.tar.download"},
      {"dir.d/file", "dir.d/file.download"},
  };
  for (const auto& [destination, part] : cases) {
    EXPECT_EQ(part_file_path(destination), std::filesystem::path(part)) << destination;
  }
}

// A body of `size` bytes whose content follows from the offset, served in
// pieces of at most 64 KiB.
bool serve_pattern(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
  // The server asks again from the new offset until the whole length is sent, so a short piece is
  // no error.
  std::string piece(std::min<std::size_t>(length, 64 * 1024), '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) {
    // The letter depends on the absolute offset, not on the position in the piece. A piece that
    // starts at 65536 begins with 'q', because 65536 % 26 is 16, and so the pieces join into one
    // unbroken sequence.
    piece[i] = static_cast<char>('a' + (offset + i) % 26);
  }
  return sink.write(piece.data(), piece.size());
}

// The whole body that serve_pattern sends in pieces. Both must use the same formula, or every
// comparison of a downloaded file fails.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>('a' + i % 26);
  }
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& http = server.http();
    http.Get("/ten", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "application/octet-stream");
    });
    // No body is set, and the client still sees a declared length of 0 rather than an unknown one.
    http.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    http.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server.url("/ten"));
    });
    http.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    http.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      const auto size = static_cast<std::size_t>(std::stoull(req.get_param_value("n")));
      res.set_content_provider(size, "application/octet-stream", serve_pattern);
    });
    // No length at all: a chunked body.
    http.Get("/unsized", [](const httplib::Request& req, httplib::Response& res) {
      const auto size = static_cast<std::size_t>(std::stoull(req.get_param_value("n")));
      res.set_chunked_content_provider("application/octet-stream",
                                       [size](std::size_t offset, httplib::DataSink& sink) {
                                         // A chunked body has no length to stop at, so the
                                         // provider itself must call done() once `size` bytes are
                                         // out.
                                         if (offset >= size) {
                                           sink.done();
                                           return true;
                                         }
                                         return serve_pattern(offset, size - offset, sink);
                                       });
    });
    // Declares `n` bytes but sends only one mebibyte before dropping the line.
    http.Get("/declared", [](const httplib::Request& req, httplib::Response& res) {
      const auto size = static_cast<std::size_t>(std::stoull(req.get_param_value("n")));
      res.set_content_provider(size, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Returning false makes the server drop the connection. Pieces
                                 // are at most 64 KiB, so this happens after sixteen of them, at
                                 // exactly 1048576 bytes.
                                 if (offset >= k_mib) {
                                   return false;
                                 }
                                 return serve_pattern(offset, std::min<std::size_t>(length, k_mib),
                                                      sink);
                               });
    });
    // Never ends on its own.
    http.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            // Gives up at 64 MiB, so the transfer is bounded even if the client fails to stop it.
            // Limits tested against this route must stay below that.
            return offset < 64 * k_mib && serve_pattern(offset, k_mib, sink);
          });
    });
    // A length header the client must not trust: `raw` replaces the real one.
    http.Get("/odd-length", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "application/octet-stream");
    });
    // Runs after the route's handler, when the real length is already set. Headers may repeat, so
    // the old value has to be erased first; set_header alone would add a second one.
    http.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/odd-length") {
        res.headers.erase("Content-Length");
        res.set_header("Content-Length", req.get_param_value("raw"));
      }
    });
    server.start();
  }

  // Reads `destination` at the time of the call, so a test can point it elsewhere first. The
  // channel is fixed to "main", which progress() relies on.
  Result<void, std::string> download(const std::string& path) {
    return download_file(app, server.url(path), destination, "main");
  }

  struct Progress {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    bool operator==(const Progress&) const = default;
  };

  // Also checks the name and channel of each event, so it suits only downloads on the "main"
  // channel.
  std::vector<Progress> progress() const {
    std::vector<Progress> out;
    for (const auto& event : platform.events()) {
      EXPECT_EQ(event.name, "download-progress");
      EXPECT_EQ(event.payload.at("channel"), "main");
      // An unknown total must be present as null; at() does not accept a missing key.
      const Json& total = event.payload.at("total");
      out.push_back({event.payload.at("downloaded").get<std::uint64_t>(),
                     total.is_null() ? std::nullopt
                                     : std::optional<std::uint64_t>(total.get<std::uint64_t>())});
    }
    return out;
  }

  // The order matters: `platform` and `destination` are built from `temp`, and `app` from
  // `platform`.
  TempDir temp;
  FakePlatform platform{temp / "data", temp / "resources"};
  App app{platform, UpdaterSettings{}};
  LoopbackServer server;
  std::filesystem::path destination = temp / "pack.download";
};

TEST_F(DownloadTest, TenBytesGiveOneEventAfterTheFirstReadAndOneAtTheEnd) {
  ASSERT_OK(download("/ten"));
  EXPECT_EQ(read_file(destination), "0123456789");
  // The closing event is sent even when it repeats the numbers of the first.
  EXPECT_EQ(progress(), (std::vector<Progress>{{10, 10}, {10, 10}}));
}

TEST_F(DownloadTest, EmptyBodyCreatesAnEmptyFileAndOneEvent) {
  ASSERT_OK(download("/empty"));
  EXPECT_EQ(read_file(destination), "");
  // Nothing was read, so only the closing event comes, with a known total of 0.
  EXPECT_EQ(progress(), (std::vector<Progress>{{0, 0}}));
}

TEST_F(DownloadTest, EventsComeAtTheFirstReadEachSixteenMebibytesAndTheEnd) {
  // The first read brings a full mebibyte although the server sends smaller pieces. After that,
  // events come at 16 and 32 MiB, and the last one covers the remaining 1 MiB and 5 bytes.
  const std::uint64_t size = 33 * k_mib + 5;
  ASSERT_OK(download("/sized?n=" + std::to_string(size)));
  EXPECT_EQ(read_file(destination), pattern(size));
  EXPECT_EQ(progress(), (std::vector<Progress>{
                            {k_mib, size}, {16 * k_mib, size}, {32 * k_mib, size}, {size, size}}));
}

TEST_F(DownloadTest, WithoutADeclaredLengthTotalIsNull) {
  ASSERT_OK(download("/unsized?n=3000000"));
  EXPECT_EQ(read_file(destination), pattern(3000000));
  // The body is below 16 MiB, so there is no event between the first read and the end.
  EXPECT_EQ(progress(), (std::vector<Progress>{{k_mib, std::nullopt}, {3000000, std::nullopt}}));
}

TEST_F(DownloadTest, AnUnreadableDeclaredLengthGivesNullTotal) {
  // Lengths curl still frames the body by, but that are not plain decimals.
  for (const std::string raw : {"10abc", "10%2C10"}) {
    SCOPED_TRACE(raw);
    ASSERT_OK(download("/odd-length?raw=" + raw));
    EXPECT_EQ(read_file(destination), "0123456789");
    for (const Progress& event : progress()) {
      EXPECT_EQ(event.total, std::nullopt);
    }
  }
}

TEST_F(DownloadTest, ErrorStatusFailsWithTheClientTextAndCreatesNoFile) {
  // The status decides before the file is opened, so the body of the error page is never saved.
  EXPECT_ERROR_TEXT(download("/missing"), "The requested URL returned error: 404");
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_TRUE(progress().empty());
}

TEST_F(DownloadTest, FollowsRedirectsOverHttpOnly) {
  ASSERT_OK(download("/moved"));
  EXPECT_EQ(read_file(destination), "0123456789");

  // The redirect leads to another scheme, which the client must not follow even though the first
  // address was accepted.
  EXPECT_FALSE(download("/to-file").has_value());
}

TEST_F(DownloadTest, DeclaredLengthOverTheLimitIsRefusedBeforeAnyByteIsWritten) {
  // One byte over 8 GiB, which is 8589934592. The declared length alone is enough to refuse,
  // before the first read.
  EXPECT_ERROR_TEXT(download("/declared?n=8589934593"), "Артефакт превышает допустимый размер");
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_TRUE(progress().empty());
}

TEST_F(DownloadTest, DeclaredLengthOfExactlyTheLimitIsAccepted) {
  // The server drops the line after one mebibyte; what matters is that the
  // download started and reported the declared total.
  EXPECT_FALSE(download("/declared?n=8589934592").has_value());
  // A broken transfer leaves what it has written in place.
  EXPECT_TRUE(std::filesystem::exists(destination));
  ASSERT_FALSE(progress().empty());
  EXPECT_EQ(progress().front(), (Progress{k_mib, 8589934592ULL}));
}

TEST_F(DownloadTest, UnsafeUrlIsRefusedWithoutARequest) {
  // Another host over plain http, another scheme and a user name in the address are each refused,
  // and the error repeats the address in full.
  for (const std::string url : {"http://example.com/pack.jar", "ftp://127.0.0.1/pack.jar",
                                "http://user@127.0.0.1/pack.jar"}) {
    EXPECT_ERROR_TEXT(download_file(app, url, destination, "main"), "unsafe update URL: " + url);
  }
  EXPECT_EQ(server.request_count(), 0U);
  EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(DownloadTest, UnwritableDestinationFailsWithTheSystemText) {
  // The download does not create missing parent folders.
  destination = temp / "no-such-folder" / "pack.download";
  const auto result = download("/ten");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
}

TEST_F(DownloadTest, OneClientKeepsItsConnectionAcrossDownloads) {
  auto client = http::Client::create();
  ASSERT_OK(client);
  ASSERT_OK(download_file(app, *client, server.url("/ten"), temp / "a.download", "main"));
  ASSERT_OK(download_file(app, *client, server.url("/sized?n=100"), temp / "b.download", "main"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  // The same client port in both requests means that they shared one connection. This needs the
  // overload that takes a client.
  EXPECT_EQ(requests[0].header("REMOTE_PORT"), requests[1].header("REMOTE_PORT"));
}

TEST_F(DownloadTest, SkyrendChannelNamesItsEvents) {
  ASSERT_OK(download_file(app, server.url("/ten"), destination, "skyrend"));
  // Reads the events directly because progress() insists on the "main" channel.
  for (const auto& event : platform.events()) {
    EXPECT_EQ(event.payload.at("channel"), "skyrend");
  }
}

TEST_F(DownloadTest, BodyGrowingPastTheLimitIsStoppedAndLeavesThePartialFile) {
  // The body is chunked and declares no length, so the limit can only be enforced by counting
  // bytes as they arrive. The odd 3 bytes put the limit inside a read: after 20 MiB the next full
  // mebibyte would already exceed it and must not be written.
  const std::uint64_t largest = 20 * k_mib + 3;
  auto client = http::Client::create();
  ASSERT_OK(client);
  EXPECT_ERROR_TEXT(
      download_file(app, *client, server.url("/endless"), destination, "main", largest),
      "Артефакт превышает допустимый размер");
  EXPECT_LE(std::filesystem::file_size(destination), largest);
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.back().downloaded, largest);
  EXPECT_EQ(events.back().total, std::nullopt);
}

}  // namespace
}  // namespace quilmora
