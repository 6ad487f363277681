/*
 * Runs the check, install and status commands of both builds against a loopback HTTP server with
 * signed manifests, then compares answers, progress events, requests and the files on disk. A test
 * publishes a version, calls a command and looks at the store below a temporary data root.
 * Publishing replaces what the server held before, while its request log keeps growing, so tests
 * that count the downloads of a later install clear it first. One install affects the next through
 * that data root: version folders, staging, part files and game records.
 */
#include "app/builds/build_update_commands.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/builds/artifact_reuse.hpp"
#include "app/builds/running_games.hpp"
#include "app/os/platform.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "core/version_store.hpp"
#include "demo/server/loopback_server.hpp"
#include "tests/support/ed25519_signer.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_runner.hpp"

namespace quilmora::testing {
namespace {

namespace fs = std::filesystem;

enum class Build { Main, Skyrend };

struct FileSpec {
  std::string path;
  std::string bytes;
  std::string url = {};  // empty: served by the build's own server
};

// A channel on a loopback server: a signed manifest and the artifact bytes,
// which a test may change after the manifest was published.
class BuildServer {
 public:
  BuildServer() {
    // The routes look their content up when a request comes, so a later publish or change_file
    // needs no new route. Handlers run on the server's threads while the test thread may change
    // the content, which is why they take the mutex first.
    m_server.http().Get(R"(/files/(.+))",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(m_mutex);
                          const auto found = m_files.find(req.matches[1]);
                          // A file taken away with remove_file ends here, and the 404 comes back
                          // in the install's error as libcurl's text.
                          if (found == m_files.end()) {
                            res.status = 404;
                            return;
                          }
                          res.set_content(found->second, "application/octet-stream");
                        });
    m_server.http().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      res.set_content(m_manifest, "application/json");
    });
    m_server.http().Get("/manifest.json.sig",
                        [this](const httplib::Request&, httplib::Response& res) {
                          std::lock_guard lock(m_mutex);
                          res.set_content(m_signature, "text/plain");
                        });
    m_server.start();
  }

  std::string channel_json() const {
    return Json{{"manifest_url", m_server.url("/manifest.json")},
                {"signature_url", m_server.url("/manifest.json.sig")},
                {"public_key_b64", m_signer.public_key_b64()}}
        .dump();
  }

  // Publishes `version` of `build` with `files` as its artifacts, in order.
  void publish(Build build, const std::string& version, const std::vector<FileSpec>& files) {
    Json artifacts = Json::array();
    std::lock_guard lock(m_mutex);
    // Files of the version published before are gone from the server, so an install that still
    // asked for one would get 404.
    m_files.clear();
    for (const FileSpec& file : files) {
      // The version is part of the served path: "/files/2/libs/a.jar" in the request log shows
      // which version's manifest asked for the file.
      const std::string served = version + "/" + file.path;
      m_files[served] = file.bytes;
      artifacts.push_back({{"path", file.path},
                           {"url", file.url.empty() ? m_server.url("/files/" + served) : file.url},
                           {"size", file.bytes.size()},
                           {"sha256", sha256_hex(file.bytes)},
                           {"side", "client"}});
    }
    // These three fields are what sets a main manifest apart from a Skyrend one; schema and
    // channel are the same for both. The tests on identity rely on it, as both builds share one
    // server and one key.
    const bool main = build == Build::Main;
    const Json manifest = {{"schema", 1},
                           {"channel", "stable"},
                           {"version", version},
                           {"minecraft", main ? "26.2" : "1.20.1"},
                           {"neoforge", main ? "26.2.0.32-beta" : "forge-47.4.20"},
                           {"java", main ? 25 : 17},
                           {"published_at", "2026-12-01T00:00:00Z"},
                           {"artifacts", artifacts}};
    // The signature covers this exact text, indentation included, so the dump is stored once and
    // served as it is. The line break added to the signature is outside the signed text.
    m_manifest = manifest.dump(2);
    m_signature = m_signer.sign_b64(m_manifest) + "\n";
  }

  // Serves other bytes for one artifact than the manifest describes.
  void change_file(const std::string& version, const std::string& path, std::string bytes) {
    std::lock_guard lock(m_mutex);
    // operator[] also creates a missing entry, so this puts back a file that remove_file took
    // away.
    m_files[version + "/" + path] = std::move(bytes);
  }
  void remove_file(const std::string& version, const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_files.erase(version + "/" + path);
  }
  void break_signature() {
    std::lock_guard lock(m_mutex);
    // One space after the closing brace keeps the JSON valid but changes the signed bytes, so it
    // is the signature check that fails and not the parser.
    m_manifest += " ";
  }

  std::vector<std::string> artifact_requests() const {
    std::vector<std::string> out;
    for (const auto& request : m_server.requests()) {
      // rfind with position 0 tests how the path starts. The manifest and its signature lie
      // outside "/files/" and are not counted as artifact requests.
      if (request.path.rfind("/files/", 0) == 0) {
        out.push_back(request.path);
      }
    }
    return out;
  }
  std::set<std::string> artifact_connections() const {
    // A connection keeps its client port over several requests, so this set counts connections
    // where artifact_requests counts files.
    std::set<std::string> ports;
    for (const auto& request : m_server.requests()) {
      if (request.path.rfind("/files/", 0) == 0) {
        ports.insert(request.header("REMOTE_PORT"));
      }
    }
    return ports;
  }
  void clear_requests() { m_server.clear_requests(); }

 private:
  OpensslSigner m_signer;
  LoopbackServer m_server;
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_files;
  std::string m_manifest;
  std::string m_signature;
};

std::string zip_bytes(const fs::path& scratch, const std::vector<ZipEntrySpec>& entries) {
  // One fixed name, removed again once its bytes are read, so calls must follow one another and
  // leave no file behind.
  const fs::path archive = scratch / "fixture.zip";
  write_zip_with_python(archive, entries);
  std::string bytes = read_file(archive);
  fs::remove(archive);
  return bytes;
}

