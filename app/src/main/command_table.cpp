#include "main/accounts.hpp"
#include "main/command_registry.hpp"
#include "main/diagnostic_commands.hpp"
#include "main/shell_commands.hpp"

namespace quilmora {

CommandRegistry build_command_registry() {
  CommandRegistry registry;
  register_shell_commands(registry);
  register_account_commands(registry);
  register_game_and_diagnostics_commands(registry);
  return registry;
}

}  // namespace quilmora
