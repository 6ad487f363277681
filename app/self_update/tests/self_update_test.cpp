/*
 * Exercises the launcher's self-update from the text of a release feed to a restarted process.
 * Publisher serves a feed and a zip from a loopback server and signs the zip with a minisign key;
 * the command and bundle fixtures build on it and run the steps in their required order: create
 * the updater, check, download, install. The feed and package are shared with the server's
 * handlers, so they are read and replaced under one mutex. Install tests compare snapshots of the
 * bundle's folder, because a refused or killed install must leave a complete old or new bundle and
 * a finished one must leave nothing beside it.
 */
#include "app/self_update/self_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/commands/app_config.hpp"
#include "app/os/os_services.hpp"
#include "app/os/platform.hpp"
#include "app/os/posix/folder_swap.hpp"
#include "app/self_update/release_feed.hpp"
#include "core/semver.hpp"
#include "demo/server/loopback_server.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/devserver_process.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/run_in_child.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_runner.hpp"

namespace quilmora::testing {
namespace {

namespace fs = std::filesystem;

// The defaults are enough for tests that stop at the feed, since the url and signature are passed
// on as text until a download is asked for. The platform defaults to the running one; passing
// another key makes a feed that has no package for this machine.
std::string feed_json(const std::string& version, const std::string& url = "http://127.0.0.1:1/p",
                      const std::string& signature = "c2ln",
                      const std::string& platform = std::string(os::platform_release_key())) {
  // The doubled braces make "platforms" an object with one entry, keyed by the platform, whose
  // value is an object holding url and signature.
  Json feed = {{"version", version},
               {"notes", "n"},
               {"pub_date", "2026-12-15T00:00:00Z"},
               {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  return feed.dump();
}

// Versions around the one this build was made as (the CMake project version),
// so the tests of the running launcher's own check stay true when it is
// bumped. The feed tests that pass a running version of their own keep theirs.
std::string version_text(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

SemVer built_semver() {
  // A version that does not parse falls back to a default SemVer instead of failing here.
  // ReportTheNewerReleaseOrNone asserts that the built version parses before it uses these
  // helpers.
  return parse_semver(config::k_version).value_or(SemVer{});
}

// The next patch release after the built version.
std::string release_after_build() {
  // Raising the patch is enough to be newer, whatever suffix the built version carries: a build
  // made as 0.2.6 or as 0.2.6-rc.1 gives 0.2.7 in both cases.
  const SemVer built = built_semver();
  return version_text(built.major, built.minor, built.patch + 1);
}

// The built version itself and releases below it: the patch before it and
// one of the minor (or major) line before it.
std::vector<std::string> releases_not_after_build() {
  const SemVer built = built_semver();
  // The built version goes in as its original text, so the equal case is tested with exactly what
  // the launcher reports about itself.
  std::vector<std::string> out = {std::string(config::k_version)};
  // The parts are unsigned, so taking one from a zero patch would wrap to a huge number and name a
  // newer release instead of an older one.
  if (built.patch > 0) {
    out.push_back(version_text(built.major, built.minor, built.patch - 1));
  }
  // The patch is raised while the minor is lowered, so a comparison that let the patch decide
  // would fail: 0.2.6 gives 0.1.9, which is still older.
  if (built.minor > 0) {
    out.push_back(version_text(built.major, built.minor - 1, built.patch + 3));
  } else if (built.major > 0) {
    // The same idea one level up: 1.0.4 gives 0.1.4, older in spite of its higher minor. A build
    // made as 0.0.x has no earlier line and gets neither entry.
    out.push_back(version_text(built.major - 1, built.minor + 1, built.patch));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading the feed

TEST(ReleaseFeed, OffersOnlyANewerVersion) {
  // Semantic version precedence decides these. Build metadata does not count, so 0.2.6+build.9
  // equals the running 0.2.6; a pre-release sorts below its own release, so 0.2.6-rc.1 is older
  // while 0.2.7-beta is newer and is offered.
  const struct {
    const char* version;
    bool offered;
  } cases[] = {{"0.2.7", true},      {"0.3.0", true},          {"1.0.0-rc.1", true},
               {"0.2.6", false},     {"0.2.6+build.9", false}, {"0.2.5", false},
               {"0.2.7-beta", true}, {"0.2.6-rc.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto release = read_release_feed(feed_json(c.version), "0.2.6", os::platform_release_key());
    // The outer result says whether the feed could be read and the inner optional whether it
    // offers something newer. An older version is therefore a success that holds no release, not
    // an error.
    ASSERT_OK(release);
    EXPECT_EQ(release->has_value(), c.offered);
    if (c.offered) {
      // The version must come back as written in the feed, pre-release suffix included; the url
      // and signature are the defaults of feed_json.
      EXPECT_EQ((*release)->version, c.version);
      EXPECT_EQ((*release)->url, "http://127.0.0.1:1/p");
      EXPECT_EQ((*release)->signature_base64, "c2ln");
    }
  }
  // notes and pub_date may be left out.
  auto bare = read_release_feed(
      R"({"version":"0.2.7","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", "0.2.6",
      "linux-x86_64");
  ASSERT_OK(bare);
  EXPECT_TRUE(bare->has_value());
}

TEST(ReleaseFeed, RefusesMalformedFeedsAndANewerReleaseWithoutOurPlatform) {
  // Where error is null, just the common "malformed" prefix is checked and the rest of the message
  // is left open. The cases cover wrong types, missing keys, unknown keys at both levels and a
  // repeated key, which must be refused rather than settled by letting one of the two values win.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {feed_json("0.2.7", "u", "s", "darwin-aarch64"),
       "the release 0.2.7 has no package for linux-x86_64"},
      {"not json", nullptr},
      {"[]", "the release feed is malformed: not a JSON object"},
      {R"({"version":"0.2.7"})", nullptr},
      {R"({"version":7,"platforms":{}})", nullptr},
      {R"({"version":"0.2.7","platforms":{},"extra":1})", nullptr},
      {R"({"version":"0.2.7","version":"0.2.8","platforms":{}})", nullptr},
      {R"({"version":"0.2.7","platforms":[]})",
       "the release feed is malformed: platforms is not an object"},
      {R"({"version":"0.2.7","platforms":{"linux-x86_64":{"url":"u"}}})", nullptr},
      {R"({"version":"0.2.7","platforms":{"linux-x86_64":{"url":"u","signature":"s","x":1}}})",
       nullptr},
      {R"({"version":"0.2.7","platforms":{"linux-x86_64":"u"}})",
       "the release feed is malformed: platforms.linux-x86_64 is not an object"},
      {R"({"version":"v0.2.7","platforms":{}})",
       "the release feed's version is not a semantic version: v0.2.7"},
      {std::string(k_release_feed_max_bytes + 1, ' '), "the release feed is too large"},
  };
  for (const auto& c : cases) {
    // One case is longer than the whole size limit, so the trace shows no more than the first 80
    // characters.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto release = read_release_feed(c.text, "0.2.6", "linux-x86_64");
    ASSERT_FALSE(release.has_value());
    if (c.error != nullptr) {
      EXPECT_EQ(release.error(), c.error);
    } else {
      EXPECT_TRUE(release.error().starts_with("the release feed is malformed: "))
          << release.error();
    }
  }
  // An older release need not be offered for every platform.
  auto older =
      read_release_feed(feed_json("0.2.5", "u", "s", "darwin-aarch64"), "0.2.6", "linux-x86_64");
  // The same missing platform is an error for 0.2.7 and none for 0.2.5: it matters only once the
  // version has turned out to be newer.
  ASSERT_OK(older);
  EXPECT_FALSE(older->has_value());
}

// ---------------------------------------------------------------------------
// A publisher on loopback, and a bundle on disk

// Every file under `root` with its bytes and permission bits, so "unchanged"
// can be checked byte for byte.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to root, so snapshots of two different folders compare equal when
  // their contents match, and the map's ordering makes the iteration order irrelevant. A missing
  // root throws, so a vanished bundle fails the test instead of comparing as empty.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // symlink_status reads the entry's own bits, not those of a link's target. They are written in
    // decimal, so the value of a 0755 file starts with "493:".
    const auto perms = static_cast<unsigned>(entry.symlink_status().permissions());
    std::string value = std::to_string(perms) + ":";
    if (entry.is_regular_file()) {
      value += read_file(entry.path());
    } else {
      value += entry.is_directory() ? "<dir>" : "<other>";
    }
    out[fs::relative(entry.path(), root).string()] = value;
  }
  return out;
}

// The text goes into both the script and release.txt, which tells bundles apart afterwards.
// Existing folders are accepted and extra files in them stay, so a test that needs an exact
// snapshot removes the folder first.
void make_bundle(const fs::path& bundle, const std::string& release_text) {
  fs::create_directories(bundle / "bin");
  fs::create_directories(bundle / "resources");
  write_file(bundle / "bin" / "launcher", "#!/bin/sh\necho " + release_text + "\n");
  // Without the execute bit the install would refuse the package as having no executable
  // bin/launcher.
  fs::permissions(bundle / "bin" / "launcher", fs::perms(0755));
  write_file(bundle / "resources" / "release.txt", release_text);
}

class Publisher : public ::testing::Test {
 protected:
  // Both routes are registered before the server starts, so no request can reach it without them.
  // Tests later change what the handlers return, not the handlers.
  void SetUp() override {
    m_server.http().Get("/_quilmora/launcher/latest.json",
                        [this](const httplib::Request&, httplib::Response& res) {
                          // Handlers run on the server's threads while the test thread may be
                          // publishing, so the status and body are read together under the lock.
                          std::lock_guard lock(m_mutex);
                          res.status = m_feed_status;
                          res.set_content(m_feed, "application/json");
                        });
    m_server.http().Get("/launcher.zip", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      res.set_content(m_package, "application/zip");
    });
    m_server.start();
    m_settings.endpoints = {m_server.url("/_quilmora/launcher/latest.json")};
    m_settings.public_key = m_tool.public_key_base64();
  }

  // Zips `bundle` as a release package and publishes it as `version`,
  // signed by `signer`, with `edit` applied to the signature file's text.
  // `entries` are the top-level names zipped from `bundle`.
  void publish(const std::string& version, const fs::path& bundle,
               const testing::MinisignTool& signer, bool legacy = false,
               const std::function<std::string(std::string)>& edit = {},
               const std::vector<std::string>& entries = {"bin", "resources"}) {
    const fs::path package = m_dir / "launcher.zip";
    // zip adds to an archive that already exists, so files of an earlier publish would otherwise
    // remain in the new package.
    fs::remove(package);
    // The -y flag stores symbolic links as links. The command runs inside the bundle with bare
    // names, which puts the entries at the top level of the archive, where the install looks for
    // them.
    std::vector<std::string> command = {"zip", "-q", "-r", "-y", package.string()};
    command.insert(command.end(), entries.begin(), entries.end());
    testing::run_tool_ok(command, bundle);
    // The finished archive is signed, so anything that changes the package has to come before
    // this, or after publish when a bad signature is wanted. The edit touches the signature text
    // alone and leaves the package valid.
    std::string signature = signer.sign(package, legacy);
    if (edit) {
      signature = edit(signature);
    }
    // Package and feed change under one lock, so no request sees one of them new beside the other
    // old. The status is not reset: a 404 given to set_feed stays until set_feed is called again.
    std::lock_guard lock(m_mutex);
    m_package = read_file(package);
    m_feed = feed_json(version, m_server.url("/launcher.zip"), base64_encode(signature));
  }
  void set_feed(std::string feed, int status = 200) {
    std::lock_guard lock(m_mutex);
    m_feed = std::move(feed);
    m_feed_status = status;
  }
  void tamper_package() {
    std::lock_guard lock(m_mutex);
    // Flipping one bit in the middle keeps the size and leaves the signature belonging to the
    // earlier bytes. It has to follow publish, since the package is empty until then and has no
    // byte to change.
    m_package[m_package.size() / 2] ^= 0x01;
  }

  TempDir m_dir;
  testing::MinisignTool m_tool;
  testing::LoopbackServer m_server;
  // Read anew by each run() or install(), so a test can change the endpoint or key between two
  // calls.
  UpdaterSettings m_settings;
  // Guards m_feed, m_feed_status and m_package, which the test thread writes and the server's
  // handlers read.
  std::mutex m_mutex;
  // The same version that BundleInstall passes as the running one, so nothing is on offer there
  // until a test publishes.
  std::string m_feed = feed_json("0.2.6");
  int m_feed_status = 200;
  std::string m_package;
};

// ---------------------------------------------------------------------------
// The commands

class SelfUpdateCommands : public Publisher {
 protected:
  // Each call builds a new App from the current m_settings, so changed settings take effect at the
  // next run. m_platform outlives the calls, and its restart count therefore adds up over a whole
  // test. A name other than check_launcher_update runs the install.
  CommandResult run(const char* name) {
    App app(m_platform, m_settings);
    CommandCall call(name, Json::object());
    return std::string(name) == "check_launcher_update" ? check_launcher_update(app, call)
                                                        : install_launcher_update(app, call);
  }
  testing::FakePlatform m_platform{m_dir / "data", m_dir / "resources"};
};

TEST_F(SelfUpdateCommands, ReportTheNewerReleaseOrNone) {
  ASSERT_TRUE(parse_semver(config::k_version).has_value()) << config::k_version;
  const std::string current(config::k_version);
  const std::string next = release_after_build();
  set_feed(feed_json(next));
  auto newer = run("check_launcher_update");
  ASSERT_OK(newer);
  // The whole JSON text is compared, so an added key or a changed key order fails as well as a
  // wrong value.
  EXPECT_EQ(newer->dump(), R"({"current_version":")" + current + R"(","latest_version":")" + next +
                               R"(","update_available":true})");

