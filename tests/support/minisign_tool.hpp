#pragma once
// A minisign key pair made by the real `minisign` command for one test, and
// signatures made with it, so the launcher's check meets the tool that
// release packages are really signed with.

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace quilmora::testing {

class MinisignTool {
 public:
  // Runs `minisign -G -W` (no password) in a folder of its own.
  MinisignTool();

  // The public key file's text, and the Base64 of it (the updater setting).
  const std::string& public_key_file() const { return m_public_key_file; }
  std::string public_key_base64() const;

  // Signs `file` with `minisign -S` (prehashed; `legacy` adds -l) and the
  // given trusted comment. Returns the .minisig file's text; the file itself
  // is removed again, so `file`'s folder keeps only what the test put there.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1765800000") const;

 private:
  TempDir m_dir;
  std::string m_public_key_file;
};

}  // namespace quilmora::testing
