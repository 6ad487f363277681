// quilmora-publish as a community uses it: the real executable makes keys,
// versions, channels and releases; the launcher's own commands, served by the
// real devserver, install what it made; the real minisign checks its
// releases.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/os/os_services.hpp"
#include "app/os/platform.hpp"
#include "app/os/posix/process.hpp"
#include "core/crypto.hpp"
#include "core/manifest.hpp"
#include "core/strict_json.hpp"
#include "core/unique_fd.hpp"
#include "demo/server/loopback_server.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/devserver_process.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_runner.hpp"
#include "tools/publish/publish.hpp"

namespace quilmora::publish {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;
using testing::run_tool_ok;
using testing::TempDir;
using testing::ToolRun;
using testing::write_file;

// Runs the real executable and hands back its exit code and output unjudged, so tests of refusals
// can inspect both; run_tool_ok is used where a failure would only spoil the setup.
ToolRun publish_tool(std::vector<std::string> args) {
  args.insert(args.begin(), testing::publish_program());
  return run_tool(args);
}

// Keeps the set-id and sticky bits along with the permissions and drops the file type, so a
// comparison with 0600 also proves that no special bit is set. Links are followed. If stat fails,
// the test is marked failed and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A static web server over one folder, as a community would serve it.
class StaticSite {
 public:
  explicit StaticSite(const fs::path& root) {
    fs::create_directories(root);  // a mount point must exist when it is set
    m_server.http().set_mount_point("/site", root.string());
    m_server.start();
  }
  // The value tests pass as the base URL. The mount maps it onto the root folder, so url() +
  // "/wave11/manifest.json" is answered from root/wave11/manifest.json.
  std::string url() const { return m_server.url("/site"); }
  testing::LoopbackServer& server() { return m_server; }

 private:
  testing::LoopbackServer m_server;
};

constexpr const char* k_host_token = "publish-test-token";

// The answer of `command` on `host`: status and body, {0, "no answer"}
// without one. An install may take a while in a sanitizer build.
std::pair<int, std::string> invoke(const testing::DevserverProcess& host,
                                   const std::string& command, const std::string& args = "{}") {
  // Status 0 is no HTTP status, so a test that asserts 200 fails with the text "no answer" instead
  // of reading a missing response.
  auto answer = host.invoke(command, args, std::chrono::seconds(300));
  if (!answer) {
    return {0, "no answer"};
  }
  return {answer->status, answer->body};
}

// A profile the tool and the launcher accept, on which the refusal cases build their broken
// variants. The ${...} parts are literal text here, not expanded by C++. Only the pack version
// differs between callers.
Json launch_profile(const std::string& pack_version) {
  return Json{{"java", "${version_root}/runtime/bin/java"},
              {"working_directory", "${version_root}/game"},
              {"main_class", "DemoGame"},
              {"classpath", Json::array({"${version_root}/game/demo.jar"})},
              {"jvm_args", Json::array()},
              {"game_args", Json::array({"--username", "${auth_player_name}"})},
              {"pack_version", pack_version},
              {"installation_id", "test-install"},
              {"report_url", nullptr}};
}

// Gives each test its own temporary folder with a fresh key pair in "keys" and the published
// output in "site". The sources are made beside "keys", and one refusal case relies on this: from
// <source>/game, the link "../../keys/builds.key" reaches the real secret key.
class PublishTool : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return from the function and
  // cannot be used in a constructor. A keygen that fails here therefore marks the test failed, yet
  // its body still runs.
  PublishTool() {
    fs::create_directories(m_keys);
    EXPECT_EQ(publish_tool({"keygen", "--secret-key", secret_key(), "--public-key", public_key()})
                  .exit_code,
              0);
  }

  std::string secret_key() const { return (m_keys / "builds.key").string(); }
  std::string public_key() const { return (m_keys / "builds.pub").string(); }

  // The files of a main-build version: a profile, mods, and a runtime folder
  // with an executable.
  fs::path main_source(const std::string& name = "main") {
    // The name lets one test build many independent sources. The contents are chosen for what is
    // asserted later: the space in "second mod.jar" must become %20 in its URL, and the modes 0755
    // and 0640 are set explicitly so that the installed files can show whether permission bits
    // survive the zip.
    const fs::path source = m_dir / name;
    write_file(source / "launch-profile.json", launch_profile("26.2-demo").dump());
    write_file(source / "game" / "demo.jar", "jar bytes");
    write_file(source / "game" / "mods" / "first.jar", "first mod");
    write_file(source / "game" / "mods" / "second mod.jar", "second mod");
    write_file(source / "runtime" / "bin" / "java", "#!/bin/sh\necho java\n");
    fs::permissions(source / "runtime" / "bin" / "java", fs::perms(0755));
    write_file(source / "runtime" / "lib" / "modules", "modules");
    fs::permissions(source / "runtime" / "lib" / "modules", fs::perms(0640));
    return source;
  }

  fs::path skyrend_source() {
    const fs::path source = m_dir / "skyrend-src";
    write_file(source / std::string(os::platform_launch_profile_name()),
               launch_profile("skyrend-11.0").dump());
    // Published from here for the target too: each platform has its profile.
    write_file(source / "launch-profile.macos-arm64.json", launch_profile("skyrend-11.0").dump());
    write_file(source / "game" / "demo.jar", "jar bytes");
    for (int i = 0; i < 3; ++i) {
      write_file(source / "game" / "mods" / ("mod" + std::to_string(i) + ".jar"), "mod");
    }
    // A fourth file among the mods that must not be counted: the install test expects mod_count 3,
    // from mod0.jar to mod2.jar.
    write_file(source / "game" / "mods" / "old.jar.disabled", "off");
    write_file(source / "runtime" / "bin" / "java", "#!/bin/sh\n");
    fs::permissions(source / "runtime" / "bin" / "java", fs::perms(0755));
    return source;
  }