  for (const std::string& version : releases_not_after_build()) {
    SCOPED_TRACE(version);
    set_feed(feed_json(version));
    auto none = run("check_launcher_update");
    ASSERT_OK(none);
    EXPECT_EQ(none->dump(), R"({"current_version":")" + current +
                                R"(","latest_version":null,"update_available":false})");
    // Checking without a newer release is a success with null, but installing is an error carrying
    // the text shown to the user. The install makes its own check and does not rely on an earlier
    // one.
    EXPECT_ERROR_TEXT(run("install_launcher_update"),
                      std::string("Новая версия лаунчера не найдена"));
  }
  // Counted over the whole loop: none of the refused installs may have asked for a restart.
  EXPECT_EQ(m_platform.restart_requests(), 0);
}

TEST_F(SelfUpdateCommands, FailWithTheUpdatersTextForABadFeedOrSettings) {
  // A release for the other system only.
  const std::string next = release_after_build();
  const std::string ours(os::platform_release_key());
  // Picks a system other than the running one, so the test holds on both. The url "u" could not be
  // fetched, so getting this error also shows that the install stopped before downloading.
  set_feed(feed_json(next, "u", "s", ours == "darwin-aarch64" ? "linux-x86_64" : "darwin-aarch64"));
  EXPECT_ERROR_TEXT(run("check_launcher_update"),
                    "the release " + next + " has no package for " + ours);
  EXPECT_ERROR_TEXT(run("install_launcher_update"),
                    "the release " + next + " has no package for " + ours);

  set_feed("{\"version\":");
  EXPECT_TRUE(testing::error_text(run("check_launcher_update"))
                  .starts_with("the release feed is malformed: "));

  // The body is a valid feed with a newer release, so the failure can come from the status alone.
  set_feed(feed_json(next), 404);
  EXPECT_ERROR_TEXT(run("check_launcher_update"), "the release feed answered HTTP 404");

  // Relies on nothing listening on port 1 of the loopback address, which makes the connection
  // itself fail. Only the start of the text is checked, because the reason after it comes from the
  // network layer.
  m_settings.endpoints = {"http://127.0.0.1:1/_quilmora/launcher/latest.json"};
  for (const char* name : {"check_launcher_update", "install_launcher_update"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(testing::error_text(run(name)).starts_with("cannot fetch the release feed: "));
  }

  m_settings.endpoints.clear();
  EXPECT_ERROR_TEXT(run("check_launcher_update"), "no release feed endpoint is configured");
  // The working endpoint is put back so that the key is the one setting left wrong.
  m_settings.endpoints = {m_server.url("/_quilmora/launcher/latest.json")};
  m_settings.public_key = "bm90IGEga2V5";
  EXPECT_ERROR_TEXT(run("check_launcher_update"),
                    "the public key is not a minisign public key file");
  EXPECT_EQ(m_platform.restart_requests(), 0);
}

// ---------------------------------------------------------------------------
// Installing into a bundle

class BundleInstall : public Publisher {
 protected:
  // The base must run first, as it starts the server and fills the settings. The new bundle gets a
  // nested folder that the old one lacks, so a snapshot shows whether added files arrive too.
  void SetUp() override {
    Publisher::SetUp();
    make_bundle(m_old, "old");
    make_bundle(m_new, "new");
    fs::create_directories(m_new / "resources" / "icons");
    write_file(m_new / "resources" / "icons" / "icon.png", "png");
  }

  // Runs the steps of a real update in order and returns the text of the first one that fails. The
  // running version is fixed at 0.2.6, so a package published as 0.2.7 is newer whatever version
  // this build has.
  Result<void, std::string> install() {
    auto updater = LauncherUpdater::create(m_settings);
    if (!updater) {
      return fail(updater.error());
    }
    auto release = updater->check("0.2.6");
    if (!release) {
      return fail(release.error());
    }
    if (!*release) {
      return fail(std::string("no release"));
    }
    // The downloaded package lives in this folder, so it must outlast the install call below; it
    // goes when the function returns.
    TempDir scratch;
    auto package = updater->download(**release, scratch.path());
    if (!package) {
      return fail(package.error());
    }
    return updater->install(**release, *package, m_old, "launcher");
  }

  // Names everything in the folder that holds the installed bundle, which is where an unfinished
  // swap would leave something. Sorted, because directory iteration has no fixed order.
  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(m_old.parent_path())) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path m_old = m_dir / "apps" / "Minecraft";
  fs::path m_new = m_dir / "release";
};

