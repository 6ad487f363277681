#pragma once
// The watch over a started game: waits for the Java process on a thread of
// its own and, when the game ends badly (a non-zero exit status or a signal),
// records a critical event with crash evidence and sends it at once. A game
// that exits with status 0 leaves no trace in the history.
//
// However the game ends, the watch frees its build's game slot
// (app/builds/running_games.hpp) and tells the page with the event
// "game-exited": {"build", "pid", "exit_code" (null after a signal), "signal"
// (null after an exit), "crashed"}, in that order. The slot is freed before
// the event goes out, so a launch that the event prompts is not refused.
// Every other failure inside the watch ends it quietly.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/builds/game_builds.hpp"
#include "app/commands/platform.hpp"
#include "app/launch/launch_profile.hpp"
#include "core/result.hpp"

namespace quilmora {

inline constexpr std::size_t k_log_tail_bytes = 98304;
inline constexpr std::size_t k_crash_file_tail_bytes = 131072;
inline constexpr std::string_view k_game_exited_event = "game-exited";

// What the launch hands over; the watch owns it from then on.
struct GameWatch {
  pid_t pid = 0;  // the game, a child of this process unless adopted
  std::filesystem::path data_root;
  std::filesystem::path working_directory;  // expanded
  std::filesystem::path log_path;
  LaunchProfile profile;
  std::string access_token;  // of the session signed in at launch; may be empty
  // The build whose slot the launch claimed; none: no slot to free.
  const GameBuild* build = nullptr;
  // Where "game-exited" goes; none: nowhere. The shells keep their platform
  // until the process ends, so it outlives every watch.
  Platform* events = nullptr;
  // Set for a game that an earlier run of the launcher started, so no child
  // of this process: its start time (os::process_start_stamp). Such a game is
  // asked after until it is gone, and its ending is not known.
  std::optional<std::uint64_t> adopted_started;
};

// How a watched game ended, as the page is told.
struct GameEnding {
  std::optional<int> exit_code;  // the exit status, when the game exited
  std::optional<int> signal;     // the signal's number, when one ended it
  bool crashed = false;          // a non-zero exit or a signal
};

// The "game-exited" payload for `build`'s game `pid`.
OrderedJson game_exited_payload(const GameBuild& build, pid_t pid, const GameEnding& ending);

// Starts the watch on a new detached thread. Fails with the system's text
// when no thread can be made (the game then runs unwatched).
Result<void, std::string> start_game_watch(GameWatch watch);

// The watch itself, on the calling thread: waits for the game, reaps it and
// handles its ending. Returns when the report (if any) is handled.
void run_game_watch(const GameWatch& watch) noexcept;

// Tests only: waits until no watch runs; false when `limit` passes first.
bool wait_for_game_watches(std::chrono::milliseconds limit);

// The evidence of a crash: up to three sections joined by an empty line, each
// a header line and a file tail: the log ("=== game-latest.log ===", last
// 98,304 bytes), then the newest crash file of "crash-reports" in the working
// folder, then the newest in the working folder itself ("=== <name> ===",
// last 131,072 bytes each). Unreadable or missing files are left out. Crash
// files are regular files whose lower-cased name starts with "crash-" or
// "hs_err_pid" or ends with ".dmp". Never fails.
std::string crash_evidence(const std::filesystem::path& working_directory,
                           const std::filesystem::path& log_path);

// The last `count` bytes of `path` as text, ill-formed UTF-8 replaced by
// U+FFFD. Fails with the system's text.
Result<std::string, std::string> read_log_tail(const std::filesystem::path& path,
                                               std::size_t count);

}  // namespace quilmora