  std::vector<std::string> build_args(const std::string& build, const std::string& version,
                                      const fs::path& source, const std::string& base_url) {
    // "--zip runtime" makes the whole runtime folder one artifact, runtime.zip, while the other
    // files are published one by one. Callers append more options at the end; "--zip" and
    // "--platform" may be repeated, which the case with a second "--zip ../elsewhere" depends on
    // to reach the folder check instead of a usage error.
    return {"build",  "--build",      build,        "--version", version,
            "--from", source,         "--out",      m_out,       "--base-url",
            base_url, "--secret-key", secret_key(), "--zip",     "runtime"};
  }

  // A bundle's resources with both channels pointing at `base_url`.
  fs::path resources_for(const std::string& base_url, const std::string& name = "bundle") {
    const fs::path bundle = m_dir / name;
    fs::create_directories(bundle / "resources");
    write_file(bundle / "resources" / "service-config.json",
               R"({"auth_api":"http://127.0.0.1:1/authlib-injector","server_address":"x:1"})");
    // Both channels get this fixture's public key, the partner of the secret key that build_args
    // signs with. A host started on these resources can therefore verify what the tests publish,
    // and no other key pair would do.
    for (const char* build : {"main", "skyrend"}) {
      run_tool_ok({testing::publish_program(), "channel", "--build", build, "--base-url", base_url,
                   "--public-key", public_key(), "--bundle", bundle.string()});
    }
    return bundle;
  }

  // Must stay before the two paths below: members are initialised in declaration order, and both
  // are built from this one.
  TempDir m_dir;
  fs::path m_keys = m_dir / "keys";
  fs::path m_out = m_dir / "site";
};

TEST_F(PublishTool, KeygenWritesAPrivateSecretAndAChannelKeyAndNeverOverwrites) {
  // Readable and writable by the owner alone; any bit for the group or others would expose the
  // signing key.
  EXPECT_EQ(mode_of(secret_key()), 0600u);
  auto key = read_public_key(public_key());
  ASSERT_OK(key);
  auto seed = read_secret_key(secret_key());
  ASSERT_OK(seed);
  // Derives the public key from the stored seed again, which proves that the two files belong
  // together and not merely that each can be parsed.
  EXPECT_EQ(ed25519_public_key(*seed), *key);
  // The public key file is what a channel's public_key_b64 holds.
  auto channel = parse_update_channel(Json{
      {"manifest_url", "https://a.example/m"},
      {"signature_url", "https://a.example/s"},
      {"public_key_b64",
       read_file(public_key())}}.dump());
  ASSERT_OK(channel);

  const std::string before = read_file(secret_key());
  // Each pair joins one existing path with one new path, so the refusal has to work whichever half
  // is already there. The two checks after the loop show that the new half was not written either:
  // a lone "other.pub" or "other.key" would be left from a keygen that looked too late.
  for (const auto& [secret, pub] : {std::pair{secret_key(), (m_dir / "other.pub").string()},
                                    std::pair{(m_dir / "other.key").string(), public_key()}}) {
    const ToolRun again = publish_tool({"keygen", "--secret-key", secret, "--public-key", pub});
    EXPECT_EQ(again.exit_code, 1) << again.output;
    EXPECT_NE(again.output.find("already exists"), std::string::npos) << again.output;
  }
  EXPECT_EQ(read_file(secret_key()), before);
  EXPECT_FALSE(fs::exists(m_dir / "other.pub"));
  EXPECT_FALSE(fs::exists(m_dir / "other.key"));
}

TEST_F(PublishTool, CommandLineExplainsItselfAndRefusesUnknownInput) {
  const ToolRun help = publish_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("quilmora-publish build --build main|skyrend"), std::string::npos);
  // Each row breaks one rule of the command line. Names such as "x" and "k" are placeholders that
  // need not exist: the expected text concerns the options, so it has to come before anything
  // tries to read those files.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "no command given"},
      {{"sign"}, "unknown command: sign"},
      {{"keygen", "--secret-key", "a"}, "--public-key is required"},
      {{"keygen", "--secret-key", "a", "--secret-key", "b", "--public-key", "c"}, "given twice"},
      {{"build", "--build", "beta", "--version", "1", "--from", "x", "--out", "y", "--base-url",
        "https://a.example", "--secret-key", "k"},
       "--build must be main or skyrend"},
      {{"channel", "--build", "main", "--base-url", "https://a.example", "--public-key", "k"},
       "exactly one of --bundle and --out"},
      {{"build", "--colour", "blue"}, "unknown option: --colour"},
  };
  for (const auto& c : cases) {
    const ToolRun run = publish_tool(c.args);
    // Status 2 means that the command line was not understood. The later tests expect 1 for a
    // command that was understood but refused, so a script can tell the two apart.
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
}

