#include "app/builds/build_update_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/os/platform.hpp"
#include "core/crypto.hpp"
#include "demo/server/loopback_server.hpp"
#include "tests/support/ed25519_signer.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_runner.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;
using testing::FakePlatform;
using testing::LoopbackServer;
using testing::OpensslSigner;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_zip_with_python;
using testing::ZipEntrySpec;

enum class Build { Main, Skyrend };

struct FileSpec {
  std::string path;
  std::string bytes;
};

// A channel on a loopback server: a signed manifest and the artifact bytes,
// which a test may change after the manifest was published.
class BuildServer {
 public:
  BuildServer() {
    m_server.http().Get(R"(/files/(.+))",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(m_mutex);
                          const auto found = m_files.find(req.matches[1]);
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
    m_files.clear();
    for (const FileSpec& file : files) {
      const std::string served = version + "/" + file.path;
      m_files[served] = file.bytes;
      artifacts.push_back({{"path", file.path},
                           {"url", m_server.url("/files/" + served)},
                           {"size", file.bytes.size()},
                           {"sha256", sha256_hex(file.bytes)},
                           {"side", "client"}});
    }
    const bool main = build == Build::Main;
    const Json manifest = {{"schema", 1},
                           {"channel", "stable"},
                           {"version", version},
                           {"minecraft", main ? "26.2" : "1.20.1"},
                           {"neoforge", main ? "26.2.0.32-beta" : "forge-47.4.20"},
                           {"java", main ? 25 : 17},
                           {"published_at", "2026-12-01T00:00:00Z"},
                           {"artifacts", artifacts}};
    m_manifest = manifest.dump(2);
    m_signature = m_signer.sign_b64(m_manifest) + "\n";
  }

  // Serves other bytes for one artifact than the manifest describes.
  void change_file(const std::string& version, const std::string& path, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_files[version + "/" + path] = std::move(bytes);
  }
  void remove_file(const std::string& version, const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_files.erase(version + "/" + path);
  }
  void break_signature() {
    std::lock_guard lock(m_mutex);
    m_manifest += " ";
  }

  std::vector<std::string> artifact_requests() const {
    std::vector<std::string> out;
    for (const auto& request : m_server.requests()) {
      if (request.path.rfind("/files/", 0) == 0) {
        out.push_back(request.path);
      }
    }
    return out;
  }
  std::set<std::string> artifact_connections() const {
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
  const fs::path archive = scratch / "fixture.zip";
  write_zip_with_python(archive, entries);
  std::string bytes = read_file(archive);
  fs::remove(archive);
  return bytes;
}

class BuildUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(resources);
    write_file(resources / "update-channel.wave11.json", server.channel_json());
    write_file(resources / "update-channel.skyrend.json", server.channel_json());
  }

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
  EXPECT_EQ(result->dump(), R"({"version":"2026.12.1","artifacts":4,"activated":true})");

  const fs::path root = version_root(Build::Main, "2026.12.1");
  EXPECT_EQ(read_file(root / "game" / "client.jar"), "client jar ");
  EXPECT_EQ(read_file(root / "libs" / "a.jar"), "library jar");
  EXPECT_EQ(read_file(root / "libs" / "native" / "a.so"), "native");
  EXPECT_TRUE(fs::is_regular_file(root / "runtime.zip"));
  EXPECT_TRUE(fs::is_regular_file(root / "launch-profile.json"));
  EXPECT_FALSE(fs::exists(root / "libs" / "a.download"));
  EXPECT_EQ(fs::status(root / "java" / "bin" / "java").permissions(), fs::perms(0755));
  EXPECT_EQ(active_json(Build::Main),
            "{\n  \"current\": \"2026.12.1\",\n  \"previous\": null,\n  \"confirmed\": false\n}\n");
  EXPECT_FALSE(fs::exists(staging(Build::Main, "2026.12.1")));

  // Every artifact in order, over one connection.
  EXPECT_EQ(server.artifact_requests().size(), 4U);
  EXPECT_EQ(server.artifact_connections().size(), 1U);

