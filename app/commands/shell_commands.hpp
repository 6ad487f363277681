#pragma once
// The launcher's own small commands: launcher_version and open_game_folder.

#include "app/commands/command_registry.hpp"

namespace quilmora {

void register_shell_commands(CommandRegistry& registry);

}  // namespace quilmora
