// The launcher's window, with the self-update settings compiled in.

#include "shell/gtk/window_main.hpp"

int main(int /*argc*/, char** argv) {
  return quilmora::gtk::run_window(
      argv, [](const quilmora::Platform&) { return quilmora::UpdaterSettings::compiled_in(); });
}