// GoogleTest makes a new fixture for each test, so nothing installed by one test is seen by the
// next. The members at the end depend on their order: the paths come from the temporary folder,
// the platform takes the paths, and the app takes the platform. The data root itself is not
// created here, which lets the first test show that a check writes nothing.
class BuildUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(resources);
    // Both builds get the same channel text with one server and one key, so whatever is published
    // last is offered to both. The manifest alone tells the builds apart.
    write_file(resources / "update-channel.wave11.json", server.channel_json());
    write_file(resources / "update-channel.skyrend.json", server.channel_json());
  }

  // The Skyrend root lies inside the main build's root: "active.json" directly in data_root
  // belongs to the main build, the one under "skyrend" to the other.
  fs::path build_root(Build build) const {
    return build == Build::Main ? data_root : data_root / "skyrend";
  }
  fs::path version_root(Build build, const std::string& version) const {
    return build_root(build) / "versions" / version;
  }
  fs::path staging(Build build, const std::string& version) const {
    return build_root(build) / "staging" / version;
  }
  std::optional<std::string> active_json(Build build) const {
    const fs::path path = build_root(build) / "active.json";
    // A missing record gives nothing, so a test can tell that no version was activated from a
    // record with any content.
    if (!fs::exists(path)) {
      return std::nullopt;
    }
    return read_file(path);
  }

  CommandResult install(Build build) {
    return build == Build::Main ? install_update(app, call) : install_skyrend_update(app, call);
  }
  CommandResult check(Build build) {
    return build == Build::Main ? check_update(app, call) : check_skyrend_update(app, call);
  }

  // A main build: a plain jar, a runtime archive holding the profile, and a
  // jar and an archive that share one part file name.
  std::vector<FileSpec> main_files(const std::string& tag = "") {
    // Some tests pick files by position (0 the client jar, 1 the runtime archive, 2 the library
    // jar), so the order matters. Others call this again to add up sizes, so equal tags must give
    // equal sizes. The tag goes into the client jar's text and nowhere else.
    return {
        {"game/client.jar", "client jar " + tag},
        {"runtime.zip", zip_bytes(temp.path(), {{.name = "java/bin/java",
                                                 .data = "#!/bin/sh\n",
                                                 .external_attributes = 0100755u << 16},
                                                {.name = "launch-profile.json", .data = "{}"}})},
        {"libs/a.jar", "library jar"},
        {"libs/a.zip", zip_bytes(temp.path(), {{.name = "libs/native/a.so", .data = "native"}})},
    };
  }

  std::vector<FileSpec> skyrend_files(bool with_platform_profile = true) {
    // The contents tell the two profiles apart: "generic" under the general name, "ours" under the
    // platform's. Without the platform's profile the archive still holds the generic one, and the
    // install has to fail all the same.
    std::vector<ZipEntrySpec> entries = {{.name = "launch-profile.json", .data = "generic"},
                                         {.name = "game/mods/one.jar", .data = "mod"}};
    if (with_platform_profile) {
      entries.push_back({.name = std::string(os::platform_launch_profile_name()), .data = "ours"});
    }
    return {{"skyrend.zip", zip_bytes(temp.path(), entries)}, {"game/config.toml", "x = 1"}};
  }

  TempDir temp;
  fs::path data_root = temp / "data";
  fs::path resources = temp / "resources";
  FakePlatform platform{data_root, resources};
  App app{platform, UpdaterSettings{}};
  CommandCall call{"test", Json::object()};
  BuildServer server;
};

TEST_F(BuildUpdateTest, FirstCheckOfEachBuildOffersTheLatestVersion) {
  server.publish(Build::Main, "2026.12.1", main_files());
  auto main = check_update(app, call);
  ASSERT_OK(main);
  // Compared as text, so the order of the keys counts too. current_version is null when nothing is
  // installed; it is not left out.
  EXPECT_EQ(main->dump(),
            R"({"current_version":null,"latest_version":"2026.12.1","update_available":true})");

  server.publish(Build::Skyrend, "11.0.3", skyrend_files());
  auto skyrend = check_skyrend_update(app, call);
  ASSERT_OK(skyrend);
  EXPECT_EQ(skyrend->at("latest_version"), "11.0.3");
  EXPECT_FALSE(fs::exists(data_root));  // a check writes nothing
}

TEST_F(BuildUpdateTest, InstallOfTheMainBuildStagesCommitsAndActivates) {
  server.publish(Build::Main, "2026.12.1", main_files());
  auto result = install_update(app, call);
  ASSERT_OK(result);
  // "artifacts" is the number of manifest entries, four here. The version folder holds more files
  // than that once the archives are unpacked.
  EXPECT_EQ(result->dump(), R"({"version":"2026.12.1","artifacts":4,"activated":true})");

  const fs::path root = version_root(Build::Main, "2026.12.1");
  // The space at the end is part of the content: the fixture appends an empty tag to "client jar
  // ".
  EXPECT_EQ(read_file(root / "game" / "client.jar"), "client jar ");
  EXPECT_EQ(read_file(root / "libs" / "a.jar"), "library jar");
  EXPECT_EQ(read_file(root / "libs" / "native" / "a.so"), "native");
  EXPECT_TRUE(fs::is_regular_file(root / "runtime.zip"));
  EXPECT_TRUE(fs::is_regular_file(root / "launch-profile.json"));
  // The names libs/a.jar and libs/a.zip would both become this one if the extension were replaced.
  // No such file may be left in the version.
  EXPECT_FALSE(fs::exists(root / "libs" / "a.download"));
  // The execute bits come from the entry's attributes, 0100755 << 16. A file created with 0666
  // before the umask would have none.
  EXPECT_EQ(fs::status(root / "java" / "bin" / "java").permissions(), fs::perms(0755));
  // The main build's record stays unconfirmed after an install, where the Skyrend record says true
  // at the same point.
  EXPECT_EQ(active_json(Build::Main),
            "{\n  \"current\": \"2026.12.1\",\n  \"previous\": null,\n  \"confirmed\": false\n}\n");
  EXPECT_FALSE(fs::exists(staging(Build::Main, "2026.12.1")));

  // Every artifact once, at most four at a time.
  EXPECT_EQ(server.artifact_requests().size(), 4U);
  EXPECT_LE(server.artifact_connections().size(), 4U);

  // One series per artifact, each event with the file's own size, and the
  // whole install's bytes: fetched so far, and to fetch.
  std::uint64_t build_bytes = 0;
  // Nothing was there to reuse, so build_total must be the sum of the four sizes. The running
  // count may stand still between two events but must not fall, although several files may be on
  // their way at once, and it must end at that sum.
  for (const FileSpec& file : main_files()) {
    build_bytes += file.bytes.size();
  }
  std::uint64_t last_build_downloaded = 0;
  for (const auto& event : platform.events()) {
    EXPECT_EQ(event.name, "download-progress");
    EXPECT_EQ(event.payload.at("channel"), "main");
    EXPECT_EQ(event.payload.at("downloaded"), event.payload.at("total"));
    EXPECT_EQ(event.payload.at("build_total"), build_bytes);
    const auto so_far = event.payload.at("build_downloaded").get<std::uint64_t>();
    EXPECT_GE(so_far, last_build_downloaded);
    last_build_downloaded = so_far;
  }
  EXPECT_EQ(last_build_downloaded, build_bytes);
  EXPECT_EQ(platform.events().size(), 8U);  // two events for each small file
  // The file's keys keep their order; the whole install's follow them.
  const std::string first = platform.events().front().text;
  EXPECT_TRUE(first.starts_with(R"({"channel":"main","downloaded":)")) << first;
  EXPECT_NE(first.find(R"(,"build_downloaded":)"), std::string::npos) << first;
  EXPECT_LT(first.find(R"("total":)"), first.find(R"("build_downloaded":)")) << first;

  // The same App answers before and after an install, so the current version must not be one
  // remembered from an earlier call.
  auto status = check_update(app, call);
  ASSERT_OK(status);
  EXPECT_EQ(
      status->dump(),
      R"({"current_version":"2026.12.1","latest_version":"2026.12.1","update_available":false})");
}