TEST_F(PublishTool, PublishedBuildsInstallThroughTheLaunchersCommands) {
  // Started before anything is published, because its address is written into the manifests as the
  // base of the artifact URLs.
  StaticSite site(m_out);
  const fs::path main = main_source();
  // Links inside the folder are published as the files they point to, named
  // where they lie; from a zipped folder too, and by a relative or an
  // absolute target.
  write_file(main / "shared" / "servers.dat", "shared servers");
  // A relative target is resolved from the folder that holds the link, so "../shared" from
  // main/game is main/shared. The file is then published twice, as game/servers.dat and as
  // shared/servers.dat.
  fs::create_symlink("../shared/servers.dat", main / "game" / "servers.dat");
  fs::create_symlink(main / "shared" / "servers.dat", main / "runtime" / "lib" / "linked");
  const ToolRun published = publish_tool(build_args("main", "26.2-7", main, site.url()));
  ASSERT_EQ(published.exit_code, 0) << published.output;
  std::vector<std::string> skyrend_args =
      build_args("skyrend", "11.0.3", skyrend_source(), site.url());
  // One run publishes for two platforms, and each needs its own profile in the source, which
  // skyrend_source provides.
  for (const char* platform : {"macos-arm64", "linux-x86_64"}) {
    skyrend_args.insert(skyrend_args.end(), {"--platform", platform});
  }
  const ToolRun skyrend = publish_tool(skyrend_args);
  ASSERT_EQ(skyrend.exit_code, 0) << skyrend.output;

  // A stable order: the same files give the same manifest, sorted by path.
  const Json manifest = Json::parse(read_file(m_out / "wave11" / "manifest.json"));
  std::vector<std::string> paths;
  for (const Json& artifact : manifest["artifacts"]) {
    paths.push_back(artifact["path"]);
  }
  // Seven entries: the three files under runtime, among them the link "linked", are hidden in
  // runtime.zip, and shared/servers.dat appears beside the name that links to it. Comparing the
  // whole list also catches an extra, a missing or a misplaced artifact.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"game/demo.jar", "game/mods/first.jar",
                                      "game/mods/second mod.jar", "game/servers.dat",
                                      "launch-profile.json", "runtime.zip", "shared/servers.dat"}));
  // Index 2 is "game/mods/second mod.jar" in the list above. The slashes stay as separators while
  // the space becomes %20, and the version is part of the address, so files of two versions cannot
  // collide.
  EXPECT_EQ(manifest["artifacts"][2]["url"],
            site.url() + "/wave11/26.2-7/files/game/mods/second%20mod.jar");

  const fs::path bundle = resources_for(site.url());
  const fs::path xdg = m_dir / "xdg";
  // The host is given only the bundle's resources and a token; it finds the published builds
  // through the channel files that resources_for wrote there.
  testing::DevserverProcess host(
      testing::devserver_program(), xdg,
      {"--port", "0", "--token", k_host_token, "--resources", (bundle / "resources").string()});
  ASSERT_TRUE(host.wait_listening());
  auto [status, body] = invoke(host, "install_update");
  ASSERT_EQ(status, 200) << body;
  // The count is that of the manifest's artifacts, so runtime.zip counts as one although three
  // files come out of it.
  EXPECT_EQ(Json::parse(body),
            (Json{{"version", "26.2-7"}, {"artifacts", 7}, {"activated", true}}));
  const fs::path root = xdg / "data" / "game.quilmora.launcher" / "versions" / "26.2-7";
  EXPECT_EQ(read_file(root / "game" / "mods" / "second mod.jar"), "second mod");
  // Through the link the installed file has the bytes of shared/servers.dat. The is_symlink check
  // below matters because reading alone would give the same text if a link had been installed.
  EXPECT_EQ(read_file(root / "game" / "servers.dat"), "shared servers");
  EXPECT_EQ(read_file(root / "runtime" / "lib" / "linked"), "shared servers");
  EXPECT_FALSE(fs::is_symlink(root / "game" / "servers.dat"));
  EXPECT_EQ(mode_of(root / "runtime" / "bin" / "java"), 0755u);
  // 0640 is an unusual mode for a file made with defaults, so this fails if the archive or the
  // unpacking drops the recorded bits.
  EXPECT_EQ(mode_of(root / "runtime" / "lib" / "modules"), 0640u);

  // The second build goes through the same host, with its own channel and command. Its status is
  // asked for separately, since the install's answer alone would not show that the result is ready
  // to start.
  auto [sky_status, sky_body] = invoke(host, "install_skyrend_update");
  ASSERT_EQ(sky_status, 200) << sky_body;
  auto [ready_status, ready] = invoke(host, "skyrend_status");
  ASSERT_EQ(ready_status, 200) << ready;
  EXPECT_EQ(Json::parse(ready)["mod_count"], 3);
  EXPECT_EQ(Json::parse(ready)["ready"], true);
}