  // One series per artifact, each event with the file's own size.
  for (const auto& event : platform.events()) {
    EXPECT_EQ(event.name, "download-progress");
    EXPECT_EQ(event.payload.at("channel"), "main");
    EXPECT_EQ(event.payload.at("downloaded"), event.payload.at("total"));
  }
  EXPECT_EQ(platform.events().size(), 8U);  // two events for each small file

  auto status = check_update(app, call);
  ASSERT_OK(status);
  EXPECT_EQ(
      status->dump(),
      R"({"current_version":"2026.12.1","latest_version":"2026.12.1","update_available":false})");
}

TEST_F(BuildUpdateTest, LaterArchiveWinsOverEarlierOne) {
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

TEST_F(BuildUpdateTest, ReinstallingTheActiveMainVersionFailsAtCommitAndKeepsStaging) {
  server.publish(Build::Main, "1", main_files());
  ASSERT_OK(install_update(app, call));
  const auto before = active_json(Build::Main);
  server.clear_requests();

  EXPECT_ERROR_TEXT(install_update(app, call), "invalid manifest: version is already installed");
  EXPECT_EQ(server.artifact_requests().size(), 4U);
  EXPECT_TRUE(fs::is_directory(staging(Build::Main, "1")));
  EXPECT_EQ(active_json(Build::Main), before);

  // The next install of that version clears the leftover staging folder first.
  fs::create_directories(staging(Build::Main, "1") / "stale");
  EXPECT_ERROR_TEXT(install_update(app, call), "invalid manifest: version is already installed");
  EXPECT_FALSE(fs::exists(staging(Build::Main, "1") / "stale"));

  server.publish(Build::Main, "2", main_files("two"));
  ASSERT_OK(install_update(app, call));
  EXPECT_NE(active_json(Build::Main)->find("\"previous\": \"1\""), std::string::npos);
}

// Failures of the artifact and profile steps: each removes the staging folder
// and leaves the installed version exactly as it was.
struct StepFailure {
  std::string name;
  Build build;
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
  ASSERT_TRUE(before.has_value());

  failure.arrange(*this, server);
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
                      builds.change_file("2", "game/client.jar", "client jar tw0");
                    },
                    "Обновление не установлено: artifact integrity mismatch: game/client.jar"},
        StepFailure{"SizeMismatch", Build::Main,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(Build::Main, "2", fixture.main_files("two"));
                      builds.change_file("2", "libs/a.jar", "");
                    },
                    "Обновление не установлено: artifact integrity mismatch: libs/a.jar"},
        StepFailure{"MissingArtifact", Build::Main,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(Build::Main, "2", fixture.main_files("two"));
                      builds.remove_file("2", "libs/a.zip");
                    },
                    "Обновление не установлено: The requested URL returned error: 404"},
        StepFailure{"NoLaunchProfile", Build::Main,
                    [](BuildUpdateTest&, BuildServer& builds) {
                      builds.publish(Build::Main, "2", {{"game/client.jar", "jar"}});
                    },
                    "Обновление не установлено: runtime-архив не содержит launch-profile.json"},
        StepFailure{"UnsafeArchiveEntry", Build::Main,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(
                          Build::Main, "2",
                          {{"evil.zip", zip_bytes(fixture.temp.path(),
                                                  {{.name = "../../evil", .data = "x"}})}});
                    },
                    "Обновление не установлено: Небезопасный путь в runtime-архиве: ../../evil"},
        StepFailure{"NoPlatformProfile", Build::Skyrend,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(Build::Skyrend, "2", fixture.skyrend_files(false));
                    },
                    "Skyrend не установлена: В архиве нет профиля для этой платформы"},
        StepFailure{"SkyrendDigestMismatch", Build::Skyrend,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(Build::Skyrend, "2", fixture.skyrend_files());
                      builds.change_file("2", "game/config.toml", "x = 2");
                    },
                    "Skyrend не установлена: artifact integrity mismatch: game/config.toml"},
        StepFailure{"BadSignature", Build::Main,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(Build::Main, "2", fixture.main_files("two"));
                      builds.break_signature();
                    },
                    "manifest signature is invalid"},
        StepFailure{"WrongIdentity", Build::Skyrend,
                    [](BuildUpdateTest& fixture, BuildServer& builds) {
                      builds.publish(Build::Main, "2", fixture.main_files("two"));
                    },
                    "invalid manifest: target/channel identity mismatch"}),
    [](const ::testing::TestParamInfo<StepFailure>& param_info) { return param_info.param.name; });