TEST_F(BuildUpdateTest, LaterArchiveWinsOverEarlierOne) {
  // All three added archives write game/options.txt. z-second stands after z-first in the
  // manifest, so its "2" replaces the "1". upper.ZIP comes last and would leave "3" if it were
  // unpacked; the expected "2" shows that an extension in capitals is not taken for an archive.
  std::vector<FileSpec> files = main_files();
  files.push_back(
      {"z-first.zip", zip_bytes(temp.path(), {{.name = "game/options.txt", .data = "1"}})});
  files.push_back(
      {"z-second.zip", zip_bytes(temp.path(), {{.name = "game/options.txt", .data = "2"}})});
  files.push_back(
      {"upper.ZIP", zip_bytes(temp.path(), {{.name = "game/options.txt", .data = "3"}})});
  server.publish(Build::Main, "1", files);
  ASSERT_OK(install_update(app, call));
  EXPECT_EQ(read_file(version_root(Build::Main, "1") / "game" / "options.txt"), "2");
}

// The stamp that the list of the installed `version` keeps for the artifact
// at `path`; null when it keeps none.
Json listed_stamp(const fs::path& build_root, const std::string& version, const std::string& path) {
  const auto list =
      parse_strict_json(read_file(installed_manifests_dir(build_root) / (version + ".json")));
  if (!list) {
    // ADD_FAILURE marks the test as failed and lets the function return a value. The ASSERT macros
    // return without one and do not compile in a function that is not void.
    ADD_FAILURE() << "the list of " << version << " does not read";
    return nullptr;
  }
  for (const Json& entry : list->at("artifacts")) {
    if (entry.at("path") == path) {
      return entry.value("stamp", Json(nullptr));
    }
  }
  return nullptr;
}

Json stamp_json(const fs::path& file) {
  const auto stamp = file_stamp(file);
  if (!stamp) {
    // A string equals neither a listed stamp, which is an object, nor the null that listed_stamp
    // gives for none, so two missing stamps cannot pass as a match.
    return "no stamp";
  }
  return Json{{"device", stamp->device},
              {"inode", stamp->inode},
              {"size", stamp->size},
              {"modified_ns", stamp->modified_ns},
              {"changed_ns", stamp->changed_ns}};
}

// A force update of the current, complete version fetches nothing and
// changes nothing, for both builds; a leftover staging folder goes. The
// version's list keeps the stamps of its checked files.
TEST_F(BuildUpdateTest, ForceUpdateOfTheCurrentVersionFetchesNothing) {
  for (const Build build : {Build::Main, Build::Skyrend}) {
    SCOPED_TRACE(build == Build::Main ? "main" : "skyrend");
    server.publish(build, "1", build == Build::Main ? main_files() : skyrend_files());
    ASSERT_OK(install(build));
    const auto before = active_json(build);
    // Plays the part of a folder left by an earlier install. The second install has nothing to
    // stage, yet it must still take this folder away.
    fs::create_directories(staging(build, "1") / "stale");
    server.clear_requests();

    auto again = install(build);
    ASSERT_OK(again);
    EXPECT_EQ(again->dump(), build == Build::Main
                                 ? R"({"version":"1","artifacts":4,"activated":true})"
                                 : R"({"version":"1","artifacts":2,"activated":true})");
    EXPECT_TRUE(server.artifact_requests().empty());
    EXPECT_EQ(active_json(build), before);
    EXPECT_FALSE(fs::exists(staging(build, "1")));
  }
  // The stamp holds the inode and both times, so a file that was copied or written again after its
  // check would no longer match what the list keeps.
  EXPECT_EQ(listed_stamp(build_root(Build::Main), "1", "libs/a.jar"),
            stamp_json(version_root(Build::Main, "1") / "libs" / "a.jar"));

  server.publish(Build::Main, "2", main_files("two"));
  ASSERT_OK(install_update(app, call));
  EXPECT_NE(active_json(Build::Main)->find("\"previous\": \"1\""), std::string::npos);
}

// A crash after the commit (the rename into "versions", or before the write
// of "active.json") leaves a complete version that is not current: the next
// install activates it without downloading.
TEST_F(BuildUpdateTest, CrashBetweenCommitAndActivationThenInstallActivatesWithoutDownload) {
  for (const Build build : {Build::Main, Build::Skyrend}) {
    SCOPED_TRACE(build == Build::Main ? "main" : "skyrend");
    server.publish(build, "1", build == Build::Main ? main_files() : skyrend_files());
    ASSERT_OK(install(build));
    // Saved while "1" is current and put back after "2" is installed. The disk then holds both
    // version folders and a record that still names "1", which is the state between the commit and
    // the activation.
    const std::string first = *active_json(build);
    server.publish(build, "2", build == Build::Main ? main_files("two") : skyrend_files());
    ASSERT_OK(install(build));
    write_file(build_root(build) / "active.json", first);  // as the crash left it
    server.clear_requests();

    auto result = install(build);
    ASSERT_OK(result);
    EXPECT_EQ(result->at("version"), "2");
    EXPECT_TRUE(server.artifact_requests().empty());
    // The Skyrend install confirms what it activates, the main one does not. "previous" is "1" for
    // both, because the restored record named it as current.
    const std::string confirmed = build == Build::Main ? "false" : "true";
    EXPECT_EQ(active_json(build),
              "{\n  \"current\": \"2\",\n  \"previous\": \"1\",\n  "
              "\"confirmed\": " +
                  confirmed + "\n}\n");
  }
}

// Failures of the artifact and profile steps: each removes the staging folder
// and leaves the installed version exactly as it was.
struct StepFailure {
  std::string name;
  Build build;
  // The parameters are made before any fixture exists, so the fixture and its server come in as
  // arguments. It runs after version 1 is installed and publishes, as version 2, what the install
  // must refuse.
  std::function<void(BuildUpdateTest&, BuildServer&)> arrange;
  std::string expected;
};

class BuildUpdateFailureTest : public BuildUpdateTest,
                               public ::testing::WithParamInterface<StepFailure> {};