// The exchange by plain renames, used where the file system has no atomic
// one: on success the two names trade folders, on failure neither changes,
// and nothing is left beside them either way.
TEST(FolderSwapByRenames, TradesTheFoldersOrChangesNothing) {
  struct Case {
    const char* name;
    bool a_exists;
    bool b_exists;
    const char* leftover;  // a folder an interrupted earlier swap left beside `a`
    bool swaps;
  };
  const Case cases[] = {
      {"both", true, true, nullptr, true},
      {"leftover of the earlier scheme", true, true, "Minecraft.swap", true},
      {"no new folder", true, false, nullptr, false},
      {"no old folder", false, true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path a = dir / "Minecraft";
    const fs::path b = dir / ".Minecraft.update-abc123";
    if (c.a_exists) {
      make_bundle(a, "old");
    }
    if (c.b_exists) {
      make_bundle(b, "new");
    }
    if (c.leftover != nullptr) {
      // The earlier leftover must neither block the swap nor be touched by it, so its name is
      // expected again at the end.
      make_bundle(dir / c.leftover, "older");
    }
    const auto before = snapshot(dir.path());

    const auto swapped = os::exchange_folders_by_renames(a, b);
    EXPECT_EQ(swapped.has_value(), c.swaps);
    if (!c.swaps) {
      // With one of the two folders missing, the whole directory is compared, which would also
      // reveal a half-done rename under a third name.
      EXPECT_EQ(snapshot(dir.path()), before);
      continue;
    }
    EXPECT_EQ(read_file(a / "resources" / "release.txt"), "new");
    EXPECT_EQ(read_file(b / "resources" / "release.txt"), "old");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Already in sorted order: a dot sorts before "M", and "Minecraft.swap" appended below comes
    // after its own prefix "Minecraft".
    std::vector<std::string> expected = {".Minecraft.update-abc123", "Minecraft"};
    if (c.leftover != nullptr) {
      expected.push_back(c.leftover);
    }
    EXPECT_EQ(names, expected);
  }
}

TEST_F(BundleInstall, SwapsInAValidPackage) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    make_bundle(m_old, "old");
    publish("0.2.7", m_new, m_tool, legacy);
    ASSERT_OK(install());
    // Equality covers permission bits as well as bytes, so the executable bit must survive zipping
    // and unpacking, and no file of the old bundle may remain.
    EXPECT_EQ(snapshot(m_old), snapshot(m_new));
    EXPECT_EQ(siblings(), std::vector<std::string>{"Minecraft"});
    // The installed bundle now holds an icons folder that make_bundle would not remove, so the
    // next round starts from nothing.
    fs::remove_all(m_old);
  }
}

