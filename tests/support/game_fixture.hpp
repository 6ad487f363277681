#pragma once
// Shared set-up of the launch and diagnostics tests: a data root and resource
// folder in a temporary directory, an App on a fake platform, installed
// versions with their launch profiles, a signed-in session, and the Java
// stand-in for the game (tests/fixtures/FakeGame.java, compiled once per run).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/accounts/session_store.hpp"
#include "app/commands/app.hpp"
#include "app/reports/report_delivery.hpp"
#include "core/error_history.hpp"
#include "core/strict_json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora::testing {

// The folder holding FakeGame.class; compiled with javac on first use.
inline const std::filesystem::path& fake_game_classes() {
  static const TempDir classes;
  static const bool compiled = [] {
    const std::string source = (source_dir() / "tests/fixtures/FakeGame.java").string();
    const std::string command =
        "/usr/bin/javac -d '" + classes.path().string() + "' '" + source + "'";
    const bool ok = std::system(command.c_str()) == 0;
    if (!ok) {
      ADD_FAILURE() << "javac failed: " << command;
    }
    return ok;
  }();
  (void)compiled;
  return classes.path();
}

inline StoredSession test_session() {
  return StoredSession{"access-token-1234567890", "client-token",
                       "0123456789abcdef0123456789abcdef", "Steve", std::nullopt};
}

// A profile running FakeGame from the version root: Java through a link in
// "runtime/bin", classes in "classes", working folder "game".
inline Json fake_game_profile(const Json& game_args, std::optional<std::string> report_url) {
  Json profile = {
      {"java", "${version_root}/runtime/bin/java"},
      {"working_directory", "${version_root}/game"},
      {"main_class", "FakeGame"},
      {"classpath", Json::array({"${version_root}/classes"})},
      {"jvm_args", Json::array({"-Xshare:auto", "-Dfakegame.property=${version_root}/prop"})},
      {"game_args", game_args.is_null() ? Json::array() : game_args},
      {"pack_version", "26.2-wave11"},
      {"installation_id", "install-42"},
  };
  profile["report_url"] = report_url ? Json(*report_url) : Json(nullptr);
  return profile;
}

class GameSetup {
 public:
  GameSetup() {
    std::filesystem::create_directories(m_resources);
    write_service_config("play.quilmora.example:25570");
    (void)replace_cached_session(test_session());
  }
  ~GameSetup() { SESSION_CACHE.reset_for_tests(); }

  App& app() { return m_app; }
  FakePlatform& platform() { return m_platform; }
  const std::filesystem::path& data_root() const { return m_data_root; }
  std::filesystem::path skyrend_root() const { return m_data_root / "skyrend"; }

  void write_service_config(const std::string& server_address) {
    Json config = {{"auth_api", "http://127.0.0.1:1/authlib-injector"},
                   {"server_address", server_address}};
    write_file(m_resources / "service-config.json", config.dump());
  }
  void write_raw_service_config(const std::string& text) {
    write_file(m_resources / "service-config.json", text);
  }

  // Makes `version` the active version of `build_root` with `profile` as its
  // launch profile, and puts FakeGame and a Java link in its version root.
  std::filesystem::path install(const std::filesystem::path& build_root, const Json& profile,
                                const std::string& version = "1.2.3") {
    const auto root = build_root / "versions" / version;
    std::filesystem::create_directories(root / "runtime" / "bin");
    std::filesystem::create_directories(root / "game");
    std::filesystem::create_directories(root / "classes");
    std::error_code ignored;
    std::filesystem::remove(root / "runtime" / "bin" / "java", ignored);
    std::filesystem::create_symlink("/usr/bin/java", root / "runtime" / "bin" / "java");
    std::filesystem::copy_file(fake_game_classes() / "FakeGame.class",
                               root / "classes" / "FakeGame.class",
                               std::filesystem::copy_options::overwrite_existing);
    write_file(root / "launch-profile.json", profile.dump());
    write_file(build_root / "active.json",
               Json{{"current", version}, {"previous", nullptr}, {"confirmed", false}}.dump());
    return root;
  }

  std::vector<ErrorRecord> records() const {
    auto history = open_error_history(m_data_root);
    EXPECT_TRUE(history.has_value());
    if (!history) {
      return {};
    }
    auto recent = history->recent(2000);
    EXPECT_TRUE(recent.has_value());
    return recent ? *recent : std::vector<ErrorRecord>{};
  }

 private:
  TempDir m_dir;
  std::filesystem::path m_data_root = m_dir / "data";
  std::filesystem::path m_resources = m_dir / "resources";
  FakePlatform m_platform{m_data_root, m_resources};
  App m_app{m_platform, UpdaterSettings{}};
};

}  // namespace quilmora::testing