TEST_P(BuildUpdateFailureTest, FailsWithThePrefixAndChangesNothingInstalled) {
  const StepFailure& failure = GetParam();
  const Build build = failure.build;
  server.publish(build, "1", build == Build::Main ? main_files() : skyrend_files());
  ASSERT_OK(install(build));
  const auto before = active_json(build);
  // Without this, the comparison after the failure would also pass with no record before and none
  // after.
  ASSERT_TRUE(before.has_value());

  failure.arrange(*this, server);
  // The staging and version folders of "2" are looked for after this call, since each case
  // publishes under that version; "1" is the installed one that has to survive.
  EXPECT_ERROR_TEXT(install(build), failure.expected);
  EXPECT_EQ(active_json(build), before);
  EXPECT_TRUE(fs::is_directory(version_root(build, "1")));
  EXPECT_FALSE(fs::exists(staging(build, "2")));
  EXPECT_FALSE(fs::exists(version_root(build, "2")));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BuildUpdateFailureTest,
    ::testing::Values(
        StepFailure{"DigestMismatch", Build::Main,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(Build::Main, "2", fixture.main_files("two"));
                      // "tw0" is as long as the "two" in the manifest, so the size agrees and the
                      // hash alone differs. The next case serves an empty file, where the size is
                      // wrong already; both end in the same text.
                      builds.change_file("2", "game/client.jar", "client jar tw0");
                    },
                    "Обновление не установлено: artifact integrity mismatch: game/client.jar"},
        StepFailure{"SizeMismatch", Build::Main,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(Build::Main, "2", fixture.main_files("two"));
                      builds.change_file("2", "game/client.jar", "");
                    },
                    "Обновление не установлено: artifact integrity mismatch: game/client.jar"},
        StepFailure{"MissingArtifact", Build::Main,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(Build::Main, "2", fixture.main_files("two"));
                      builds.remove_file("2", "game/client.jar");
                    },
                    "Обновление не установлено: The requested URL returned error: 404"},
        StepFailure{"NoLaunchProfile", Build::Main,
                    [](BuildUpdateTest&, BuildServer& builds) {
                      // One plain jar and no archive: the download goes well, and it is the check
                      // for the profile that fails.
                      builds.publish(Build::Main, "2", {{"game/client.jar", "jar"}});
                    },
                    "Обновление не установлено: runtime-архив не содержит launch-profile.json"},
        StepFailure{"UnsafeArchiveEntry", Build::Main,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      // The name starts with "..", and there is no component before it to take
                      // off, so the path is refused at its first step. The error quotes the name
                      // as it is stored.
                      builds.publish(
                          Build::Main, "2",
                          {{"evil.zip", zip_bytes(fixture.temp.path(),
                                                  {{.name = "../../evil", .data = "x"}})}});
                    },
                    "Обновление не установлено: Небезопасный путь в runtime-архиве: ../../evil"},
        StepFailure{"NoPlatformProfile", Build::Skyrend,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      // Leaves out the profile of this platform but keeps the generic one, which
                      // must not serve as a fallback.
                      builds.publish(Build::Skyrend, "2", fixture.skyrend_files(false));
                    },
                    "Skyrend не установлена: В архиве нет профиля для этой платформы"},
        StepFailure{"SkyrendDigestMismatch", Build::Skyrend,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      std::vector<FileSpec> files = fixture.skyrend_files();
                      files[1].bytes = "x = 3";  // not on disk yet, so it is downloaded
                      builds.publish(Build::Skyrend, "2", files);
                      // Three texts of one length: version 1 holds "x = 1", the manifest describes
                      // "x = 3" and the server sends "x = 2". Neither the installed file nor the
                      // size check can hide the difference.
                      builds.change_file("2", "game/config.toml", "x = 2");
                    },
                    "Skyrend не установлена: artifact integrity mismatch: game/config.toml"},
        StepFailure{"BadSignature", Build::Main,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(Build::Main, "2", fixture.main_files("two"));
                      // This case and the next expect a text without the prefix the other cases
                      // have: the manifest itself is refused, before any step that works on files.
                      builds.break_signature();
                    },
                    "manifest signature is invalid"},
        StepFailure{"WrongIdentity", Build::Skyrend,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      // The signature is right, but the manifest describes the main build while
                      // the Skyrend install asks for it, so the check of the identity has to stop
                      // it.
                      builds.publish(Build::Main, "2", fixture.main_files("two"));
                    },
                    "invalid manifest: target/channel identity mismatch"}),
    [](const ::testing::TestParamInfo<StepFailure>& param_info) { return param_info.param.name; });

