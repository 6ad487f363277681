/*
 * Fills the self-update settings from one feed address and key fixed at compile time.
 */
#include "app/commands/app.hpp"

namespace quilmora {

UpdaterSettings UpdaterSettings::compiled_in() {
  UpdaterSettings settings;
  settings.endpoints = {QUILMORA_UPDATER_ENDPOINT};
  settings.public_key = QUILMORA_UPDATER_PUBKEY;
  return settings;
}

}  // namespace quilmora