// Runs one table of broken sources, options and addresses through the build command. Each case
// must end with status 1 and a text naming its own cause, so that a refusal for some other reason
// does not pass, and must leave neither a manifest nor a version folder behind.
TEST_F(PublishTool, RefusesWhatTheLauncherWouldRefuseAndWritesNothing) {
  const std::string base = "https://quilmora.example/_quilmora/builds";
  struct Case {
    const char* name;
    std::string build = "main";
    // Edits a fresh main_source before the tool runs; null leaves it as it is. That source holds
    // only the plain launch-profile.json, so a skyrend case has to add the platform profiles it
    // wants.
    std::function<void(const fs::path&)> change;
    std::vector<std::string> extra;
    std::string base_url;
    // A fragment of the expected output. Cases whose message holds a temporary path or depends on
    // the order of the walk give only the stable part.
    std::string says;
  };
  // Links are resolved the way the web server's reader would meet them.
  const std::string key = fs::canonical(secret_key()).string();
  // A hard link has the key's own inode and no target, so the link check cannot notice it and only
  // the identity comparison can. Hard links need one file system, which holds here because keys
  // and sources share the temporary folder. Parents are made first for cases whose folder is new,
  // such as "keep".
  const auto hard_link_key = [this](const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_hard_link(secret_key(), at);
  };
  // A link at `at` in the source to `target`, refused naming both.
  const auto link_case = [&](const char* name, const std::string& at, const std::string& target,
                             const std::string& resolved) {
    // Captures by value, because the case runs long after the arguments of this helper are gone.
    // The message ends at "outside " since a temporary path follows. For a link to the key the
    // expected text is still the link refusal: visit checks the link before it compares
    // identities.
    return Case{name, "main", [=](const fs::path& s) { fs::create_symlink(target, s / at); },
                {},   base,   at + " links to " + resolved + ", outside "};
  };
  // The secret key itself, hard-linked into the source at `at`.
  const auto key_case = [&](const char* name, const std::string& at) {
    // Here the message carries the key's path as it was given on the command line, because the
    // rule keeps that spelling for its refusal; link_case expects the canonical path instead.
    return Case{name, "main", [=](const fs::path& s) { hard_link_key(s / at); },
                {},   base,   at + " is the secret key " + secret_key()};
  };
  const std::vector<Case> cases = {
      link_case("link to a system file", "game/mods/c.jar", "/etc/passwd", "/etc/passwd"),
      link_case("link to the secret key", "game/mods/c.jar", secret_key(), key),
      link_case("relative link climbing out", "game/key.jar", "../../keys/builds.key", key),
      link_case("link to a folder outside", "game/etc", "/etc", "/etc"),
      link_case("link in a zipped folder", "runtime/lib/passwd", "/etc/passwd", "/etc/passwd"),
      key_case("the secret key as a file of the folder", "game/mods/key.jar"),
      key_case("the secret key in a zipped folder", "runtime/lib/key"),
      {"the secret key through a link inside the folder",
       "main",
       [&](const fs::path& s) {
         // The link stays inside the source, so the link check lets it pass and the identity
         // comparison must stop it. The walk may reach keep/builds.key or game/demo.jar first, as
         // folders are read in their own order, so the expected text names neither.
         hard_link_key(s / "keep" / "builds.key");
         // create_symlink fails on a name that exists, so the ordinary file has to go first.
         fs::remove(s / "game" / "demo.jar");
         fs::create_symlink("../keep/builds.key", s / "game" / "demo.jar");
       },
       {},
       base,
       "is the secret key " + secret_key()},
      {"the secret key in a zipped folder",
       "main",
       [&](const fs::path& s) { hard_link_key(s / "runtime" / "lib" / "key"); },
       {},
       base,
       "runtime/lib/key is the secret key " + secret_key()},
      {"wrong identity",
       "main",
       nullptr,
       {"--minecraft", "1.20.1"},
       base,
       "target/channel identity mismatch"},
      {"wrong java", "main", nullptr, {"--java", "17"}, base, "target/channel identity mismatch"},
      {"main identity for skyrend",
       "skyrend",
       [](const fs::path& s) { write_file(s / "launch-profile.linux-x86_64.json", "{}"); },
       {"--loader", "26.2.0.32-beta"},
       base,
       "target/channel identity mismatch"},
      {"backslash path",
       "main",
       [](const fs::path& s) { write_file(s / "mods\\evil.jar", "x"); },
       {},
       base,
       "unsafe artifact mods\\evil.jar"},
      {"case collision",
       "main",
       [](const fs::path& s) { write_file(s / "Game" / "demo.jar", "x"); },
       {},
       base,
       "unsafe artifact"},
      {"empty file",
       "main",
       [](const fs::path& s) { write_file(s / "game" / "empty.txt", ""); },
       {},
       base,
       "game/empty.txt is empty"},
      {"public http", "main", nullptr, {}, "http://quilmora.example/builds", "unsafe update URL"},
      {"url with user",
       "main",
       nullptr,
       {},
       "https://user@quilmora.example/b",
       "unsafe update URL"},
      {"skyrend without its platform profile",
       "skyrend",
       nullptr,
       {},
       base,
       "В архиве нет профиля для этой платформы"},
      {"skyrend without the macOS profile",
       "skyrend",
       [](const fs::path& s) {
         // Adds the profile of the platform the test runs on. On linux-x86_64 that leaves only the
         // macOS one missing, which shows that each requested platform is checked and not just the
         // current one.
         write_file(s / std::string(os::platform_launch_profile_name()),
                    launch_profile("skyrend").dump());
       },
       {"--platform", "macos-arm64", "--platform", "linux-x86_64"},
       base,
       "В архиве нет профиля для этой платформы"},
      {"skyrend with a broken macOS profile",
       "skyrend",
       [](const fs::path& s) {
         // The file exists and is valid JSON, but its main class is blank. The refusal must
         // therefore come from reading the profile's contents, not from finding the name.
         write_file(s / "launch-profile.macos-arm64.json", "{\"main_class\": \" \"}");
       },
       {"--platform", "macos-arm64"},
       base,
       "Профиль запуска повреждён"},
      {"unknown platform",
       "skyrend",
       nullptr,
       {"--platform", "windows-x86"},
       base,
       "unknown platform"},
      {"main without its profile",
       "main",
       [](const fs::path& s) { fs::remove(s / "launch-profile.json"); },
       {},
       base,
       "runtime-архив не содержит launch-profile.json"},
      {"broken launch profile",
       "main",
       [](const fs::path& s) { write_file(s / "launch-profile.json", "{\"java\": 1}"); },
       {},
       base,
       "Профиль запуска повреждён"},
      {"bad version", "main", nullptr, {}, base, "identity mismatch"},
      {"zip outside", "main", nullptr, {"--zip", "../elsewhere"}, base, "not a folder inside"},
      {"folder linking to itself",
       "main",
       [](const fs::path& s) { fs::create_directory_symlink("..", s / "game" / "loop"); },
       {},
       base,
       "links back into a folder that holds it"},
      {"zipped folder linking to itself",
       "main",
       [](const fs::path& s) {
         // From runtime/bin, "../.." is the source folder. It lies inside the allowed folder, so
         // the link check passes it. Even a walk that begins at runtime is stopped: through "up"
         // it comes to runtime again, which is still open.
         fs::create_directory_symlink("../..", s / "runtime" / "bin" / "up");
       },
       {},
       base,
       "links back into a folder that holds it"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new numbered source for each case, so one case's damage cannot cause the next one's
    // refusal. The output folder is shared, which is why anything a case left there would also
    // show up at the end.
    const fs::path source = main_source("source" + std::to_string(index++));
    if (c.change) {
      c.change(source);
    }
    // The version is the one input the table has no column for, so this case is recognised by its
    // name; renaming it would silently publish "1.0" and fail the test.
    const std::string version = std::string(c.name) == "bad version" ? ".hidden" : "1.0";
    std::vector<std::string> args = build_args(c.build, version, source, c.base_url);
    // Appended after the ordinary options, so a case can add an option or repeat one that may be
    // given more than once.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun run = publish_tool(args);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    // The overload with an error code reports a missing path as false without throwing. Both build
    // folders are checked whichever build the case asked for, since a mix-up of the two would
    // write to the other one.
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(m_out / "wave11" / "manifest.json", ignored));
    EXPECT_FALSE(fs::exists(m_out / "skyrend" / "manifest.json", ignored));
    EXPECT_FALSE(fs::exists(m_out / "wave11" / version, ignored));
    EXPECT_FALSE(fs::exists(m_out / "skyrend" / version, ignored));
  }
  // Nothing half-made stays behind either.
  std::error_code ignored;
  for (const char* folder : {"wave11", "skyrend"}) {
    // The folder itself may or may not have been created before a refusal; both are accepted,
    // provided nothing is in it.
    if (fs::is_directory(m_out / folder, ignored)) {
      EXPECT_TRUE(fs::is_empty(m_out / folder)) << folder;
    }
  }
}

