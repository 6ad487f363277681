/*
 * Checks that minisign signatures verify and that altered ones are refused with the exact error
 * text. Each parameterised test starts from a fixture that writes a package file, reads the tool's
 * public key and signs the file, once prehashed and once in the legacy form. Alterations split the
 * signature text into lines, change one part and join it again, then go through parsing and
 * verification as one step. A separate test covers the public key file and the bare Base64 key.
 */
#include "core/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>

#include "core/crypto.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

// A final newline adds no empty last line: "a\nb\n" and "a\nb" both give {"a", "b"}, and empty
// text gives no lines. Empty lines in the middle are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further newline, end is npos and the count is huge; substr cuts it at the end of
    // the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

// Ends each line with a newline, so it restores what lines_of split only if that text ended with
// one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line + "\n";
  }
  return out;
}

// Replaces the key id inside the Base64 signature line, keeping it valid
// Base64 of the right length.
std::string with_key_id(const std::string& signature_file, std::uint8_t first_byte) {
  auto lines = lines_of(signature_file);
  auto bytes = base64_decode_strict(lines[1]);
  (*bytes)[2] = static_cast<char>(first_byte);
  lines[1] = base64_encode(*bytes);
  return join_lines(lines);
}

// Members are public: the alteration table reaches them from lambdas.
class MinisignCheck : public ::testing::TestWithParam<bool> {
 public:
  // Runs before each test, so every test signs its own file. If the key does not parse, the ASSERT
  // ends SetUp and the test body is skipped.
  void SetUp() override {
    m_file = m_dir / "package.zip";
    testing::write_file(m_file, std::string(300000, 'q') + "payload");
    auto key = parse_minisign_public_key_base64(m_tool.public_key_base64());
    ASSERT_OK(key);
    m_key = *key;
    // Signing comes after the file is written; a test that rewrites the file later keeps this
    // signature of the old content.
    m_signature_file = m_tool.sign(m_file, legacy());
  }
  bool legacy() const { return GetParam(); }

  // Joins parse errors and verify errors in one result, so a table row needs only a text,
  // whichever stage refuses it.
  Result<void, std::string> verify_text(const std::string& signature_file) const {
    auto signature = parse_minisign_signature(signature_file);
    if (!signature) {
      return fail(signature.error());
    }
    return verify_minisign_file(m_file, *signature, m_key);
  }

  testing::TempDir m_dir;
  testing::MinisignTool m_tool;
  std::filesystem::path m_file;
  MinisignPublicKey m_key;
  std::string m_signature_file;
};

TEST_P(MinisignCheck, AcceptsWhatMinisignSigned) {
  auto signature = parse_minisign_signature(m_signature_file);
  ASSERT_OK(signature);
  EXPECT_EQ(signature->prehashed, !legacy());
  EXPECT_EQ(signature->trusted_comment, "timestamp:1765800000");
  // The same signature has to hold both for the file on disk and for its bytes in memory.
  EXPECT_OK(verify_minisign_file(m_file, *signature, m_key));
  EXPECT_OK(verify_minisign(testing::read_file(m_file), *signature, m_key));
}