TEST_F(BundleInstall, RefusesAlteredReleasesAndLeavesTheBundleAsItWas) {
  testing::MinisignTool other;
  // Splits the text into lines without their newlines and hands the index back unchanged, so an
  // edit can bind both at once. A final newline yields no empty last line, and rebuild puts one
  // after each line, so the untouched lines come back as they were.
  auto line = [](const std::string& text, std::size_t index) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      // The last line may lack a newline; find then gives npos, substr takes the rest, and the
      // start moves to the end so the loop stops.
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return std::pair(lines, index);
  };
  auto rebuild = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
      out += l + "\n";
    }
    return out;
  };
  // An empty edit leaves the signature as signed, and tamper changes the package after signing.
  // Each case breaks one thing, so the error tells which check refused it.
  const struct Case {
    const char* name;
    const testing::MinisignTool* signer;
    std::function<std::string(std::string)> edit;
    bool tamper;
    const char* error;
  } cases[] = {
      {"another key", &other, {}, false, "the package was signed with a different key"},
      {"tampered package", &m_tool, {}, true, "the package signature does not verify"},
      {"tampered trusted comment", &m_tool,
       [&](std::string text) {
         // Index 2 is the trusted comment. The global signature covers it while the package
         // signature does not, so the added letter fails at that later check.
         auto [lines, i] = line(text, 2);
         lines[i] += "x";
         return rebuild(lines);
       },
       false, "the signature's trusted comment does not verify"},
      {"wrong key id", &m_tool,
       [&](std::string text) {
         auto [lines, i] = line(text, 1);
         auto bytes = base64_decode_strict(lines[i]);
         (*bytes)[5] = static_cast<char>((*bytes)[5] ^ 0x40);
         lines[i] = base64_encode(*bytes);
         return rebuild(lines);
       },
       false, "the package was signed with a different key"},
      {"truncated signature line", &m_tool,
       [&](std::string text) {
         auto [lines, i] = line(text, 1);
         // The full line is 100 base64 characters for 74 bytes. Half of it is 50, which is not
         // even a whole number of four-character groups.
         lines[i].resize(lines[i].size() / 2);
         return rebuild(lines);
       },
       false, "the package signature line is malformed"},
      {"truncated global signature line", &m_tool,
       [&](std::string text) {
         auto [lines, i] = line(text, 3);
         // The global signature is 64 bytes in 88 characters. Dropping 8 leaves 80 characters that
         // still decode, to 60 bytes, so it is the length that has to be refused.
         lines[i].resize(lines[i].size() - 8);
         return rebuild(lines);
       },
       false, "the package signature's global signature is malformed"},
  };
  // Taken once for all cases: each refusal must leave the bundle as it was, so the next case
  // starts from the same state.
  const auto before = snapshot(m_old);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.2.7", m_new, *c.signer, false, c.edit);
    if (c.tamper) {
      tamper_package();
    }
    EXPECT_ERROR_TEXT(install(), c.error);
    EXPECT_EQ(snapshot(m_old), before);
    EXPECT_EQ(siblings(), std::vector<std::string>{"Minecraft"});
  }
}

