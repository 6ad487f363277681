#pragma once
// The games this launcher has started and still watches, one slot a build.
// A launch claims its build's slot before it starts the game and the game
// watch frees it when the game has ended (a failed start frees it at once).
// Work that must not run under a live game (replacing its files, replacing
// the launcher) asks here first; replacing a build's files also asks after
// the games that earlier runs of the launcher started (recorded_game_running).
//
// Any thread; every call takes one process-wide lock for a moment.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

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

// The slots hold the games of this run of the launcher only. A game outlives
// the launcher that started it, so each started game is also recorded in its
// build root ("running-game.json": its process id and start time), for the
// launcher's later runs. The watch removes the record when it sees the game
// end; a launcher that ended first leaves it behind.
//
// Records the game `pid` as the one running from `build_root`. Errors are
// ignored: without the record only a later run of the launcher misses it.
void record_started_game(const std::filesystem::path& build_root, pid_t pid);

// Removes the record; errors are ignored.
void forget_started_game(const std::filesystem::path& build_root);

// True when the record names a process that still runs: the same process,
// started when the record says (an id given to a later process does not
// count). A record of a game that has ended, or one that cannot be read, is
// removed.
bool recorded_game_running(const std::filesystem::path& build_root);

// The recorded game that still runs, as recorded_game_running finds it.
struct RecordedGame {
  pid_t pid = 0;
  std::uint64_t started = 0;  // os::process_start_stamp of the game
};
std::optional<RecordedGame> recorded_game(const std::filesystem::path& build_root);

}  // namespace quilmora