// Publishes a version, changes one mod, and repeats the same version first without and then with
// --force. The refused run must leave the old bytes in place, and the forced run must replace them
// completely.
TEST_F(PublishTool, APublishedVersionChangesOnlyWithForce) {
  const std::string base = "https://quilmora.example/_quilmora/builds";
  const fs::path source = main_source();
  ASSERT_EQ(publish_tool(build_args("main", "26.2-7", source, base)).exit_code, 0);
  const std::string manifest = read_file(m_out / "wave11" / "manifest.json");
  // The version folder keeps its own copy of the manifest, and right after publishing it must
  // equal the current one that the channel points to.
  const std::string archived = read_file(m_out / "wave11" / "26.2-7" / "manifest.json");
  EXPECT_EQ(manifest, archived);

  write_file(source / "game" / "mods" / "first.jar", "changed mod");
  const ToolRun again = publish_tool(build_args("main", "26.2-7", source, base));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("already published"), std::string::npos) << again.output;
  // Manifest and file are both compared, because a half-done refusal could replace one of them and
  // leave a hash that no longer matches.
  EXPECT_EQ(read_file(m_out / "wave11" / "manifest.json"), manifest);
  EXPECT_EQ(read_file(m_out / "wave11" / "26.2-7" / "files" / "game" / "mods" / "first.jar"),
            "first mod");

  std::vector<std::string> forced = build_args("main", "26.2-7", source, base);
  forced.push_back("--force");
  const ToolRun replaced = publish_tool(forced);
  ASSERT_EQ(replaced.exit_code, 0) << replaced.output;
  EXPECT_EQ(read_file(m_out / "wave11" / "26.2-7" / "files" / "game" / "mods" / "first.jar"),
            "changed mod");
  EXPECT_NE(read_file(m_out / "wave11" / "manifest.json"), manifest);
  // The replaced version is gone, and nothing of the swap stays beside it.
  std::vector<std::string> left;
  // A directory iterator promises no order, so the names are sorted before they are compared with
  // a fixed list. The exact list is what reveals a leftover staging folder or an old version under
  // another name.
  for (const auto& entry : fs::directory_iterator(m_out / "wave11")) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"26.2-7", "manifest.json", "manifest.json.sig"}));
  // The same files give the same archive: only what changed differs.
  const Json before = Json::parse(manifest);
  const Json after = Json::parse(read_file(m_out / "wave11" / "manifest.json"));
  // Indexes follow the sorted paths: 0 demo.jar, 1 first.jar, 2 second mod.jar, 3
  // launch-profile.json, 4 runtime.zip. An equal entry 4 means that packing unchanged files twice
  // gave the same result, so nothing like the time of packing may enter the archive.
  EXPECT_EQ(before["artifacts"][4], after["artifacts"][4]);  // runtime.zip
  EXPECT_NE(before["artifacts"][1], after["artifacts"][1]);  // the changed mod
}