TEST_F(BundleInstall, RefusesAPackageOrFolderThatIsNotABundle) {
  const auto before = snapshot(m_old);
  fs::remove(m_new / "bin" / "launcher");
  // Keeps bin/ in the package with something in it, so what is missing is the launcher and not the
  // folder. The package is properly signed, which lets the install get as far as looking at the
  // contents.
  write_file(m_new / "bin" / "other", "x");
  publish("0.2.7", m_new, m_tool);
  EXPECT_ERROR_TEXT(install(), "the release package has no executable bin/launcher");
  EXPECT_EQ(snapshot(m_old), before);
  EXPECT_EQ(siblings(), std::vector<std::string>{"Minecraft"});

  fs::remove_all(m_new / "resources");
  publish("0.2.7", m_new, m_tool);
  // The package now lacks both the launcher and resources/, so only the start that both refusals
  // share is checked.
  EXPECT_TRUE(testing::error_text(install()).starts_with("the release package "));
  EXPECT_EQ(snapshot(m_old), before);

  make_bundle(m_new, "new");
  publish("0.2.7", m_new, m_tool);
  // The package is whole again; now it is the installed folder that does not look like a bundle.
  // The error names that folder, so an install pointed at the wrong place is recognisable.
  fs::remove_all(m_old / "resources");
  EXPECT_ERROR_TEXT(install(), "the application folder " + m_old.string() +
                                   " has no bin/ and resources/ folders");
}

TEST_F(BundleInstall, AKillAtAnyMomentLeavesABundleThatStarts) {
  publish("0.2.7", m_new, m_tool);
  auto updater = LauncherUpdater::create(m_settings);
  ASSERT_OK(updater);
  auto release = updater->check("0.2.6");
  ASSERT_OK(release);
  ASSERT_TRUE(release->has_value());
  TempDir scratch;
  // Downloaded once and reused by all the installs below, so the timing and the kills cover the
  // install step alone, without the network.
  auto package = updater->download(**release, scratch.path());
  ASSERT_OK(package);
  const auto old_state = snapshot(m_old);
  const auto new_state = snapshot(m_new);

  // One whole install, timed, sets the span the kills are spread over: builds
  // with sanitizers or a busy machine run it many times slower.
  const auto install_in_child = [&] {
    // The child works on its own copy of the updater and paths, so a kill cannot harm the parent's
    // objects. Its exit status is the one thing it reports back.
    const pid_t child = fork();
    if (child == 0) {
      const bool ok = updater->install(**release, *package, m_old, "launcher").has_value();
      // _exit skips destructors and exit handlers, so the child does not delete the temporary
      // folders that the parent still uses.
      _exit(ok ? 0 : 1);
    }
    return child;
  };
  const auto started = std::chrono::steady_clock::now();
  const pid_t timed = install_in_child();
  ASSERT_GT(timed, 0);
  int timed_status = 0;
  waitpid(timed, &timed_status, 0);
  ASSERT_TRUE(WIFEXITED(timed_status) && WEXITSTATUS(timed_status) == 0);
  const auto whole_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
  ASSERT_EQ(snapshot(m_old), new_state);
  // Removed whole because the new bundle has files the old one lacks. The assertion after it
  // proves the rebuilt bundle equals old_state, which the kill loop depends on when it restores
  // the bundle the same way.
  fs::remove_all(m_old);
  make_bundle(m_old, "old");
  ASSERT_EQ(snapshot(m_old), old_state);

  // Kills the installing process after a growing delay, so the kill lands
  // before, inside and after the swap in turn.
  int saw_old = 0;
  int saw_new = 0;
  // SIGKILL cannot be caught, so the child gets no chance to clean up. If it has already finished,
  // its id stays reserved until waitpid collects it, so the signal cannot hit another process. The
  // wait also ensures that nothing is still changing the folder when the snapshot is taken.
  const auto kill_after = [&](long delay_us) {
    SCOPED_TRACE(delay_us);
    const pid_t child = install_in_child();
    ASSERT_GT(child, 0);
    usleep(static_cast<useconds_t>(delay_us));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    const auto state = snapshot(m_old);
    // A mixture of old and new files matches neither snapshot and fails. The assertion leaves only
    // this lambda, so the later delays are still tried.
    ASSERT_TRUE(state == old_state || state == new_state);
    const fs::path launcher = m_old / "bin" / "launcher";
    EXPECT_EQ(access(launcher.c_str(), X_OK), 0);
    if (state == old_state) {
      ++saw_old;
    } else {
      ++saw_new;
      // Back to the old bundle for the next round; the next install clears
      // whatever the killed one left beside it.
      fs::remove_all(m_old);
      make_bundle(m_old, "old");
    }
  };
  // Sixteen steps span the timed install, but never shorter than 200 microseconds each. An install
  // of 32000 gives steps of 2000 and delays from 0 to 36000, 19 kills in all; one of 1600 gives
  // steps of 200 and 11 kills up to 2000.
  const long step_us = std::max<long>(whole_us / 16, 200);
  for (long delay_us = 0; delay_us <= whole_us + 2 * step_us; delay_us += step_us) {
    kill_after(delay_us);
  }
  // On a busy machine one install can take several times the timed one: wait
  // longer until a kill lands after an install has finished.
  for (long delay_us = 2 * whole_us; saw_new == 0 && delay_us <= 64 * whole_us; delay_us *= 2) {
    kill_after(delay_us);
  }
  // Both outcomes must have occurred; otherwise the kills all fell on one side of the swap and the
  // test would prove little.
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
  // One undisturbed install after all the kills must succeed despite their leftovers, and clear
  // them away.
  ASSERT_OK(updater->install(**release, *package, m_old, "launcher"));
  EXPECT_EQ(siblings(), std::vector<std::string>{"Minecraft"});
}

