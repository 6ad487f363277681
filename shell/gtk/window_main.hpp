#pragma once
// The launcher's window process: builds the application, runs the setup step
// once the event loop has started, serves the page until the window closes or
// a signal or a self-update ends the loop, then runs the exit handler. The
// launcher and the demo window differ only in where their self-update
// settings come from.

#include "app/commands/app.hpp"
#include "app/commands/platform.hpp"

namespace quilmora::gtk {

// Runs the window process with `argv` (kept for a restart) and the updater
// settings `updater_settings` gives for the window's platform (called once,
// on the main thread, before the application is built). Returns only when the
// window cannot be built; otherwise the process ends inside.
int run_window(char** argv, UpdaterSettings (*updater_settings)(const Platform& platform));

}  // namespace quilmora::gtk