TEST_F(PublishTool, ChannelCarriesTheKeyAndRefusesUnsafeAddressesOrKeys) {
  const fs::path target = m_dir / "channel.json";
  // The trailing slash is deliberate: the addresses expected below have a single slash before
  // "skyrend", so it must be trimmed before the path is added.
  const std::string base = "https://quilmora.example/_quilmora/builds/";
  ASSERT_EQ(publish_tool({"channel", "--build", "skyrend", "--base-url", base, "--public-key",
                          public_key(), "--out", target.string()})
                .exit_code,
            0);
  auto channel = parse_update_channel(read_file(target));
  ASSERT_OK(channel);
  EXPECT_EQ(channel->manifest_url,
            "https://quilmora.example/_quilmora/builds/skyrend/manifest.json");
  EXPECT_EQ(channel->signature_url,
            "https://quilmora.example/_quilmora/builds/skyrend/manifest.json.sig");
  // The key file ends with a newline, which the channel must not carry; adding it back makes the
  // two comparable.
  EXPECT_EQ(channel->public_key_b64 + "\n", read_file(public_key()));

  // A minisign public key file is a likely mix-up, since releases use one. It has a comment line
  // and its own format, so it must be refused rather than stored as a builds key.
  write_file(m_dir / "minisign.pub",
             "untrusted comment: x\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
  const struct {
    std::string base_url;
    std::string key;
    const char* says;
  } cases[] = {
      {"http://quilmora.example/b", public_key(), "unsafe update URL"},
      {"https://quilmora.example/b#top", public_key(), "unsafe update URL"},
      {base, (m_dir / "minisign.pub").string(), "is not an Ed25519 public key"},
      {base, secret_key(), "is not an Ed25519 public key"},
  };
  // Kept so that each refused run can be shown to leave the existing channel alone. The runs ask
  // for "main" while the file holds "skyrend", so even a complete but unwanted write would differ.
  const std::string written = read_file(target);
  for (const auto& c : cases) {
    const ToolRun run = publish_tool({"channel", "--build", "main", "--base-url", c.base_url,
                                      "--public-key", c.key, "--out", target.string()});
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(read_file(target), written);
  }
}

// --- releases ----------------------------------------------------------------

class PublishRelease : public ::testing::Test {
 protected:
  // Two pairs, so that a test can sign with "other" and verify against "release". With -W minisign
  // stores the secret key without a password, and the ordinary tests run without anything typed.
  PublishRelease() {
    fs::create_directories(m_keys);
    for (const char* name : {"release", "other"}) {
      run_tool_ok({"minisign", "-G", "-W", "-p", (m_keys / (std::string(name) + ".pub")).string(),
                   "-s", (m_keys / (std::string(name) + ".key")).string()});
    }
  }

  // A bundle holding the devserver as its executable.
  fs::path bundle(const std::string& name, const std::string& marker) {
    // The devserver takes the place of the launcher's executable, and the marker text in
    // release.txt tells later which bundle's resources are in place. The name may contain a slash,
    // as "apps/Minecraft" does, because create_directories makes the parents too.
    const fs::path folder = m_dir / name;
    fs::create_directories(folder / "bin");
    fs::copy(testing::bundle_dir() / "resources", folder / "resources",
             fs::copy_options::recursive);
    fs::copy_file(testing::devserver_program(), folder / "bin" / k_host);
    // Without its debug information the host packs in a fraction of the time.
    run_tool_ok({"strip", "--strip-debug", (folder / "bin" / k_host).string()});
    write_file(folder / "resources" / "release.txt", marker);
    return folder;
  }

  // `key` and `pub` are names of pairs in the keys folder, not paths, and are separate so that
  // they can be made to disagree. Status and output come back unjudged, as from publish_tool.
  ToolRun release(const fs::path& bundle_dir, const std::string& version,
                  const std::string& base_url, const std::string& key = "release",
                  const std::string& pub = "release", std::vector<std::string> extra = {}) {
    return publish_tool(release_args(bundle_dir, version, base_url, key, pub, std::move(extra)));
  }

  // Separate from release() because the password test has to run the same command with its own
  // standard input. Options in `extra` come last; a further "--executable" there adds to the first
  // one, so the bundle must hold both.
  std::vector<std::string> release_args(const fs::path& bundle_dir, const std::string& version,
                                        const std::string& base_url,
                                        const std::string& key = "release",
                                        const std::string& pub = "release",
                                        std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"release",
                                     "--bundle",
                                     bundle_dir.string(),
                                     "--version",
                                     version,
                                     "--out",
                                     m_out.string(),
                                     "--base-url",
                                     base_url,
                                     "--minisign-key",
                                     (m_keys / (key + ".key")).string(),
                                     "--minisign-pubkey",
                                     (m_keys / (pub + ".pub")).string(),
                                     "--executable",
                                     k_host};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  static constexpr const char* k_host = "quilmora-devserver";
  TempDir m_dir;
  fs::path m_keys = m_dir / "keys";
  fs::path m_out = m_dir / "launcher";
};

TEST_F(PublishRelease, MinisignVerifiesThePackageAndTheFeedNamesIt) {
  const fs::path source = bundle("new", "0.2.7");
  const ToolRun run = release(source, "0.2.7", "https://quilmora.example/_quilmora/launcher");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Repeats the naming rule of plan_release: version and platform are both in the file name, so
  // "0.2.7" for two platforms gives two packages side by side.
  const std::string name = "launcher-0.2.7-" + std::string(os::platform_release_key()) + ".zip";
  const fs::path package = m_out / name;
  const Json feed = Json::parse(read_file(m_out / "latest.json"));
  EXPECT_EQ(feed["version"], "0.2.7");
  const Json& entry = feed["platforms"][std::string(os::platform_release_key())];
  EXPECT_EQ(entry["url"], "https://quilmora.example/_quilmora/launcher/" + name);
  // The feed carries the whole signature file in base64, comments included. Decoding it therefore
  // gives back a file that minisign can read directly.
  auto signature = base64_decode_strict(entry["signature"].get<std::string>());
  ASSERT_TRUE(signature.has_value());
  write_file(m_dir / "package.minisig", *signature);
  // Lets the real minisign judge the published package with the signature taken from the feed, so
  // the proof does not rest on the project's own verification code.
  run_tool_ok({"minisign", "-V", "-p", (m_keys / "release.pub").string(), "-m", package.string(),
               "-x", (m_dir / "package.minisig").string()});

  // The package keeps the permission bits and holds bin/ and resources/ only.
  const std::string listing = run_tool_ok({"unzip", "-Z", package.string()});
  // The listing shows Unix permissions, so the text "-rwxr-xr-x" appears only if the archive
  // recorded them; without the execute bits an unpacked launcher could not be started.
  EXPECT_NE(listing.find("-rwxr-xr-x"), std::string::npos) << listing;
  EXPECT_NE(listing.find("bin/quilmora-devserver"), std::string::npos);
  EXPECT_NE(listing.find("resources/release.txt"), std::string::npos);

  // Another platform's package of the same version joins the feed.
  const ToolRun other = release(source, "0.2.7", "https://quilmora.example/_quilmora/launcher",
                                "release", "release", {"--platform", "darwin-aarch64"});
  ASSERT_EQ(other.exit_code, 0) << other.output;
  // The second run needed no --force, since its package has another name. It rewrote the feed, and
  // kept_platforms carried the first entry over because both runs have the version 0.2.7.
  const Json both = Json::parse(read_file(m_out / "latest.json"));
  EXPECT_EQ(both["platforms"].size(), 2u);
}

// Runs `argv` with `input` on its standard input, as an administrator types
// it; output and errors together.
ToolRun run_typing(const std::vector<std::string>& argv, const std::string& input) {
  TempDir dir;
  ToolRun run;
  int typed[2];
  // The first descriptor is for reading, the second for writing. If the pipe cannot be made, the
  // test is marked failed and an unfilled result is returned, because ADD_FAILURE does not leave
  // the function.
  if (os::open_cloexec_pipe(typed) != 0) {
    ADD_FAILURE() << "no pipe";
    return run;
  }
  // Small enough for the pipe's buffer: written whole before the child runs.
  EXPECT_EQ(::write(typed[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(typed[1]);
  // The pipe's writing end is closed by now, so the child finds the end of input after the typed
  // text instead of waiting for more; that is what makes an empty `input` mean "nothing typed".
  UniqueFd log(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // One descriptor serves as output and errors. Both share its file position, so the prompt and
  // the tool's messages land in the log in the order they were written.
  os::SpawnRequest request{
      argv.front(), {argv.begin() + 1, argv.end()}, std::nullopt, log.get(), log.get(), typed[0]};
  auto pid = os::spawn_process(request);
  ::close(typed[0]);
  // A failed start is turned into the same kind of result as a failed wait, so the code below
  // needs a single check.
  auto end =
      pid ? os::wait_for_process(*pid) : Result<os::ProcessEnd, std::string>(fail(pid.error()));
  run.output = read_file(dir / "out");
  // After a failed start or a death by signal the exit code stays as ToolRun sets it, and the
  // output read above is what remains to explain the failure.
  if (end && !end->signaled) {
    run.exit_code = end->exit_code;
  }
  return run;
}

// PATH with `folder` first, for the scope of one test.
class PathFirst {
 public:
  // The old value is copied into a string before the change, because the pointer from getenv may
  // not outlive a setenv. The change applies to the whole process, and programs started while the
  // object lives inherit it.
  explicit PathFirst(const fs::path& folder) : m_old(std::getenv("PATH")) {
    ::setenv("PATH", (folder.string() + ":" + m_old).c_str(), 1);
  }
  // Runs as well when an ASSERT leaves the test early, so the later tests find the original PATH.
  ~PathFirst() { ::setenv("PATH", m_old.c_str(), 1); }
  // A copy would put the old PATH back when it is destroyed, while the original object is still
  // meant to be in force.
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  std::string m_old;
};

TEST_F(PublishRelease, TheSignerAsksTheAdministratorForThePassword) {
  // A minisign that first asks for a password on the terminal, as minisign
  // does for a key that has one, then signs with the real minisign. (A real
  // password costs seconds of key derivation for each signature.)
  const std::string minisign = testing::run_tool_ok({"sh", "-c", "command -v minisign"});
  const fs::path bin = m_dir / "asking-bin";
  // The script ends with status 2 when nothing can be read and when the password is wrong. On "pw"
  // it is replaced by the real program with its arguments unchanged. The path that `command -v`
  // printed is cut at its newline, which would otherwise break the exec line in two.
  write_file(bin / "minisign",
             "#!/bin/sh\nprintf 'Password: ' >&2\nIFS= read -r typed || exit 2\n"
             "[ \"$typed\" = \"pw\" ] || exit 2\nexec " +
                 minisign.substr(0, minisign.find('\n')) + " \"$@\"\n");
  fs::permissions(bin / "minisign", fs::perms(0755));
  // Comes after the lookup of the real minisign. In the other order the lookup would find this
  // script, and its exec would start itself again without end.
  const PathFirst path(bin);
  const fs::path source = bundle("new", "0.2.7");
  std::vector<std::string> args =
      release_args(source, "0.2.7", "https://quilmora.example/_quilmora/launcher");
  args.insert(args.begin(), testing::publish_program());

  // The empty text makes `read` fail at the end of input, the other one fails the comparison. Both
  // give the signer's status 2, which the tool reports in its message while it exits with 1
  // itself.
  for (const char* typed : {"", "not the password\n"}) {
    const ToolRun refused = run_typing(args, typed);
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_NE(refused.output.find("minisign could not sign the package (exit status 2)"),
              std::string::npos)
        << refused.output;
    std::error_code ignored;
    EXPECT_FALSE(fs::exists(m_out / "latest.json", ignored));
  }
  // Uses the same output folder without --force, which works only because the refused runs left no
  // package there. Finding the prompt in the output shows that the signer's error stream reached
  // the terminal, and the success shows that its input did.
  const ToolRun signed_run = run_typing(args, "pw\n");
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.output;
  EXPECT_NE(signed_run.output.find("Password: "), std::string::npos) << signed_run.output;
  EXPECT_TRUE(fs::exists(m_out / "latest.json"));
}

TEST_F(PublishRelease, APackageThatDoesNotVerifyIsNeverPublished) {
  const fs::path source = bundle("new", "0.2.7");
  const std::string base = "https://quilmora.example/_quilmora/launcher";
  // The signer succeeds here, since "other" is a valid key; only the comparison with the "release"
  // public key can stop the package. Without that check, launchers would be offered an update they
  // must refuse.
  const ToolRun wrong_key = release(source, "0.2.7", base, "other", "release");
  EXPECT_EQ(wrong_key.exit_code, 1);
  EXPECT_NE(wrong_key.output.find("does not verify"), std::string::npos) << wrong_key.output;
  std::error_code ignored;
  // The output folder may exist because the staging folder was made inside it; being empty shows
  // that the staging folder was removed again.
  EXPECT_TRUE(!fs::exists(m_out, ignored) || fs::is_empty(m_out)) << "something was published";

  // Faults that need no signature to be found: an incomplete version, an http address on a public
  // host, and an executable the bundle does not hold. The last is asked for besides the devserver,
  // so one present executable is not enough.
  const struct {
    std::vector<std::string> extra;
    std::string version;
    std::string base;
    const char* says;
  } cases[] = {
      {{}, "0.2", base, "semantic version"},
      {{}, "0.2.7", "http://quilmora.example/launcher", "unsafe update URL"},
      {{"--executable", "quilmora_launcher"},
       "0.2.7",
       base,
       "has no executable bin/quilmora_launcher"},
  };
  for (const auto& c : cases) {
    const ToolRun run = release(source, c.version, c.base, "release", "release", c.extra);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
  EXPECT_TRUE(!fs::exists(m_out, ignored) || fs::is_empty(m_out));

  // The same version succeeds after all the refusals, so they left nothing that counts as
  // published. This run is also the baseline for the refusal below.
  ASSERT_EQ(release(source, "0.2.7", base).exit_code, 0);
  const std::string feed = read_file(m_out / "latest.json");
  const ToolRun again = release(source, "0.2.7", base);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.output.find("already published"), std::string::npos) << again.output;
  // The feed must be untouched as well: had it been rewritten although the package was refused, it
  // could describe something other than the package on disk.
  EXPECT_EQ(read_file(m_out / "latest.json"), feed);
}

// A release packs what its bundle holds: a link out of it, or the signing
// key itself, is refused by name and nothing is published.
TEST_F(PublishRelease, ABundleThatLeadsOutsideOrHoldsTheKeyIsNeverPacked) {
  const std::string base = "https://quilmora.example/_quilmora/launcher";
  // The path release_args passes as the secret key when no other key is named, so the hard link
  // below has the identity the rule refuses.
  const fs::path key = m_keys / "release.key";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    std::string says;
  } cases[] = {
      {"a link to a system file",
       [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "resources" / "passwd"); },
       "resources/passwd links to /etc/passwd, outside "},
      {"the signing key, hard-linked in",
       [&](const fs::path& b) { fs::create_hard_link(key, b / "resources" / "key"); },
       "resources/key is the secret key " + key.string()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh bundle for each case, b1 and b2, so that the link of the first is not what stops the
    // second. The damage is done after bundle() has finished, on top of a bundle that could be
    // released as it was.
    const fs::path source = bundle("b" + std::to_string(++n), "0.2.7");
    c.arrange(source);
    const ToolRun run = release(source, "0.2.7", base);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    std::error_code ignored;
    EXPECT_TRUE(!fs::exists(m_out, ignored) || fs::is_empty(m_out)) << "something was published";
  }
}

TEST_F(PublishRelease, TheLauncherInstallsAReleaseTheToolMade) {
  testing::LoopbackServer site;
  // Needed before the mount point is set, as the release that would create this folder comes only
  // afterwards: it needs the server's address.
  fs::create_directories(m_out);
  site.http().set_mount_point("/launcher", m_out.string());
  site.start();
  const fs::path next = bundle("next", "0.2.7");
  ASSERT_EQ(release(next, "0.2.7", site.url("/launcher")).exit_code, 0);

  // The older installation, in a folder of its own, whose marker "0.2.6" must have become "0.2.7"
  // once the update has run.
  const fs::path installed = bundle("apps/Minecraft", "0.2.6");
  const fs::path xdg = m_dir / "xdg";
  // Started from the installed bundle, not from the build folder, because the update replaces the
  // bundle the host runs from. The updater's key is the whole minisign public key file in base64,
  // not only its key line.
  testing::DevserverProcess host(installed / "bin" / k_host, xdg,
                                 {"--port", "0", "--token", k_host_token, "--updater-endpoint",
                                  site.url("/launcher/latest.json"), "--updater-pubkey",
                                  base64_encode(read_file(m_keys / "release.pub"))});
  ASSERT_TRUE(host.wait_listening());
  auto [status, body] = invoke(host, "check_launcher_update");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(Json::parse(body)["latest_version"], "0.2.7");

  // Never answered: the old image ends and the new one starts listening.
  const int port = host.port;
  // On its own thread, because the request blocks while the test has to watch for the restart. The
  // port is captured by value, so this thread does not touch `host` while the other one is waiting
  // on it.
  auto call = std::async(std::launch::async, [port] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(300, 0);
    return client.Post("/invoke/install_launcher_update",
                       httplib::Headers{{"X-Launcher-Token", k_host_token}}, "{}",
                       "application/json");
  });
  // Comes before the files are read: the new image listening again is the sign that the exchange
  // is finished. Reading earlier could still find the old marker.
  ASSERT_TRUE(host.wait_listening(std::chrono::seconds(300))) << "the launcher did not come back";
  // The result is ignored on purpose, since a broken connection is the expected outcome; waiting
  // only makes sure that the thread has ended.
  call.wait();
  EXPECT_EQ(read_file(installed / "resources" / "release.txt"), "0.2.7");
  // Checks the execute bits for owner, group and others and leaves the remaining bits open. It is
  // the end of the chain that began with the modes recorded in the package.
  EXPECT_EQ(mode_of(installed / "bin" / k_host) & 0111, 0111u);
}

}  // namespace
}  // namespace quilmora::publish