// The macOS package holds the whole Quilmora.app; the layout is the macOS
// entry of the platform table, so the same install runs here.
void make_app(const fs::path& app, const std::string& release_text) {
  fs::create_directories(app / "Contents" / "MacOS");
  fs::create_directories(app / "Contents" / "Resources");
  // The text goes into all three files, so any one of them left over from the old app shows up in
  // a snapshot.
  write_file(app / "Contents" / "Info.plist", "<plist>" + release_text + "</plist>");
  write_file(app / "Contents" / "MacOS" / "quilmora_launcher", "#!/bin/sh\necho " + release_text);
  fs::permissions(app / "Contents" / "MacOS" / "quilmora_launcher", fs::perms(0755));
  write_file(app / "Contents" / "Resources" / "release.txt", release_text);
}

TEST_F(BundleInstall, SwapsInAWholeAppOnTheMacLayout) {
  // Taken from the table by name and passed to install explicitly, so the macOS layout is tested
  // on whatever system runs this.
  const os::BundleLayout mac = os::platform_table(os::Os::MacOs, os::Arch::Aarch64).bundle;
  // The user may have renamed the app; the new one takes its place and name.
  const fs::path installed = m_dir / "Applications" / "Quilmora 2.app";
  const fs::path release = m_dir / "mac-release";
  make_app(installed, "old");
  make_app(release / "Quilmora.app", "new");
  const auto old_state = snapshot(installed);
  const auto new_state = snapshot(release / "Quilmora.app");

  auto updater = LauncherUpdater::create(m_settings);
  ASSERT_OK(updater);
  // Follows the same steps as install() above, but aims at the renamed app and passes the mac
  // layout. A failed check and an empty one give the same text here, because the cases are
  // expected to fail later, in the install. The feed is keyed by the running platform, so check
  // finds the package on any host.
  const auto install_published = [&]() -> Result<void, std::string> {
    auto found = updater->check("0.2.6");
    if (!found || !*found) {
      return fail(std::string("no release"));
    }
    TempDir scratch;
    auto package = updater->download(**found, scratch.path());
    if (!package) {
      return fail(package.error());
    }
    return updater->install(**found, *package, installed, "quilmora_launcher", mac);
  };
  const auto siblings_of_app = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };

  // prepare damages a freshly made app before it is zipped and signed, so each refusal concerns
  // the contents and not the signature. A null error means that only the start and end of the
  // message are compared.
  const struct {
    const char* name;
    std::vector<std::string> entries;  // zipped from `release`
    std::function<void()> prepare;
    const char* error;
  } refused[] = {
      {"the app under another name",
       {"Minecraft.app"},
       [&] { fs::rename(release / "Quilmora.app", release / "Minecraft.app"); },
       "the release package has no Quilmora.app folder"},
      {"no executable",
       {"Quilmora.app"},
       [&] { fs::remove(release / "Quilmora.app" / "Contents" / "MacOS" / "quilmora_launcher"); },
       "the release package has no executable Contents/MacOS/quilmora_launcher"},
      {"no resources",
       {"Quilmora.app"},
       [&] { fs::remove_all(release / "Quilmora.app" / "Contents" / "Resources"); },
       nullptr},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The first case renames the app, so the folder is emptied each time; otherwise its renamed
    // copy would stay beside the new one.
    fs::remove_all(release);
    make_app(release / "Quilmora.app", "new");
    c.prepare();
    publish("0.2.7", release, m_tool, false, {}, c.entries);
    const auto result = install_published();
    ASSERT_FALSE(result.has_value());
    if (c.error != nullptr) {
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_TRUE(result.error().starts_with("the release package ")) << result.error();
      EXPECT_TRUE(
          result.error().ends_with(" has no Contents/MacOS/ and Contents/Resources/ folders"))
          << result.error();
    }
    EXPECT_EQ(snapshot(installed), old_state);
    EXPECT_EQ(siblings_of_app(), std::vector<std::string>{"Quilmora 2.app"});
  }

  fs::remove_all(release);
  make_app(release / "Quilmora.app", "new");
  publish("0.2.7", release, m_tool, false, {}, {"Quilmora.app"});
  ASSERT_OK(install_published());
  // Snapshot keys are relative to the app, so the contents can equal those of Quilmora.app
  // although the installed folder keeps the name the user gave it.
  EXPECT_EQ(snapshot(installed), new_state);
  EXPECT_EQ(siblings_of_app(), std::vector<std::string>{"Quilmora 2.app"});
}

