#include "app/launch/launch_profile.hpp"

#include <gtest/gtest.h>

#include "app/accounts/session_store.hpp"
#include "core/strict_json.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

using testing::TempDir;
using testing::write_file;

Json valid_profile() {
  return {{"java", "${version_root}/runtime/bin/java"},
          {"working_directory", "${version_root}/game"},
          {"main_class", "net.example.Main"},
          {"classpath", Json::array({"${version_root}/a.jar"})},
          {"jvm_args", Json::array()},
          {"game_args", Json::array()},
          {"pack_version", "26.2-wave11"},
          {"installation_id", "install-1"}};
}

StoredSession session() {
  return {"token-abc", "client", "0123-abcd", "Alex", std::nullopt};
}

TEST(LoadLaunchProfile, ReadsTheTenKeysWithReportSettingsOptional) {
  for (const bool with_report : {false, true}) {
    Json profile = valid_profile();
    if (with_report) {
      profile["report_url"] = "https://reports.example/r";
      profile["report_token_file"] = nullptr;
    }
    auto loaded = parse_launch_profile(profile.dump());
    ASSERT_OK(loaded);
    EXPECT_EQ(loaded->main_class, "net.example.Main");
    EXPECT_EQ(loaded->classpath, std::vector<std::string>{"${version_root}/a.jar"});
    EXPECT_EQ(loaded->report_url,
              with_report ? std::optional<std::string>("https://reports.example/r") : std::nullopt);
    EXPECT_EQ(loaded->report_token_file, std::nullopt);
  }
}

struct BadProfileCase {
  const char* name;
  std::string text;
  std::string expected_prefix;
  std::string mentions;  // a text the error must contain, when not empty
};

class LoadLaunchProfileRejects : public ::testing::TestWithParam<BadProfileCase> {};

TEST_P(LoadLaunchProfileRejects, WithTheRightText) {
  auto loaded = parse_launch_profile(GetParam().text);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with(GetParam().expected_prefix)) << loaded.error();
  if (!GetParam().mentions.empty()) {
    EXPECT_NE(loaded.error().find(GetParam().mentions), std::string::npos) << loaded.error();
  }
}

std::string with(const std::string& key, const Json& value) {
  Json profile = valid_profile();
  profile[key] = value;
  return profile.dump();
}

std::string without(const std::string& key) {
  Json profile = valid_profile();
  profile.erase(key);
  return profile.dump();
}

const std::string k_corrupt = "Профиль запуска повреждён: ";
const std::string k_incomplete = "Профиль запуска неполный";

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadLaunchProfileRejects,
    ::testing::Values(
        BadProfileCase{"EleventhKey", with("memory", "4G"), k_corrupt, "memory"},
        BadProfileCase{"DuplicateKey",
                       R"({"java":"j","java":"k","working_directory":"w","main_class":"M",)"
                       R"("classpath":["c"],"jvm_args":[],"game_args":[],"pack_version":"p",)"
                       R"("installation_id":"i"})",
                       k_corrupt, "java"},
        BadProfileCase{"MissingKey", without("installation_id"), k_corrupt, "installation_id"},
        BadProfileCase{"StringForArray", with("jvm_args", "-Xmx2G"), k_corrupt, "jvm_args"},
        BadProfileCase{"NullForArray", with("game_args", nullptr), k_corrupt, "game_args"},
        BadProfileCase{"NotJson", "{\"java\":", k_corrupt, ""},
        BadProfileCase{"TrailingText", valid_profile().dump() + " x", k_corrupt, ""},
        BadProfileCase{"MainClassOfSpaces", with("main_class", "   "), k_incomplete, ""},
        BadProfileCase{"MainClassOfUnicodeSpaces", with("main_class", "\u3000\u00a0\t"),
                       k_incomplete, ""},
        BadProfileCase{"EmptyClasspath", with("classpath", Json::array()), k_incomplete, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LoadLaunchProfile, IncompleteTextIsExact) {
  EXPECT_ERROR_TEXT(parse_launch_profile(with("main_class", "")), k_incomplete);
}

TEST(LoadLaunchProfile, KeepsAPaddedMainClassAndAnEmptyClasspathEntry) {
  Json profile = valid_profile();
  profile["main_class"] = " net.example.Main ";
  profile["classpath"] = Json::array({""});
  auto loaded = parse_launch_profile(profile.dump());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->main_class, " net.example.Main ");
  const GameCommand command = game_command(*loaded, session(), "/v", std::nullopt);
  const std::vector<std::string> expected = {"-cp", "", " net.example.Main "};
  EXPECT_EQ(command.args, expected);
}

