// The demo community's window: the launcher's window with the demo's
// self-update settings.

#include "demo/launcher/demo_updater_settings.hpp"
#include "shell/gtk/window_main.hpp"

int main(int /*argc*/, char** argv) {
  return quilmora::gtk::run_window(argv, &quilmora::demo::demo_updater_settings);
}
