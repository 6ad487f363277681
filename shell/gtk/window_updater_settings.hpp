#pragma once
// Where the window's self-update settings come from. The launcher links
// window_updater_settings.cpp: the compiled-in settings, nothing read at run
// time. The demo community's bundle links its own definition instead
// (demo/launcher/), which reads the demo's feed and key from its resources.
// Called once, on the main thread, before the application is built.

#include "app/commands/app.hpp"
#include "app/commands/platform.hpp"

namespace quilmora::gtk {

UpdaterSettings window_updater_settings(const Platform& platform);

}  // namespace quilmora::gtk
