/*
 * Runs launcher_status against a prepared game setup and checks the whole answer, then each part
 * that can vary or fail. The tests change the files under the data root, the error history, the
 * resources or the platform, and call the command again. Each call reads the current state, so a
 * change shows up in the next answer.
 */
#include "app/launcher/launcher_status.hpp"

#include <gtest/gtest.h>

#include "app/reports/launcher_record.hpp"
#include "app/reports/report_delivery.hpp"
#include "tests/support/game_fixture.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

using testing::fake_game_profile;
using testing::write_file;

class LauncherStatusTest : public ::testing::Test {
 protected:
  CommandResult status() {
    return launcher_status(m_setup.app(), CommandCall("launcher_status", Json::object()));
  }
  testing::GameSetup m_setup;
};

TEST_F(LauncherStatusTest, FirstStartOnACleanMachine) {
  auto answer = status();
  ASSERT_OK(answer);
  // Comparing the dumped text also checks the order of the keys, which the page's contract fixes.
  const OrderedJson expected = {{"data_root", m_setup.data_root().string()},
                                {"active", nullptr},
                                {"profile_ready", false},
                                {"error_count", 0},
                                {"server_address", "play.quilmora.example:25570"},
                                {"previous_run_unclean", false}};
  EXPECT_EQ(answer->dump(), expected.dump());
}

TEST_F(LauncherStatusTest, ActiveVersionAndProfile) {
  m_setup.install(m_setup.data_root(), fake_game_profile({}, std::nullopt));
  auto answer = status();
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["active"].dump(), R"({"current":"1.2.3","previous":null,"confirmed":false})");
  EXPECT_EQ((*answer)["profile_ready"], true);

  // The profile is tried in three states: a regular file is ready, a removed file is not, and a
  // directory of the same name is not either.
  const auto profile = m_setup.data_root() / "versions" / "1.2.3" / "launch-profile.json";
  std::filesystem::remove(profile);
  EXPECT_EQ((*status())["profile_ready"], false);
  std::filesystem::create_directory(profile);
  EXPECT_EQ((*status())["profile_ready"], false);

  // A damaged record gives the same answer as a missing one: the call still succeeds, with a null
  // version and no ready profile.
  write_file(m_setup.data_root() / "active.json", "{not json");
  answer = status();
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)["active"], nullptr);
  EXPECT_EQ((*answer)["profile_ready"], false);
}

TEST_F(LauncherStatusTest, CountsAtMostTwoHundredErrors) {
  auto history = open_error_history(m_setup.data_root());
  ASSERT_OK(history);
  // One record more than the limit: 201 are stored, but the command asks for the newest 200 and
  // counts those. The records are alike on purpose, and each still counts separately.
  for (int index = 0; index < 201; ++index) {
    ASSERT_OK(history->record(error_record("launcher", "error", "ui_error", "t", "launcher",
                                           ErrorRecordDetails{"s", "", "", std::nullopt})));
  }
  EXPECT_EQ((*status())["error_count"], 200);
}

TEST_F(LauncherStatusTest, FailsWithTheServiceConfigurationText) {
  // The data root and history steps still succeed, so the error can only come from the
  // configuration.
  std::filesystem::remove(*m_setup.app().resource_dir() / "service-config.json");
  auto answer = status();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Конфигурация сервиса не найдена: ")) << answer.error();
}

TEST_F(LauncherStatusTest, FailsWhenTheDataRootIsUnknown) {
  m_setup.platform().fail_data_root("no home folder");
  EXPECT_ERROR_TEXT(status(), "no home folder");
}

}  // namespace
}  // namespace quilmora