TEST(LoadLaunchProfile, MissingFileNamesTheSystemError) {
  TempDir dir;
  EXPECT_ERROR_TEXT(load_launch_profile(dir.path()),
                    "Профиль запуска не найден: No such file or directory");
  write_file(dir / "launch-profile.json", valid_profile().dump());
  EXPECT_OK(load_launch_profile(dir.path()));
}

LaunchProfile profile_of(const Json& json) {
  auto loaded = parse_launch_profile(json.dump());
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  return loaded.value_or(LaunchProfile{});
}

TEST(GameCommand, ReplacesEveryVersionRootOccurrence) {
  Json json = valid_profile();
  json["classpath"] = Json::array({"${version_root}/libs/a.jar:${version_root}/b.jar"});
  const GameCommand command =
      game_command(profile_of(json), session(), "/data/versions/1.2.3", std::nullopt);
  EXPECT_EQ(command.program, "/data/versions/1.2.3/runtime/bin/java");
  EXPECT_EQ(command.working_directory, "/data/versions/1.2.3/game");
  ASSERT_GE(command.args.size(), 2U);
  EXPECT_EQ(command.args[1], "/data/versions/1.2.3/libs/a.jar:/data/versions/1.2.3/b.jar");
}

TEST(GameCommand, SessionPlaceholdersOnlyAsWholeArguments) {
  Json json = valid_profile();
  json["game_args"] =
      Json::array({"${auth_uuid}", "${auth_access_token}", "${auth_player_name}",
                   "--name=${auth_player_name}", "${version_root}/${auth_uuid}", "${AUTH_UUID}"});
  const GameCommand command = game_command(profile_of(json), session(), "/v", std::nullopt);
  const std::vector<std::string> expected = {
      "-cp",         "/v/a.jar", "net.example.Main",           "0123-abcd",
      "token-abc",   "Alex",     "--name=${auth_player_name}", "/v/${auth_uuid}",
      "${AUTH_UUID}"};
  EXPECT_EQ(command.args, expected);
}

TEST(GameCommand, ExactArgumentsForBothBuilds) {
  Json json = valid_profile();
  json["jvm_args"] = Json::array({"-Xmx4G"});
  json["classpath"] = Json::array({"${version_root}/a.jar", "/shared/b.jar"});
  json["game_args"] = Json::array({"--demo"});
  const LaunchProfile profile = profile_of(json);

  const std::vector<std::string> second = {"-Xmx4G", "-cp", "/v/a.jar:/shared/b.jar",
                                           "net.example.Main", "--demo"};
  EXPECT_EQ(game_command(profile, session(), "/v", std::nullopt).args, second);

  std::vector<std::string> main = second;
  main.push_back("--quickPlayMultiplayer=play.example:25570");
  EXPECT_EQ(game_command(profile, session(), "/v", "play.example:25570").args, main);
}

struct AddressCase {
  std::string address;
  std::string argument;
};

class ServerAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServerAddress, BecomesTheQuickPlayArgument) {
  const LaunchProfile profile = profile_of(valid_profile());
  const GameCommand command = game_command(profile, session(), "/v", GetParam().address);
  EXPECT_EQ(command.args.back(), "--quickPlayMultiplayer=" + GetParam().argument);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerAddress,
                         ::testing::Values(AddressCase{"play.example", "play.example:25565"},
                                           AddressCase{"play.example:25565", "play.example:25565"},
                                           AddressCase{"play.example:0", "play.example:1"},
                                           AddressCase{"play.example:70000", "play.example:25565"},
                                           AddressCase{"play.example:65535", "play.example:65535"},
                                           AddressCase{"play.example:-5", "play.example:25565"},
                                           AddressCase{"play.example:+25566", "play.example:25566"},
                                           AddressCase{"play.example:+", "play.example:25565"},
                                           AddressCase{"play.example:", "play.example:25565"},
                                           AddressCase{"play.example:25 565", "play.example:25565"},
                                           AddressCase{"", ":25565"},
                                           AddressCase{" spaced :1", " spaced :1"},
                                           AddressCase{"[::1]:25570", "[::1]:25570"},
                                           AddressCase{"a:b:7", "a:b:7"}));

}  // namespace
}  // namespace quilmora