// An archive unpacked, or the platform profile chosen, over a file of the
// manifest writes other bytes of the same length in place; the commit still
// checks that file, so the version is not committed.
TEST_F(BuildUpdateTest, CommitChecksWhatUnpackingOrTheProfileStepWroteOverAnArtifact) {
  // In each case the two contents have one length, 12 bytes for the jar and 7 for the profile, so
  // comparing sizes would not show the change. Each download is right by itself; the bytes become
  // wrong in a later step. The expected text has no prefix, unlike that of a failed download.
  const struct {
    const char* what;
    Build build;
    std::vector<FileSpec> files;
    const char* overwritten;
  } cases[] = {
      {"an archive entry",
       Build::Main,
       {{"game/client.jar", "client jar 1"},
        {"runtime.zip",
         zip_bytes(temp.path(), {{.name = "launch-profile.json", .data = "{}"},
                                 {.name = "game/client.jar", .data = "client jar 2"}})}},
       "game/client.jar"},
      {"the platform profile",
       Build::Skyrend,
       {{"launch-profile.json", "generic"},
        {"skyrend.zip",
         zip_bytes(temp.path(), {{.name = "game/mods/one.jar", .data = "mod"},
                                 {.name = std::string(os::platform_launch_profile_name()),
                                  .data = "ours!!!"}})}},
       "launch-profile.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.publish(c.build, "1", c.files);
    EXPECT_ERROR_TEXT(install(c.build),
                      std::string("artifact integrity mismatch: ") + c.overwritten);
    EXPECT_FALSE(fs::exists(version_root(c.build, "1")));
    EXPECT_FALSE(active_json(c.build).has_value());
  }
}

TEST_F(BuildUpdateTest, FailedArtifactStopsBeforeTheRemainingOnes) {
  server.publish(Build::Main, "1", main_files());
  // The client jar is the first artifact in the manifest, so its failure is the first in manifest
  // order whatever the other downloads do.
  server.change_file("1", "game/client.jar", "other");
  EXPECT_ERROR_TEXT(install_update(app, call),
                    "Обновление не установлено: artifact integrity mismatch: game/client.jar");
  EXPECT_LE(server.artifact_requests().size(), 4U);  // those already running at most
  EXPECT_FALSE(active_json(Build::Main).has_value());
  EXPECT_FALSE(fs::exists(staging(Build::Main, "1")));
}

TEST_F(BuildUpdateTest, SkyrendInstallUsesThePlatformProfileAndConfirms) {
  server.publish(Build::Skyrend, "11.0.3", skyrend_files());
  auto result = install_skyrend_update(app, call);
  ASSERT_OK(result);
  EXPECT_EQ(result->dump(), R"({"version":"11.0.3","artifacts":2,"activated":true})");
  EXPECT_EQ(read_file(version_root(Build::Skyrend, "11.0.3") / "launch-profile.json"), "ours");
  EXPECT_EQ(active_json(Build::Skyrend),
            "{\n  \"current\": \"11.0.3\",\n  \"previous\": null,\n  \"confirmed\": true\n}\n");
  for (const auto& event : platform.events()) {
    EXPECT_EQ(event.payload.at("channel"), "skyrend");
  }
  EXPECT_FALSE(fs::exists(data_root / "active.json"));  // the main build is untouched
}

TEST_F(BuildUpdateTest, ReinstallingACompleteSkyrendVersionDownloadsNothing) {
  server.publish(Build::Skyrend, "11.0.2", skyrend_files());
  ASSERT_OK(install_skyrend_update(app, call));
  // Installed so that 11.0.2 is no longer current. Publishing 11.0.2 again then offers a lower
  // number than the current one, and the install must go back to it: what is published counts, not
  // which version is higher.
  server.publish(Build::Skyrend, "11.0.3", skyrend_files());
  ASSERT_OK(install_skyrend_update(app, call));

  // 11.0.2 is complete on disk but not current; a leftover staging folder of
  // it exists.
  server.publish(Build::Skyrend, "11.0.2", skyrend_files());
  fs::create_directories(staging(Build::Skyrend, "11.0.2") / "partial");
  server.clear_requests();
  auto result = install_skyrend_update(app, call);
  ASSERT_OK(result);
  EXPECT_EQ(result->dump(), R"({"version":"11.0.2","artifacts":2,"activated":true})");
  EXPECT_TRUE(server.artifact_requests().empty());
  EXPECT_FALSE(fs::exists(staging(Build::Skyrend, "11.0.2")));
  // Going back swaps the names: 11.0.3, which was current, is now the previous version.
  EXPECT_EQ(
      active_json(Build::Skyrend),
      "{\n  \"current\": \"11.0.2\",\n  \"previous\": \"11.0.3\",\n  \"confirmed\": true\n}\n");
}

TEST_F(BuildUpdateTest, ChecksRefuseTheOtherBuildsManifest) {
  server.publish(Build::Main, "1", main_files());
  // Both manifests are signed with the key the channel names, so the refusal comes from the
  // identity and not from the signature.
  EXPECT_ERROR_TEXT(check_skyrend_update(app, call),
                    "invalid manifest: target/channel identity mismatch");
  server.publish(Build::Skyrend, "1", skyrend_files());
  EXPECT_ERROR_TEXT(check_update(app, call), "invalid manifest: target/channel identity mismatch");
}

TEST_F(BuildUpdateTest, BuildRootOverrideChannelIsPreferredPerBuild) {
  server.publish(Build::Main, "1", main_files());
  // Valid JSON with a number where the address should be. An error here, and not a quiet return to
  // the shipped channel file, is what shows that the file in the build root is preferred.
  write_file(data_root / "skyrend" / "update-channel.json", "{\"manifest_url\": 1}");
  const auto skyrend = check_skyrend_update(app, call);
  ASSERT_FALSE(skyrend.has_value());
  EXPECT_EQ(skyrend.error().rfind("Конфигурация канала повреждена: ", 0), 0U) << skyrend.error();
  EXPECT_OK(check_update(app, call));  // the main build still reads its shipped file
}

TEST_F(BuildUpdateTest, DataRootFailureIsTheCommandsError) {
  platform.fail_data_root("could not determine the data directory");
  // The five commands share one signature, so they fit in one list of function pointers. The
  // platform's error must reach the caller as it is, without the prefix of the install steps.
  for (const auto& command : {check_update, install_update, check_skyrend_update,
                              install_skyrend_update, skyrend_status}) {
    EXPECT_ERROR_TEXT(command(app, call), "could not determine the data directory");
  }
}

// Repair in place: only the failing artifact is fetched and moved over its
// place, a repaired archive is unpacked again, and the player's files beside
// them stay as they were.
struct RepairCase {
  std::string name;
  // Gets the root of the installed version after the player's files are written there, so it may
  // damage artifacts but must leave those files alone.
  std::function<void(const fs::path& root)> damage;
  std::string fetched;  // the one artifact requested
};

class RepairTest : public BuildUpdateTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(RepairTest, FetchesOnlyTheFailingArtifactAndKeepsThePlayersFiles) {
  server.publish(Build::Main, "1", main_files());
  ASSERT_OK(install_update(app, call));
  const fs::path root = version_root(Build::Main, "1");
  // Neither this file nor options.txt below is in the manifest or in an archive of this build;
  // they stand for what a game writes. A repair that replaced the whole version folder would lose
  // them.
  write_file(root / "game" / "saves" / "world.dat", "my world");
  write_file(root / "game" / "options.txt", "fov: 90");
  const auto before = active_json(Build::Main);
  GetParam().damage(root);
  server.clear_requests();

  auto result = install_update(app, call);
  ASSERT_OK(result);
  EXPECT_EQ(result->dump(), R"({"version":"1","artifacts":4,"activated":true})");
  // The whole list is compared, so a second request fails the test even when it is for the same
  // file.
  EXPECT_EQ(server.artifact_requests(), std::vector<std::string>{"/files/1/" + GetParam().fetched});
  EXPECT_EQ(read_file(root / "game" / "client.jar"), "client jar ");
  EXPECT_EQ(read_file(root / "libs" / "a.jar"), "library jar");
  // The damaged archive case deletes this file, so it is back only if the fetched archive was
  // unpacked again. The mode checked next shows that the permission bits were set again as well.
  EXPECT_EQ(read_file(root / "java" / "bin" / "java"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(root / "java" / "bin" / "java").permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(root / "game" / "saves" / "world.dat"), "my world");
  EXPECT_EQ(read_file(root / "game" / "options.txt"), "fov: 90");
  EXPECT_EQ(active_json(Build::Main), before);
  EXPECT_FALSE(fs::exists(staging(Build::Main, "1")));
  EXPECT_FALSE(fs::exists(data_root / "staging" / ".parts"));
}

// The changed file gets "library jaR", as long as the original, so its size still agrees and the
// hash has to find it.
INSTANTIATE_TEST_SUITE_P(
    Damage, RepairTest,
    ::testing::Values(
        RepairCase{"ChangedFile",
                   [](const fs::path& root) { write_file(root / "libs" / "a.jar", "library jaR"); },
                   "libs/a.jar"},
        RepairCase{"MissingFile",
                   [](const fs::path& root) { fs::remove(root / "game" / "client.jar"); },
                   "game/client.jar"},
        RepairCase{"DamagedRuntimeArchive",
                   [](const fs::path& root) {
                     // A missing entry would not be enough: installed_version_is_complete looks at
                     // the artifacts and the profile, not at what an archive unpacked. Cutting the
                     // archive to 10 bytes makes it fail its own check.
                     fs::resize_file(root / "runtime.zip", 10);
                     fs::remove(root / "java" / "bin" / "java");
                   },
                   "runtime.zip"}),
    [](const ::testing::TestParamInfo<RepairCase>& param_info) { return param_info.param.name; });

// A repair leaves the version as an install of it would: a later file wins
// over an earlier archive's entry of the same name, whichever of them was
// repaired. An archive unpacked again leaves what a later file provides, so an
// entry the player changed stays as it is unless its own archive is unpacked.
TEST_F(BuildUpdateTest, RepairKeepsTheInstallsOrderOfArchivesAndFiles) {
  std::vector<FileSpec> files = main_files();
  // The manifest order is z-first (options "1", x "zip"), then the plain game/x.txt, then z-second
  // (options "2"). An install therefore ends with "2" in options.txt and "artifact" in x.txt.
  files.push_back({"z-first.zip", zip_bytes(temp.path(), {{.name = "game/options.txt", .data = "1"},
                                                          {.name = "game/x.txt", .data = "zip"}})});
  files.push_back({"game/x.txt", "artifact"});
  files.push_back(
      {"z-second.zip", zip_bytes(temp.path(), {{.name = "game/options.txt", .data = "2"}})});
  server.publish(Build::Main, "1", files);
  ASSERT_OK(install_update(app, call));
  const fs::path root = version_root(Build::Main, "1");

  // z-first is unpacked without its two entries, as later files provide both, and the runtime
  // archive has no options.txt, so the player's "fov: 90" stays in the first two cases. Nothing
  // after z-second provides that file, so its repair writes "2". The missing profile makes no
  // artifact fail, hence the empty request list, but z-second is unpacked along with the rest and
  // writes "2" again.
  const struct {
    const char* what;
    std::function<void()> damage;
    std::vector<std::string> fetched;
    const char* options;  // game/options.txt after the repair
  } cases[] = {
      {"the earlier archive damaged",
       [&] { fs::resize_file(root / "z-first.zip", 10); },
       {"/files/1/z-first.zip"},
       "fov: 90"},
      {"the runtime archive damaged",
       [&] { fs::resize_file(root / "runtime.zip", 10); },
       {"/files/1/runtime.zip"},
       "fov: 90"},
      {"the later archive damaged",
       [&] { fs::resize_file(root / "z-second.zip", 10); },
       {"/files/1/z-second.zip"},
       "2"},
      {"the profile missing, so every archive is unpacked again",
       [&] { fs::remove(root / "launch-profile.json"); },
       {},
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written again for each case, as they share one installed version and the repair of z-second
    // leaves "2" behind.
    write_file(root / "game" / "options.txt", "fov: 90");
    c.damage();
    server.clear_requests();
    ASSERT_OK(install_update(app, call));
    EXPECT_EQ(server.artifact_requests(), c.fetched);
    EXPECT_EQ(read_file(root / "game" / "options.txt"), c.options);
    EXPECT_EQ(read_file(root / "game" / "x.txt"), "artifact");
    EXPECT_EQ(read_file(root / "launch-profile.json"), "{}");
    EXPECT_EQ(read_file(root / "java" / "bin" / "java"), "#!/bin/sh\n");
    server.clear_requests();
    // Had unpacking z-first put "zip" into game/x.txt, that artifact would now fail its hash and
    // this second install would fetch it.
    ASSERT_OK(install_update(app, call));
    EXPECT_TRUE(server.artifact_requests().empty()) << "the repaired version was not complete";
  }
}

// An archive takes its place only once all its entries are written, so a
// repair cut off while unpacking is taken up by the next install, from the
// part file it left, without a download; the repair that failed took nothing
// intact away.
TEST_F(BuildUpdateTest, RepairCutOffWhileUnpackingIsTakenUpByTheNextInstall) {
  server.publish(Build::Main, "1", main_files());
  ASSERT_OK(install_update(app, call));
  const fs::path root = version_root(Build::Main, "1");
  fs::resize_file(root / "runtime.zip", 10);
  fs::remove(root / "java" / "bin" / "java");
  // A folder with something in it stands where the archive's file must go. The download succeeds,
  // but the file cannot be created, so the repair fails while unpacking.
  fs::create_directories(root / "java" / "bin" / "java" / "in-the-way");
  EXPECT_FALSE(install_update(app, call).has_value());
  // The intact files after the archive are still where the game finds them.
  EXPECT_EQ(read_file(root / "libs" / "a.jar"), "library jar");
  EXPECT_TRUE(fs::exists(root / "libs" / "a.zip"));

  fs::remove_all(root / "java" / "bin" / "java");
  server.clear_requests();
  ASSERT_OK(install_update(app, call));
  // The archive was fetched by the failed repair, before the log was cleared. An empty list now
  // means that those bytes were used again.
  EXPECT_TRUE(server.artifact_requests().empty());
  EXPECT_EQ(read_file(root / "java" / "bin" / "java"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(root / "libs" / "a.jar"), "library jar");
}

// What a failed or killed install finished is kept: the next install fetches
// only what is still missing.
TEST_F(BuildUpdateTest, NextInstallKeepsWhatAFailedInstallFinished) {
  std::vector<FileSpec> files = main_files();
  files.push_back({"game/last.jar", "last"});
  server.publish(Build::Main, "1", files);
  // The last of five artifacts answers 404. The four before it must be finished and kept for the
  // request list below to hold.
  server.remove_file("1", "game/last.jar");
  EXPECT_FALSE(install_update(app, call).has_value());
  EXPECT_FALSE(fs::exists(staging(Build::Main, "1")));

  // The same bytes as before under a manifest that has not changed, so the size and hash agree
  // again.
  server.change_file("1", "game/last.jar", "last");
  server.clear_requests();
  ASSERT_OK(install_update(app, call));
  EXPECT_EQ(server.artifact_requests(), std::vector<std::string>{"/files/1/game/last.jar"});
  EXPECT_EQ(read_file(version_root(Build::Main, "1") / "runtime.zip"), files[1].bytes);
}

TEST_F(BuildUpdateTest, NextInstallKeepsWhatAKilledInstallFinished) {
  const std::vector<FileSpec> files = main_files();
  server.publish(Build::Main, "1", files);
  // The kill came while libs/a.zip was still on its way; one file is wrong.
  const fs::path left = staging(Build::Main, "1");
  // Builds by hand what a kill would leave: two right artifacts, one wrong one, libs/a.zip
  // missing, and an unpacked file that is not an artifact. The unpacked text must not reach the
  // installed version as if it were finished work.
  write_file(left / "game" / "client.jar", files[0].bytes);
  write_file(left / "runtime.zip", files[1].bytes);
  // Eleven question marks, as long as "library jar", so looking at sizes alone would keep the
  // wrong file.
  write_file(left / "libs" / "a.jar", std::string(files[2].bytes.size(), '?'));
  write_file(left / "java" / "bin" / "java", "entry of an archive");

  ASSERT_OK(install_update(app, call));
  // Fetched at once, so in either order.
  std::vector<std::string> requests = server.artifact_requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"/files/1/libs/a.jar", "/files/1/libs/a.zip"}));
  EXPECT_EQ(read_file(version_root(Build::Main, "1") / "libs" / "a.jar"), "library jar");
  EXPECT_FALSE(fs::exists(data_root / "staging" / ".parts"));
}

TEST_F(BuildUpdateTest, RepairIsRefusedWhileThatBuildsGameRuns) {
  server.publish(Build::Main, "1", main_files());
  ASSERT_OK(install_update(app, call));
  const fs::path jar = version_root(Build::Main, "1") / "libs" / "a.jar";
  write_file(jar, "changed");
  server.clear_requests();

  // A claim without a process id is enough: a game that is still starting must stop the repair as
  // much as one that runs.
  ASSERT_TRUE(claim_game_slot(main_game_build()));
  EXPECT_ERROR_TEXT(install_update(app, call), "Закройте игру перед восстановлением сборки");
  release_game_slot(main_game_build());
  // A game that an earlier run of the launcher started, and that still runs
  // (this process stands in for it).
  record_started_game(data_root, getpid());
  // The recorded id has to be that of a live process with a matching start stamp. With a made-up
  // id recorded_game would find no such process, remove the record and let the repair go on.
  EXPECT_ERROR_TEXT(install_update(app, call), "Закройте игру перед восстановлением сборки");
  forget_started_game(data_root);
  EXPECT_EQ(read_file(jar), "changed");
  // With the jar still changed and no request made, the refusal is shown to come before the repair
  // fetches or writes an artifact.
  EXPECT_TRUE(server.artifact_requests().empty());

  // The other build's game does not stop it, and neither does a game that ended.
  ASSERT_TRUE(claim_game_slot(skyrend_game_build()));
  // record_started_game writes into this folder and ignores errors, so without the folder the
  // record would be missing unnoticed and the case would show nothing.
  fs::create_directories(build_root_of(data_root, skyrend_game_build()));
  record_started_game(build_root_of(data_root, skyrend_game_build()), getpid());
  EXPECT_OK(install_update(app, call));
  // Slots belong to the process and not to the fixture, so one left claimed would reach later
  // tests of the same run.
  release_game_slot(skyrend_game_build());
  forget_started_game(build_root_of(data_root, skyrend_game_build()));
  EXPECT_EQ(read_file(jar), "library jar");
}

// A new version takes unchanged files from the installed ones: at the same
// path in the active version, or from anywhere in an installed version. The
// copies are files of their own, never hard links.
TEST_F(BuildUpdateTest, NewVersionReusesLocalFilesAtTheSameAndAtAMovedPath) {
  const std::vector<FileSpec> one = main_files();
  server.publish(Build::Main, "1", one);
  ASSERT_OK(install_update(app, call));
  // The list of the installed version keeps each checked file's stamp, so a
  // later clone of an unchanged file need not be hashed again; a file an
  // archive wrote is hashed at the commit, so it has none.
  EXPECT_EQ(listed_stamp(build_root(Build::Main), "1", "libs/a.jar"),
            stamp_json(version_root(Build::Main, "1") / "libs" / "a.jar"));

  // Copied from the first list and not made anew, so the two archives have exactly the bytes that
  // version 1 holds and can be taken from there.
  std::vector<FileSpec> two = one;
  two[0].bytes = "client jar two";   // changed
  two[2].path = "libs/moved/a.jar";  // moved
  server.publish(Build::Main, "2", two);
  server.clear_requests();
  // The platform still holds the events of the first install. The count makes sure that back()
  // below is an event of the second.
  const std::size_t events_before = platform.events().size();

  ASSERT_OK(install_update(app, call));
  EXPECT_EQ(server.artifact_requests(), std::vector<std::string>{"/files/2/game/client.jar"});
  const auto events = platform.events();
  ASSERT_GT(events.size(), events_before);
  // The 14 bytes of "client jar two" are all there is to fetch. The two archives and the moved jar
  // come from version 1 and are not part of the total.
  EXPECT_EQ(events.back().payload.at("build_total"), two[0].bytes.size());  // reused excluded
  EXPECT_EQ(events.back().payload.at("build_downloaded"), two[0].bytes.size());

  const fs::path one_root = version_root(Build::Main, "1");
  const fs::path two_root = version_root(Build::Main, "2");
  for (const auto& [old_path, new_path] : std::vector<std::pair<std::string, std::string>>{
           {"runtime.zip", "runtime.zip"}, {"libs/a.jar", "libs/moved/a.jar"}}) {
    SCOPED_TRACE(new_path);
    EXPECT_EQ(read_file(two_root / new_path), read_file(one_root / old_path));
    // Equal bytes in two different files, with a link count of one: a write to the new version
    // cannot reach the old one through a shared inode.
    EXPECT_FALSE(fs::equivalent(two_root / new_path, one_root / old_path));
    EXPECT_EQ(fs::hard_link_count(two_root / new_path), 1U);
  }
  // Stands for a game that changes one of its files. The old version must keep its own text, or
  // going back to it would find a damaged artifact.
  write_file(two_root / "libs" / "moved" / "a.jar", "written by the game");
  EXPECT_EQ(read_file(one_root / "libs" / "a.jar"), "library jar");
}

// A download cut off by a kill leaves its part file. The next install asks
// for the rest with Range; a server that ignores Range, or answers another
// range, sends the whole file again. The final SHA-256 decides either way.
struct ResumeCase {
  std::string name;
  // Gets the request and the whole file, and decides by its answer whether the part file can be
  // continued.
  std::function<void(const httplib::Request&, httplib::Response&, const std::string&)> serve;
  std::string kept_prefix;  // what the cut-off download left
  // What big.bin adds to build_total: with 100000 of 300000 bytes kept, 200000 when the server
  // sends the rest, and 300000 when it sends the whole file again.
  std::uint64_t expected_build_total;
};

class ResumeTest : public BuildUpdateTest, public ::testing::WithParamInterface<ResumeCase> {};

// One letter repeated, so that a shorter run of the same letter is a right beginning of the file.
const std::string k_big_file(300000, 'q');

TEST_P(ResumeTest, ContinuesOrRestartsThePartFile) {
  LoopbackServer files;
  files.http().Get("/big.bin", [](const httplib::Request& req, httplib::Response& res) {
    GetParam().serve(req, res, k_big_file);
  });
  files.start();
  const std::string big_sha = sha256_hex(k_big_file);
  std::vector<FileSpec> with_big = main_files();
  with_big.push_back({"game/big.bin", k_big_file, files.url("/big.bin")});
  server.publish(Build::Main, "1", with_big);

  // Part files are named by the SHA-256 of the finished content and not by its path, so the test
  // can put one in place before the install has run.
  const fs::path part = data_root / "staging" / ".parts" / (big_sha + ".download");
  write_file(part, GetParam().kept_prefix);
  // This name is no hash from the manifest, so no artifact can take the file up, and the install
  // has to clear it away.
  const std::string leftover = (data_root / "staging" / ".parts" / "other.download").string();
  write_file(leftover, "from another manifest");

  ASSERT_OK(install_update(app, call));
  EXPECT_EQ(read_file(version_root(Build::Main, "1") / "game" / "big.bin"), k_big_file);
  EXPECT_FALSE(fs::exists(leftover));
  const auto requests = files.requests();
  ASSERT_FALSE(requests.empty());
  // Offsets count from zero, so 100000 kept bytes lead to "bytes=100000-", the first byte still
  // missing. The first request is looked at because a server that answers badly may be asked
  // again.
  EXPECT_EQ(requests.front().header("Range"),
            "bytes=" + std::to_string(GetParam().kept_prefix.size()) + "-");
  std::uint64_t total = 0;
  for (const auto& event : platform.events()) {
    // Takes the largest value, so the test holds whether a restart is counted from the first event
    // or added later.
    total = std::max<std::uint64_t>(total, event.payload.at("build_total").get<std::uint64_t>());
  }
  std::uint64_t others = 0;
  for (const FileSpec& file : main_files()) {
    others += file.bytes.size();
  }
  EXPECT_EQ(total, others + GetParam().expected_build_total);
}

void serve_honouring_range(const httplib::Request&, httplib::Response& res,
                           const std::string& bytes) {
  res.set_content(bytes, "application/octet-stream");  // the server applies the Range itself
}

// A chunked answer, which the server never cuts to a range.
void serve_ignoring_range(const httplib::Request&, httplib::Response& res,
                          const std::string& bytes) {
  // The provider runs after this handler has returned and reads the bytes by reference. The test
  // passes k_big_file, a global, so they are still there; a local string would be gone.
  res.set_chunked_content_provider("application/octet-stream",
                                   [&bytes](std::size_t, httplib::DataSink& sink) {
                                     sink.write(bytes.data(), bytes.size());
                                     sink.done();
                                     return true;
                                   });
}

void serve_another_range(const httplib::Request& req, httplib::Response& res,
                         const std::string& bytes) {
  // Asked for the bytes from 100000 on, it answers 206 with bytes 0 to 9. Appending those would
  // spoil the part file, so the client must compare Content-Range with what it asked for and start
  // over; a request without Range then gets the whole file.
  if (req.has_header("Range")) {
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-9/" + std::to_string(bytes.size()));
    res.set_content(bytes.substr(0, 10), "application/octet-stream");
    return;
  }
  res.status = 200;
  res.set_content(bytes, "application/octet-stream");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ResumeTest,
    ::testing::Values(
        ResumeCase{"HonoursRange", serve_honouring_range, std::string(100000, 'q'), 200000},
        ResumeCase{"IgnoresRange", serve_ignoring_range, std::string(100000, 'q'), 300000},
        ResumeCase{"AnswersAnotherRange", serve_another_range, std::string(100000, 'q'), 300000}),
    [](const ::testing::TestParamInfo<ResumeCase>& param_info) { return param_info.param.name; });

TEST_F(BuildUpdateTest, ContinuedBytesThatAreWrongFailTheDigestAndAreNotContinuedAgain) {
  LoopbackServer files;
  files.http().Get("/big.bin", [](const httplib::Request& req, httplib::Response& res) {
    serve_honouring_range(req, res, k_big_file);
  });
  files.start();
  std::vector<FileSpec> with_big = main_files();
  with_big.push_back({"game/big.bin", k_big_file, files.url("/big.bin")});
  server.publish(Build::Main, "1", with_big);
  const fs::path part = data_root / "staging" / ".parts" / (sha256_hex(k_big_file) + ".download");
  // A wrong beginning under the right name. The server sends the other 299000 bytes, so the length
  // comes to 300000 as expected and the final hash is what finds the fault.
  write_file(part, std::string(1000, 'x'));

  EXPECT_ERROR_TEXT(install_update(app, call),
                    "Обновление не установлено: artifact integrity mismatch: game/big.bin");
  // The part file must be gone, or the next install would continue the same wrong beginning and
  // fail again.
  EXPECT_FALSE(fs::exists(part));
  ASSERT_OK(install_update(app, call));
  // A missing header reads as empty text, so the last request asked for the whole file.
  EXPECT_EQ(files.requests().back().header("Range"), "");
}

// Under parallel downloads the error is that of the first failing artifact
// in manifest order, even when a later one failed first.
TEST_F(BuildUpdateTest, FirstFailureInManifestOrderWinsUnderParallelDownloads) {
  LoopbackServer files;
  std::mutex mutex;
  std::condition_variable answered;
  bool second_answered = false;
  // Holds the 404 for first.bin back until second.bin has got its wrong bytes, so the later
  // artifact is answered first. This needs both downloads to be under way at once.
  files.http().Get("/first.bin", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    // Not a timing: waits for the other answer, with a bound only so that a
    // fault cannot hang the suite.
    answered.wait_for(lock, std::chrono::seconds(60), [&] { return second_answered; });
    res.status = 404;
  });
  files.http().Get("/second.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("not what the manifest says", "application/octet-stream");
    // The flag is set under the lock and is the waiter's condition, so an answer that comes before
    // the wait begins is not lost.
    std::lock_guard lock(mutex);
    second_answered = true;
    answered.notify_all();
  });
  files.start();
  std::vector<FileSpec> build = main_files();
  // Both go to the front of the manifest with first.bin ahead, so its 404 is the error to report
  // and not the integrity mismatch of second.bin.
  build.insert(build.begin(), {{"first.bin", "first", files.url("/first.bin")},
                               {"second.bin", "second", files.url("/second.bin")}});
  server.publish(Build::Main, "1", build);

  EXPECT_ERROR_TEXT(install_update(app, call),
                    "Обновление не установлено: The requested URL returned error: 404");
  EXPECT_FALSE(fs::exists(staging(Build::Main, "1")));
  EXPECT_FALSE(active_json(Build::Main).has_value());
}

