#pragma once
// An Ed25519 signer independent of the launcher's code: a key made by the
// `openssl` command, and signatures made by `openssl pkeyutl -sign -rawin`,
// which is pure Ed25519 over the bytes as given.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace quilmora::testing {

class OpensslSigner {
 public:
  // Generates a fresh key in a private temporary folder. Fails the calling
  // test (ADD_FAILURE) when the command does not work.
  OpensslSigner();

  const std::array<std::uint8_t, 32>& public_key() const { return m_public_key; }
  // The 32 raw key bytes in standard Base64, as a channel file carries them.
  std::string public_key_b64() const;
  // The 64-byte signature over `message`, in standard Base64 (no line break).
  std::string sign_b64(std::string_view message) const;

 private:
  TempDir m_dir;
  std::array<std::uint8_t, 32> m_public_key{};
};

// Runs `command` with /bin/sh; true when it exits with status 0.
bool run_shell(const std::string& command);
// The standard output of `command` run with /bin/sh.
std::string shell_output(const std::string& command);

}  // namespace quilmora::testing
