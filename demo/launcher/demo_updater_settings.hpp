#pragma once
// The demo window's updater settings: the demo community's release feed and
// minisign key, which demo/setup.sh writes into the bundle's resources as
// "demo-updater.json" ({"endpoint": URL, "public_key": Base64}) because the
// demo's address and key are made at setup. Only the demo's window reads this
// file; the launcher's own build keeps its compiled-in settings. Without a
// readable file the settings are empty (no release feed), and the reason goes
// to standard error. Main thread, once.

#include "app/commands/app.hpp"
#include "app/commands/platform.hpp"

namespace quilmora::demo {

UpdaterSettings demo_updater_settings(const Platform& platform);

}  // namespace quilmora::demo
