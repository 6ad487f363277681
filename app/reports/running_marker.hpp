#pragma once
// The running marker (diagnostics/launcher-running.marker): written at every
// start and removed at every orderly exit, so a marker found at start-up means
// the previous run ended without one (a crash, a forced quit, a power loss).
// That finding becomes an "unclean_shutdown" record.
//
// Start-up and exit work run on the shell's UI thread, inside the setup step
// and the exit handler.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/app.hpp"
#include "core/result.hpp"

namespace quilmora {

class CommandDispatcher;

inline constexpr std::string_view k_running_marker_file = "launcher-running.marker";

// "started_at=<unix seconds> launcher=<version> os=<os> arch=<arch>", one line
// without a line break.
std::string running_marker_text();

// The marker check and write under `data_root`: creates "diagnostics",
// records an "unclean_shutdown" (with the old marker's text, or empty when it
// is not readable UTF-8) when a regular marker file is there, and writes the
// marker afresh. True when such a marker was found. Fails with the system's
// text when the folder or the marker cannot be written; a failure to record
// is ignored.
Result<bool, std::string> check_and_write_running_marker(const std::filesystem::path& data_root);

// Removes the marker under `data_root`; every failure is ignored.
void remove_running_marker(const std::filesystem::path& data_root) noexcept;

// Whether this process's setup step found that the previous run ended
// uncleanly (its marker was still there). Set once by `diagnostics_startup`
// before any command runs; any thread may read it.
bool previous_run_unclean();
// For tests that run several start-ups in one process.
void reset_previous_run_unclean_for_tests();

// The diagnostics' part of the setup step: the marker check and write (and
// remembering whether the previous run ended uncleanly), the fault hook, and
// the dispatcher's fault observer (an exception escaping a command becomes an
// internal-fault record). Fails only where the marker cannot be written.
Result<void, std::string> diagnostics_startup(App& app, CommandDispatcher& dispatcher);

// The diagnostics' part of the exit handler: removes the marker.
void diagnostics_exit(App& app) noexcept;

}  // namespace quilmora
