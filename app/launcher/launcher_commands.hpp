#pragma once
// The launcher's own small commands: launcher_version, open_game_folder and
// launcher_status.

#include "app/commands/command_registry.hpp"

namespace quilmora {

void register_launcher_commands(CommandRegistry& registry);

}  // namespace quilmora
