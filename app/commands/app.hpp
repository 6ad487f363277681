#pragma once
// The application handle passed to every command: the platform services and
// the settings of this run.

#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/platform.hpp"

namespace quilmora {

// Settings of the launcher's self-update. Compiled in; the devserver may
// replace them from its command line.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release feed URLs, in order
  std::string public_key;              // Base64 of the minisign public key file

  static UpdaterSettings compiled_in();
};

class App {
 public:
  App(Platform& platform, UpdaterSettings updater)
      : m_platform(platform), m_updater(std::move(updater)) {}

  Platform& platform() const { return m_platform; }
  const UpdaterSettings& updater() const { return m_updater; }

  // Shorthands for the platform's folders.
  Result<std::filesystem::path, std::string> data_root() const { return m_platform.data_root(); }
  Result<std::filesystem::path, std::string> resource_dir() const {
    return m_platform.resource_dir();
  }

 private:
  Platform& m_platform;
  UpdaterSettings m_updater;
};

}  // namespace quilmora
