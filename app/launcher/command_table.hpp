#pragma once
// The table of every command the page can call. Each feature folder registers
// its own commands; this is the one place that gathers them, so nothing below
// the launcher folder knows the whole list.

#include "app/commands/command_registry.hpp"

namespace quilmora {

// Every command of the launcher, in registration order.
CommandRegistry build_command_registry();

}  // namespace quilmora