// ---------------------------------------------------------------------------
// Before and after an install: the bundle's folder, the downloads left behind

// require_writable_bundle as a user who may write only where the
// permissions let it: root's child runs as nobody, so the test holds for
// either user. Answers "ok", the failure's text, or "skip".
std::string writable_check_unprivileged(const fs::path& bundle) {
  // The check runs in another process, so its result comes back as text: "ok" for success, or the
  // error itself. A child that cannot be run without privileges gives no answer, which becomes
  // "skip".
  return testing::answer_of_unprivileged_child([&] {
           const auto checked = require_writable_bundle(bundle);
           return checked ? std::string("ok") : checked.error();
         })
      .value_or("skip");
}

TEST(WritableBundle, AFolderThisUserCannotWriteIsRefusedBeforeTheDownload) {
  TempDir dir;
  // Reachable by every user; what differs is who may write.
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path applications = dir / "Applications";
  const fs::path bundle = applications / "Quilmora.app";
  fs::create_directories(bundle);
  // The message must name the exact folder that refuses writing, so there is one expected text for
  // the parent and one for the bundle.
  const std::string refused_parent =
      "Нет прав на запись в папку " + applications.string() +
      ", поэтому лаунчер не может обновить себя. Попросите администратора этого компьютера "
      "установить обновление или перенесите лаунчер в папку, где у вас есть права на запись.";
  const std::string refused_bundle =
      "Нет прав на запись в папку " + bundle.string() +
      ", поэтому лаунчер не может обновить себя. Попросите администратора этого компьютера "
      "установить обновление или перенесите лаунчер в папку, где у вас есть права на запись.";
  // The first two cases deny writing at one level and allow it at the other, which shows that both
  // the folder holding the bundle and the bundle itself are checked.
  const struct {
    const char* name;
    fs::perms parent;
    fs::perms app;
    std::string expected;
  } cases[] = {
      {"/Applications of an administrator", fs::perms(0555), fs::perms(0777), refused_parent},
      {"an app another user installed", fs::perms(0777), fs::perms(0555), refused_bundle},
      {"both writable", fs::perms(0777), fs::perms(0777), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(applications, c.parent);
    fs::permissions(bundle, c.app);
    const std::string got = writable_check_unprivileged(bundle);
    if (got == "skip") {
      GTEST_SKIP() << "cannot run a child as an unprivileged user";
    }
    EXPECT_EQ(got, c.expected);
  }
  // Write permission is restored so that the temporary folder can be emptied when the test ends.
  fs::permissions(applications, fs::perms(0755));
  fs::permissions(bundle, fs::perms(0755));

  // A folder that is not there cannot be checked: the system's text.
  const auto missing = require_writable_bundle(dir / "gone" / "Quilmora.app");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("cannot check ")) << missing.error();
}

TEST(StaleUpdateDownloads, GoUnlessTheirLauncherMayStillUseThem) {
  TempDir dir;
  // A process that has ended: its id names no process until the system
  // hands it out again.
  const pid_t ended = fork();
  if (ended == 0) {
    _exit(0);
  }
  ASSERT_GT(ended, 0);
  // A child that has exited keeps its id until it is waited for, and would still count as an
  // existing process.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string self = std::to_string(getpid());
  // One hour past a full day, so the folder is clearly over the age limit rather than on its edge.
  const auto day_old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep.txt", "kept");

  // The process id in the name decides first: our own and an ended one go at once, a running one
  // keeps its folder at any age. Process 1 stands in for a running launcher because it exists on
  // any POSIX system. Names without an id go by age alone. Plain files and other prefixes stay,
  // including "quilmora-updater-", which differs by a single letter.
  const struct {
    std::string name;
    bool folder;
    bool day_old;
    bool removed;
  } cases[] = {
      {"quilmora-update-" + self + "-a1B2c3", true, false, true},  // ours, from before a restart
      {"quilmora-update-" + std::to_string(ended) + "-d4E5f6", true, false, true},
      {"quilmora-update-1-g7H8i9", true, false, false},  // a launcher that runs
      {"quilmora-update-1-j0K1l2", true, true, false},   // a long download of one
      {"quilmora-update-XyZ123", true, false, false},    // an older launcher's, fresh
      {"quilmora-update-AbC456", true, true, true},      // an older launcher's, a day old
      {"quilmora-update-" + std::to_string(ended) + "-file", false, false, false},
      {"quilmora-updater-" + self + "-m3N4o5", true, false, false},
      {"other-" + self + "-p6Q7r8", true, true, false},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      fs::create_directories(dir / c.name);
      write_file(dir / c.name / "package.zip", "zip");
    } else {
      write_file(dir / c.name, "not a folder");
    }
    if (c.day_old) {
      // Done last, because writing package.zip into the folder renews the folder's modification
      // time.
      fs::last_write_time(dir / c.name, day_old);
    }
  }
  // A link is removed as a link: what it points at stays.
  fs::create_directory_symlink(elsewhere,
                               dir / ("quilmora-update-" + std::to_string(ended) + "-link"));

  remove_stale_update_downloads(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed);
  }
  // Deleting through the link instead of deleting the link would have emptied this folder.
  EXPECT_EQ(read_file(elsewhere / "keep.txt"), "kept");
}

// ---------------------------------------------------------------------------
// End to end: the devserver replaces its own bundle and restarts