TEST_P(MinisignCheck, RefusesEveryAlteration) {
  // The signature only exists after SetUp, so a row stores a function that builds the altered text
  // from the fixture instead of the text itself.
  struct Case {
    const char* name;
    std::function<std::string(const MinisignCheck&)> signature_file;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"another key",
       [](const MinisignCheck& self) {
         testing::MinisignTool other;
         return other.sign(self.m_file, self.legacy());
       },
       "the package was signed with a different key"},
      {"another key under our key id",
       [](const MinisignCheck& self) {
         testing::MinisignTool other;
         auto lines = lines_of(other.sign(self.m_file, self.legacy()));
         auto bytes = base64_decode_strict(lines[1]);
         auto ours = base64_decode_strict(lines_of(self.m_signature_file)[1]);
         // With our key id copied over, the key id comparison passes and only the signature itself
         // can give the other key away.
         bytes->replace(2, 8, ours->substr(2, 8));
         lines[1] = base64_encode(*bytes);
         return join_lines(lines);
       },
       "the package signature does not verify"},
      {"wrong key id",
       [](const MinisignCheck& self) {
         auto bytes = base64_decode_strict(lines_of(self.m_signature_file)[1]);
         return with_key_id(self.m_signature_file,
                            static_cast<std::uint8_t>(static_cast<std::uint8_t>((*bytes)[2]) ^ 1));
       },
       "the package was signed with a different key"},
      {"tampered trusted comment",
       [](const MinisignCheck& self) {
         auto lines = lines_of(self.m_signature_file);
         // Only the last digit differs from the signed comment. The package signature still holds;
         // the global signature, which covers the trusted comment, does not.
         lines[2] = "trusted comment: timestamp:1765800001";
         return join_lines(lines);
       },
       "the signature's trusted comment does not verify"},
      {"truncated signature line",
       [](const MinisignCheck& self) {
         auto lines = lines_of(self.m_signature_file);
         // Four characters are one whole Base64 group, so the line still has a valid length but
         // decodes to 72 bytes instead of 74.
         lines[1].resize(lines[1].size() - 4);
         return join_lines(lines);
       },
       "the package signature line is malformed"},
      {"truncated global signature line",
       [](const MinisignCheck& self) {
         auto lines = lines_of(self.m_signature_file);
         // The 64-byte global signature takes 88 characters; 84 of them give 63 bytes.
         lines[3].resize(lines[3].size() - 4);
         return join_lines(lines);
       },
       "the package signature's global signature is malformed"},
      {"missing global signature line",
       [](const MinisignCheck& self) {
         auto lines = lines_of(self.m_signature_file);
         lines.pop_back();
         return join_lines(lines);
       },
       "the package signature is not a minisign signature file"},
      {"unknown algorithm",
       [](const MinisignCheck& self) {
         auto lines = lines_of(self.m_signature_file);
         auto bytes = base64_decode_strict(lines[1]);
         bytes->replace(0, 2, "EE");
         lines[1] = base64_encode(*bytes);
         return join_lines(lines);
       },
       "the package signature uses an unknown algorithm"},
      {"algorithm switched",
       [](const MinisignCheck& self) {
         auto lines = lines_of(self.m_signature_file);
         auto bytes = base64_decode_strict(lines[1]);
         // Both ids are known, so parsing succeeds. The signature then fails because "Ed" signs
         // the content and "ED" signs its hash.
         bytes->replace(0, 2, self.legacy() ? "ED" : "Ed");
         lines[1] = base64_encode(*bytes);
         return join_lines(lines);
       },
       "the package signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(verify_text(c.signature_file(*this)), c.error);
  }
}

TEST_P(MinisignCheck, RefusesATamperedPackage) {
  // The length stays 300007 bytes and only the last one changes, so a check that stopped early or
  // compared sizes would miss it.
  testing::write_file(m_file, std::string(300000, 'q') + "payloaD");
  EXPECT_ERROR_TEXT(verify_text(m_signature_file), "the package signature does not verify");
}

// The parameter is what legacy() returns: false runs the prehashed form, true the legacy one.
INSTANTIATE_TEST_SUITE_P(Algorithms, MinisignCheck, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Legacy" : "Prehashed"; });

TEST(MinisignPublicKey, ReadsTheToolsKeyFileAndRefusesOtherText) {
  testing::MinisignTool tool;
  auto key = parse_minisign_public_key(tool.public_key_file());
  ASSERT_OK(key);
  // The tool prints the key id as a little-endian number in hex, without
  // leading zeros, at the end of the untrusted comment.
  std::uint64_t key_number = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Byte i is worth 256 to the power i: an id of 34 12 followed by zeros becomes 0x1234 and
    // prints as "1234".
    key_number |= static_cast<std::uint64_t>(key->key_id[i]) << (8 * i);
  }
  // Eight bytes give at most 16 hex digits, plus the terminating NUL.
  char hex[17] = {};
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(key_number));
  EXPECT_EQ(lines_of(tool.public_key_file())[0],
            std::string("untrusted comment: minisign public key ") + hex);

  const std::string key_line = lines_of(tool.public_key_file())[1];
  // The rows are a key without its comment line, a key cut from 56 to 40 characters (30 bytes
  // instead of 42), and a file with a third line.
  const struct {
    std::string text;
    const char* error;
  } bad[] = {
      {key_line + "\n", "the public key is not a minisign public key file"},
      {"untrusted comment: k\n" + key_line.substr(0, 40) + "\n",
       "the public key line is not a minisign Ed25519 key"},
      {"untrusted comment: k\n" + key_line + "\nextra\n",
       "the public key is not a minisign public key file"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_ERROR_TEXT(parse_minisign_public_key(c.text), c.error);
  }
  // The bare key has its own entry point and its own error text; the spaces and the "!" are
  // outside the Base64 alphabet.
  EXPECT_ERROR_TEXT(parse_minisign_public_key_base64("not base64!"),
                    "the public key setting is not Base64");
}

}  // namespace
}  // namespace quilmora