class SkyrendStatusTest : public BuildUpdateTest {
 protected:
  // An installed, active Skyrend version without going through the network.
  fs::path install_by_hand(const std::string& version) {
    const fs::path root = version_root(Build::Skyrend, version);
    // Makes an empty mods folder and, below, the record, but no launch profile. Such a version is
    // not ready until a test adds the profile and at least one mod.
    fs::create_directories(root / "game" / "mods");
    write_file(build_root(Build::Skyrend) / "active.json",
               R"({"current": ")" + version + R"(", "previous": null, "confirmed": true})");
    return root;
  }
};

TEST_F(SkyrendStatusTest, NothingInstalled) {
  auto status = skyrend_status(app, call);
  ASSERT_OK(status);
  OrderedJson expected = OrderedJson::object();
  expected["ready"] = false;
  expected["current_version"] = nullptr;
  // With no version active, the path reported is the build's own root, although that folder does
  // not exist yet.
  expected["source_path"] = (data_root / "skyrend").string();
  expected["mod_count"] = 0;
  EXPECT_EQ(status->dump(), expected.dump());  // keys in the record's order
}

TEST_F(SkyrendStatusTest, CountsOnlyJarEntries) {
  const fs::path root = install_by_hand("11.0.3");
  write_file(root / "launch-profile.json", "{}");
  for (int i = 0; i < 267; ++i) {
    write_file(root / "game" / "mods" / ("mod-" + std::to_string(i) + ".jar"), "");
  }
  // None of these five counts: two end in ".disabled", one has its extension in capitals, "jar"
  // has no dot, and for ".jar" std::filesystem reports no extension, as the dot starts the name.
  for (const char* name : {"old.jar.disabled", "other.disabled", "UPPER.JAR", "jar", ".jar"}) {
    write_file(root / "game" / "mods" / name, "");
  }
  auto status = skyrend_status(app, call);
  ASSERT_OK(status);
  EXPECT_EQ(status->at("mod_count"), 267);
  EXPECT_EQ(status->at("ready"), true);
  EXPECT_EQ(status->at("current_version"), "11.0.3");

  fs::create_directory(root / "game" / "mods" / "folder.jar");  // any entry counts, file or not
  EXPECT_EQ(skyrend_status(app, call)->at("mod_count"), 268);
}