TEST_F(Publisher, TheDevServerSwapsItsBundleAndRestartsCleanly) {
  const fs::path built = bundle_dir();
  const std::string host_name = devserver_program().filename().string();
  // The running platform's bundle: bin/ and resources/ here, the whole
  // Quilmora.app on macOS.
  const os::BundleLayout layout = os::running_platform().bundle;
  // An empty package root means that the package holds the bundle's folders directly; otherwise it
  // holds one folder of that name.
  const bool whole_app = !layout.package_root.empty();
  const fs::path bundle =
      m_dir / "apps" / (whole_app ? std::string(layout.package_root) : std::string("Minecraft"));
  const fs::path release_root = m_dir / "release";
  // release_root is what gets zipped and release is where the bundle's contents lie. They are the
  // same folder unless the package wraps a whole app.
  const fs::path release = whole_app ? release_root / layout.package_root : release_root;
  // Both sides get the real program and its resources, since the installed copy has to run first
  // and the released copy has to run after the swap.
  for (const fs::path& target : {bundle, release}) {
    fs::create_directories(target / layout.executable_dir);
    fs::copy(built / layout.resource_dir, target / layout.resource_dir,
             fs::copy_options::recursive);
    fs::copy_file(devserver_program(), target / layout.executable_dir / host_name);
  }
  const std::string next = release_after_build();
  // Written to the release alone, so finding this text in the installed bundle later proves that
  // the folders were exchanged.
  write_file(release / layout.resource_dir / "release.txt", next);
  publish(next, release_root, m_tool, false, {},
          whole_app ? std::vector<std::string>{std::string(layout.package_root)}
                    : std::vector<std::string>{"bin", "resources"});

  const fs::path xdg = m_dir / "xdg";
  // The host's temporary folder, with what an earlier update of a launcher
  // that has ended left there.
  const fs::path temp = m_dir / "tmp";
  const pid_t ended = fork();
  if (ended == 0) {
    _exit(0);
  }
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  // Carries the id of an ended process, so the host must remove it when it starts, whatever its
  // age.
  const fs::path leftover = temp / ("quilmora-update-" + std::to_string(ended) + "-Ab12Cd");
  fs::create_directories(leftover);
  write_file(leftover / "package.zip", "an earlier package");
  const auto downloads_left = [&temp] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  // Its standard output is a pipe that the restarted image inherits.
  testing::DevserverProcess host(
      bundle / layout.executable_dir / host_name, xdg,
      {"--port", "0", "--token", "self-update-token", "--updater-endpoint", m_settings.endpoints[0],
       "--updater-pubkey", m_settings.public_key},
      {"TMPDIR=" + temp.string()});
  ASSERT_TRUE(host.wait_listening());
  // Copied now because host.port is read again after the restart, when the new image may listen on
  // another port.
  const int first_port = host.port;
  EXPECT_EQ(downloads_left(), std::vector<std::string>{}) << "an old download stayed at start";

  // Never answered: the connection ends with the old image.
  auto call = std::async(std::launch::async, [first_port] {
    httplib::Client client("127.0.0.1", first_port);
    client.set_read_timeout(60, 0);
    return client.Post("/invoke/install_launcher_update",
                       httplib::Headers{{"X-Launcher-Token", "self-update-token"}}, "{}",
                       "application/json");
  });
  // The same process object is waited on again: the new image announces itself through the pipe it
  // inherited. The long limit leaves room for the download, install and restart on a slow machine.
  ASSERT_TRUE(host.wait_listening(std::chrono::seconds(300))) << "the host did not come back";
  const int second_port = host.port;
  auto answer = call.get();
  // Either no answer or one other than 200 is accepted; a 200 would mean that the command returned
  // to its caller instead of restarting.
  EXPECT_TRUE(!answer || answer->status != 200) << answer->body;

  EXPECT_EQ(read_file(bundle / layout.resource_dir / "release.txt"), next);
  std::vector<std::string> siblings;
  for (const auto& entry : fs::directory_iterator(bundle.parent_path())) {
    siblings.push_back(entry.path().filename().string());
  }
  // The old bundle must be gone from beside the new one by the time the restarted host listens.
  EXPECT_EQ(siblings, std::vector<std::string>{bundle.filename().string()});
  // The package went before the restart.
  EXPECT_EQ(downloads_left(), std::vector<std::string>{});

  // The restarted image found no marker: the old one exited in order.
  httplib::Client client("127.0.0.1", second_port);
  // The old token is accepted by the new image, so the restart has to carry the command line over.
  // A marker left by the old image would show here as an unclean_shutdown entry.
  auto errors = client.Post("/invoke/recent_errors",
                            httplib::Headers{{"X-Launcher-Token", "self-update-token"}},
                            R"({"limit":50})", "application/json");
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->status, 200) << errors->body;
  EXPECT_EQ(errors->body.find("unclean_shutdown"), std::string::npos) << errors->body;
  // Ends the restarted image in an orderly way. It must exit with status 0 by itself, not die from
  // the signal, which is why WIFEXITED is checked before the status.
  host.send_signal(SIGTERM);
  const std::optional<int> status = host.wait_exit(std::chrono::minutes(5));
  ASSERT_TRUE(status.has_value()) << "the host did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Works out the data folder from the test's xdg directory by the rule of the system this was
  // built for, so the marker is looked for in the right place on each one.
  const auto data_root =
      os::data_root_rule(os::k_build_os, {(xdg / "data").string(), xdg.string(), std::nullopt},
                         "game.quilmora.launcher");
  ASSERT_OK(data_root);
  // The restarted image must clear its own running marker too, or the next start would report an
  // unclean shutdown.
  EXPECT_FALSE(fs::exists(*data_root / "diagnostics" / "launcher-running.marker"));
}

}  // namespace
}  // namespace quilmora::testing
