/*
 * Returns the compiled-in updater settings whatever platform the caller passes.
 */
#include "shell/gtk/window_updater_settings.hpp"

namespace quilmora::gtk {

UpdaterSettings window_updater_settings(const Platform& /*platform*/) {
  return UpdaterSettings::compiled_in();
}

}  // namespace quilmora::gtk
