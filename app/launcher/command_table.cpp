/*
 * Builds the command table by handing one registry to each feature's register function in turn,
 * then returns it by value. The calls' order is the table's order. A command added through them
 * also needs a row in the table test, which compares names, modes and arguments.
 */
#include "app/launcher/command_table.hpp"

#include "app/accounts/accounts.hpp"
#include "app/builds/build_update_commands.hpp"
#include "app/diagnostics/diagnostic_commands.hpp"
#include "app/launch/launch_commands.hpp"
#include "app/launcher/launcher_commands.hpp"
#include "app/self_update/self_update.hpp"
#include "app/skins/skins.hpp"

namespace quilmora {

CommandRegistry build_command_registry() {
  CommandRegistry registry;
  register_launcher_commands(registry);
  register_self_update_commands(registry);
  register_build_update_commands(registry);
  register_account_commands(registry);
  register_skin_commands(registry);
  register_launch_commands(registry);
  register_diagnostic_commands(registry);
  return registry;
}

}  // namespace quilmora