TEST_F(SkyrendStatusTest, NotReadyWithoutModsOrProfileOrVersionRoot) {
  // The three states are built one from another: a profile without mods, then a mod without a
  // profile, then no version folder at all.
  const fs::path root = install_by_hand("11.0.3");
  write_file(root / "launch-profile.json", "{}");
  auto empty_mods = skyrend_status(app, call);
  ASSERT_OK(empty_mods);
  EXPECT_EQ(empty_mods->at("ready"), false);
  EXPECT_EQ(empty_mods->at("mod_count"), 0);

  write_file(root / "game" / "mods" / "one.jar", "");
  fs::remove(root / "launch-profile.json");
  auto no_profile = skyrend_status(app, call);
  ASSERT_OK(no_profile);
  EXPECT_EQ(no_profile->at("ready"), false);
  // The count does not depend on being ready: the missing profile makes "ready" false but does not
  // hide the one mod.
  EXPECT_EQ(no_profile->at("mod_count"), 1);

  // The record lies in the build root, outside the folder removed here, so it still names 11.0.3
  // as current.
  fs::remove_all(root);
  auto gone = skyrend_status(app, call);
  ASSERT_OK(gone);
  EXPECT_EQ(gone->at("ready"), false);
  EXPECT_EQ(gone->at("mod_count"), 0);
  EXPECT_EQ(gone->at("current_version"), "11.0.3");  // reported even without its root
}

}  // namespace
}  // namespace quilmora::testing
