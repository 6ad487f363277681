#pragma once
// launcher_status: the page's first call. Where the data lives, the main
// build's active version and whether it can be launched, how many errors the
// history holds (of the newest 200) and which game server the launcher plays
// on.

#include "app/commands/command_registry.hpp"

namespace quilmora {

// {data_root, active, profile_ready, error_count, server_address,
// previous_run_unclean} in this order; the last says whether this run's start
// found that the previous one ended uncleanly, so the page can tell the
// player once. `active` is null when active.json is missing or not a valid record;
// that is never an error. Fails with the data root's, the history's or the
// service configuration's text. Changes no file, except that the history is
// created when missing.
CommandResult launcher_status(App& app, const CommandCall& call);

}  // namespace quilmora
