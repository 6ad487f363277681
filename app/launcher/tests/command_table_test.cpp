#include "app/launcher/command_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quilmora {
namespace {

TEST(CommandTable, EveryCommandIsRegisteredOnce) {
  const CommandRegistry registry = build_command_registry();
  std::set<std::string> names;
  for (const CommandSpec& spec : registry.commands()) {
    EXPECT_TRUE(names.insert(spec.name).second) << "registered twice: " << spec.name;
  }
  EXPECT_TRUE(names.count("launcher_version"));
  EXPECT_TRUE(names.count("open_game_folder"));
}

// The whole table the page relies on: names, where each runs, and the keys
// read in order with their types. The one list of the launcher's commands
// for tests: the features' own tests run their commands but do not restate
// the table. (The flush waits for its deliveries, so it runs off the inline
// lane.)
TEST(CommandTable, IsComplete) {
  using A = ArgType;
  using M = CommandMode;
  struct Expected {
    CommandMode mode;
    std::vector<std::pair<std::string, ArgType>> args;
  };
  const std::map<std::string, Expected> expected = {
      {"launcher_status", {M::Inline, {}}},
      {"launcher_version", {M::Inline, {}}},
      {"open_game_folder", {M::Inline, {}}},
      {"check_launcher_update", {M::Worker, {}}},
      {"install_launcher_update", {M::Worker, {}}},
      {"check_update", {M::Blocking, {}}},
      {"install_update", {M::Blocking, {}}},
      {"check_skyrend_update", {M::Blocking, {}}},
      {"install_skyrend_update", {M::Blocking, {}}},
      {"skyrend_status", {M::Inline, {}}},
      {"account_status", {M::Network, {}}},
      {"login_drasl", {M::Network, {{"username", A::String}, {"password", A::String}}}},
      {"register_drasl",
       {M::Network,
        {{"playerName", A::String},
         {"password", A::String},
         {"passwordConfirmation", A::String},
         {"inviteCode", A::String}}}},
      {"logout_drasl", {M::Network, {}}},
      {"skin_status", {M::Network, {}}},
      {"apply_skin", {M::Network, {{"skinBase64", A::String}, {"skinModel", A::String}}}},
      {"launch_game", {M::Inline, {}}},
      {"launch_skyrend", {M::Inline, {}}},
      {"record_launcher_error",
       {M::Inline,
        {{"phase", A::String},
         {"summary", A::String},
         {"details", A::String},
         {"severity", A::OptionalString}}}},
      {"recent_errors", {M::Inline, {{"limit", A::UnsignedInt32}}}},
      {"flush_error_reports", {M::Worker, {}}},
  };
  const CommandRegistry registry = build_command_registry();
  EXPECT_EQ(registry.commands().size(), expected.size());
  for (const CommandSpec& spec : registry.commands()) {
    SCOPED_TRACE(spec.name);
    const auto found = expected.find(spec.name);
    ASSERT_NE(found, expected.end()) << "not a launcher command";
    EXPECT_EQ(spec.mode, found->second.mode);
    std::vector<std::pair<std::string, ArgType>> args;
    for (const ArgSpec& arg : spec.args) {
      args.emplace_back(arg.key, arg.type);
    }
    EXPECT_EQ(args, found->second.args);
  }
}

}  // namespace
}  // namespace quilmora