TEST_F(BuildUpdateTest, FailedArtifactStopsBeforeTheRemainingOnes) {
  server.publish(Build::Main, "1", main_files());
  server.change_file("1", "game/client.jar", "other");
  EXPECT_FALSE(install_update(app, call).has_value());
  EXPECT_EQ(server.artifact_requests().size(), 1U);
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
  EXPECT_EQ(
      active_json(Build::Skyrend),
      "{\n  \"current\": \"11.0.2\",\n  \"previous\": \"11.0.3\",\n  \"confirmed\": true\n}\n");
}

TEST_F(BuildUpdateTest, ChangedSkyrendFileForcesADownloadThatFailsAtCommit) {
  server.publish(Build::Skyrend, "11.0.3", skyrend_files());
  ASSERT_OK(install_skyrend_update(app, call));
  write_file(version_root(Build::Skyrend, "11.0.3") / "game" / "config.toml", "x = 9");
  const auto before = active_json(Build::Skyrend);
  server.clear_requests();

  EXPECT_ERROR_TEXT(install_skyrend_update(app, call),
                    "invalid manifest: version is already installed");
  EXPECT_EQ(server.artifact_requests().size(), 2U);
  EXPECT_TRUE(fs::is_directory(staging(Build::Skyrend, "11.0.3")));
  EXPECT_EQ(active_json(Build::Skyrend), before);
}

TEST_F(BuildUpdateTest, ChecksRefuseTheOtherBuildsManifest) {
  server.publish(Build::Main, "1", main_files());
  EXPECT_ERROR_TEXT(check_skyrend_update(app, call),
                    "invalid manifest: target/channel identity mismatch");
  server.publish(Build::Skyrend, "1", skyrend_files());
  EXPECT_ERROR_TEXT(check_update(app, call), "invalid manifest: target/channel identity mismatch");
}

TEST_F(BuildUpdateTest, BuildRootOverrideChannelIsPreferredPerBuild) {
  server.publish(Build::Main, "1", main_files());
  write_file(data_root / "skyrend" / "update-channel.json", "{\"manifest_url\": 1}");
  const auto skyrend = check_skyrend_update(app, call);
  ASSERT_FALSE(skyrend.has_value());
  EXPECT_EQ(skyrend.error().rfind("Конфигурация канала повреждена: ", 0), 0U) << skyrend.error();
  EXPECT_OK(check_update(app, call));  // the main build still reads its shipped file
}

TEST_F(BuildUpdateTest, DataRootFailureIsTheCommandsError) {
  platform.fail_data_root("could not determine the data directory");
  for (const auto& command : {check_update, install_update, check_skyrend_update,
                              install_skyrend_update, skyrend_status}) {
    EXPECT_ERROR_TEXT(command(app, call), "could not determine the data directory");
  }
}

class SkyrendStatusTest : public BuildUpdateTest {
 protected:
  // An installed, active Skyrend version without going through the network.
  fs::path install_by_hand(const std::string& version) {
    const fs::path root = version_root(Build::Skyrend, version);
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
  EXPECT_EQ(no_profile->at("mod_count"), 1);

  fs::remove_all(root);
  auto gone = skyrend_status(app, call);
  ASSERT_OK(gone);
  EXPECT_EQ(gone->at("ready"), false);
  EXPECT_EQ(gone->at("mod_count"), 0);
  EXPECT_EQ(gone->at("current_version"), "11.0.3");  // reported even without its root
}

}  // namespace
}  // namespace quilmora
