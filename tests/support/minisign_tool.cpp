/*
 * Drives the minisign command to create a key pair and sign files with it. The constructor must
 * have made key.sec before sign() can use it, and both keep their files in the object's own
 * folder.
 */
#include "tests/support/minisign_tool.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "tests/support/tool_runner.hpp"

namespace quilmora::testing {

MinisignTool::MinisignTool() {
  run_tool_ok({"minisign", "-G", "-W", "-p", (m_dir / "key.pub").string(), "-s",
               (m_dir / "key.sec").string()});
  m_public_key_file = read_file(m_dir / "key.pub");
}

std::string MinisignTool::public_key_base64() const {
  // Encodes the whole file text, comment line included, not just the key line.
  return base64_encode(m_public_key_file);
}

std::string MinisignTool::sign(const std::filesystem::path& file, bool legacy,
                               const std::string& trusted_comment) const {
  const std::filesystem::path signature = m_dir / "signature.minisig";
  std::vector<std::string> argv = {"minisign", "-S",           "-s", (m_dir / "key.sec").string(),
                                   "-m",       file.string(),  "-x", signature.string(),
                                   "-t",       trusted_comment};
  if (legacy) {
    argv.push_back("-l");
  }
  run_tool_ok(argv);
  std::string text = read_file(signature);
  // Frees the fixed signature path, so the next call starts without an older result there.
  std::filesystem::remove(signature);
  return text;
}

}  // namespace quilmora::testing
