#include "main/accounts.hpp"
#include "main/command_registry.hpp"
#include "main/shell_commands.hpp"

namespace quilmora {

CommandRegistry build_command_registry() {
  CommandRegistry registry;
  register_shell_commands(registry);
  register_account_commands(registry);
  return registry;
}

}  // namespace quilmora
