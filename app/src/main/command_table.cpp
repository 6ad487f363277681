/*
 * Builds the table of commands: each register function adds its own group to one local registry,
 * which is returned by value, so every call gives the caller a separate table.
 */
#include "main/accounts.hpp"
#include "main/build_update_commands.hpp"
#include "main/command_registry.hpp"
#include "main/diagnostic_commands.hpp"
#include "main/self_update.hpp"
#include "main/shell_commands.hpp"
#include "main/skins.hpp"

namespace quilmora {

CommandRegistry build_command_registry() {
  CommandRegistry registry;
  register_shell_commands(registry);
  register_self_update_commands(registry);
  register_build_update_commands(registry);
  register_account_commands(registry);
  register_skin_commands(registry);
  register_game_and_diagnostics_commands(registry);
  return registry;
}

}  // namespace quilmora
