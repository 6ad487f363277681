#pragma once
// The surroundings of an account operation in tests: a temporary data root and
// resource folder on a FakePlatform, an App over them, and a fresh session
// cache. Header-only; for app tests.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/accounts/session_store.hpp"
#include "app/commands/app.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora::testing {

class AccountEnv {
 public:
  AccountEnv() { SESSION_CACHE.reset_for_tests(); }
  ~AccountEnv() { SESSION_CACHE.reset_for_tests(); }
  AccountEnv(const AccountEnv&) = delete;
  AccountEnv& operator=(const AccountEnv&) = delete;

  App& app() { return m_app; }
  FakePlatform& platform() { return m_platform; }
  std::filesystem::path data_root() const { return m_dir / "data"; }
  std::filesystem::path resource_dir() const { return m_dir / "resources"; }
  std::filesystem::path session_file() const { return data_root() / "session.json"; }

  // Ships a service-config.json with these values.
  void write_config(std::string_view auth_api,
                    std::string_view server_address = "play.quilmora.example:25565") {
    write_config_text("{\"auth_api\":\"" + std::string(auth_api) + "\",\"server_address\":\"" +
                      std::string(server_address) + "\"}");
  }
  void write_config_text(std::string_view text) {
    std::filesystem::create_directories(resource_dir());
    write_file(resource_dir() / "service-config.json", text);
  }

 private:
  TempDir m_dir;
  FakePlatform m_platform{m_dir / "data", m_dir / "resources"};
  App m_app{m_platform, UpdaterSettings{}};
};

}  // namespace quilmora::testing
