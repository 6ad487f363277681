#include "app/builds/running_games.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

TEST(RunningGames, OneSlotPerBuildIndependentOfTheOther) {
  const GameBuild& main = main_game_build();
  const GameBuild& skyrend = skyrend_game_build();
  ASSERT_FALSE(any_game_running());

  ASSERT_TRUE(claim_game_slot(main));
  EXPECT_FALSE(claim_game_slot(main)) << "a second game of the same build";
  EXPECT_TRUE(game_running(main));
  EXPECT_FALSE(game_running(skyrend));
  EXPECT_TRUE(any_game_running());

  ASSERT_TRUE(claim_game_slot(skyrend));
  set_game_slot_pid(skyrend, 4242);
  release_game_slot(main);
  EXPECT_FALSE(game_running(main));
  EXPECT_TRUE(any_game_running());

  release_game_slot(skyrend);
  release_game_slot(skyrend);  // freeing a free slot changes nothing
  EXPECT_FALSE(any_game_running());
  EXPECT_TRUE(claim_game_slot(main));
  release_game_slot(main);
}

// A game outlives the launcher that started it: a later run finds it from its
// record, and only while that very process runs.
TEST(RunningGames, ARecordCountsWhileItsProcessRuns) {
  testing::TempDir dir;
  const fs::path build_root = dir.path();
  const fs::path record = build_root / "running-game.json";
  EXPECT_FALSE(recorded_game_running(build_root)) << "no record";

  const pid_t game = fork();
  ASSERT_GE(game, 0);
  if (game == 0) {
    pause();
    _exit(0);
  }
  record_started_game(build_root, game);
  ASSERT_TRUE(fs::exists(record));
  EXPECT_TRUE(recorded_game_running(build_root));
  EXPECT_TRUE(recorded_game_running(build_root)) << "asking again changes nothing";

  // The game ends while no launcher watches it; a zombie counts as ended.
  ASSERT_EQ(kill(game, SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(game), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(recorded_game_running(build_root));
  EXPECT_FALSE(fs::exists(record)) << "the record of an ended game is removed";
  ASSERT_EQ(waitpid(game, nullptr, 0), game);

  // A record whose process id now belongs to another process (this one,
  // started at another time), and records that cannot be read.
  const std::string others[] = {
      R"({"pid":)" + std::to_string(getpid()) + R"(,"started":1})",
      R"({"pid":)" + std::to_string(getpid()) + "}",
      R"({"pid":-1,"started":1})",
      "not json",
      "",
  };
  for (const std::string& text : others) {
    SCOPED_TRACE(text);
    testing::write_file(record, text);
    EXPECT_FALSE(recorded_game_running(build_root));
    EXPECT_FALSE(fs::exists(record));
  }

  record_started_game(build_root, getpid());
  EXPECT_TRUE(recorded_game_running(build_root));
  forget_started_game(build_root);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace quilmora
