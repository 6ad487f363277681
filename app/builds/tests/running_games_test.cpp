#include "app/builds/running_games.hpp"

#include <gtest/gtest.h>

namespace quilmora {
namespace {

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

}  // namespace
}  // namespace quilmora
