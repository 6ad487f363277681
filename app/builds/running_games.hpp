#pragma once
// The games this launcher has started and still watches, one slot a build.
// A launch claims its build's slot before it starts the game and the game
// watch frees it when the game has ended (a failed start frees it at once).
// Work that must not run under a live game (replacing its files, replacing
// the launcher) asks here first.
//
// Any thread; every call takes one process-wide lock for a moment.

#include <sys/types.h>

#include "app/builds/game_builds.hpp"

namespace quilmora {

// Claims `build`'s slot. False, with nothing changed, while a game of that
// build is claimed or running.
[[nodiscard]] bool claim_game_slot(const GameBuild& build);

// Records the started game's process id in a claimed slot.
void set_game_slot_pid(const GameBuild& build, pid_t pid);

// Frees `build`'s slot; nothing happens when it is free.
void release_game_slot(const GameBuild& build);

// True while `build`'s slot is claimed (a game starting or running).
bool game_running(const GameBuild& build);

// True while any build's slot is claimed.
bool any_game_running();

}  // namespace quilmora
