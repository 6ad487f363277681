/*
 * Makes an Ed25519 key pair and signatures by running the openssl command, passing data through
 * files in the signer's temporary folder. The constructor writes key.pem, which sign_b64() reads
 * again for each signature, and keeps the raw public key in memory. Failures are reported to the
 * running test instead of being thrown.
 */
#include "tests/support/ed25519_signer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/crypto.hpp"

namespace quilmora::testing {

bool run_shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  std::size_t got = 0;
  // Appends by byte count, so output containing zero bytes comes through whole.
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, got);
  }
  ::pclose(pipe);
  return out;
}

OpensslSigner::OpensslSigner() {
  const std::string key = (m_dir / "key.pem").string();
  const std::string der = (m_dir / "public.der").string();
  if (!run_shell("openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null") ||
      !run_shell("openssl pkey -in '" + key + "' -pubout -outform DER -out '" + der + "'")) {
    ADD_FAILURE() << "openssl could not make an Ed25519 key";
    return;
  }
  // The DER SubjectPublicKeyInfo of an Ed25519 key ends with the raw key.
  const std::string encoded = read_file(der);
  if (encoded.size() < 32) {
    ADD_FAILURE() << "unexpected public key encoding";
    return;
  }
  // The usual encoding is 44 bytes long, so this skips a 12-byte header and keeps bytes 12 to 43.
  const std::string raw = encoded.substr(encoded.size() - 32);
  for (std::size_t i = 0; i < 32; ++i) {
    m_public_key[i] = static_cast<std::uint8_t>(raw[i]);
  }
}

std::string OpensslSigner::public_key_b64() const {
  return base64_encode(
      std::string_view(reinterpret_cast<const char*>(m_public_key.data()), m_public_key.size()));
}

// Each call reuses message.bin and signature.bin, so calls on one signer must not overlap. A
// 64-byte signature becomes 88 Base64 characters; a failed command gives an empty string.
std::string OpensslSigner::sign_b64(std::string_view message) const {
  const std::string input = (m_dir / "message.bin").string();
  const std::string output = (m_dir / "signature.bin").string();
  write_file(input, message);
  if (!run_shell("openssl pkeyutl -sign -rawin -inkey '" + (m_dir / "key.pem").string() +
                 "' -in '" + input + "' -out '" + output + "'")) {
    ADD_FAILURE() << "openssl could not sign";
    return {};
  }
  return base64_encode(read_file(output));
}

}  // namespace quilmora::testing
