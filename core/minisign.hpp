#pragma once
// Checking minisign signatures: the launcher's release packages are signed
// with minisign, and this is the check that stands between a downloaded
// package and the application folder.
//
// Both of minisign's signature algorithms are accepted: "ED" (the file is
// hashed with BLAKE2b-512 and the hash is signed with Ed25519) and the legacy
// "Ed" (the file itself is signed). The key id in the signature must be the
// configured key's, and the global signature over the signature and the
// trusted comment must verify, so neither can be swapped or edited.
//
// Failures are English texts of the updater's own. Thread-safe: no shared
// state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace quilmora {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  Ed25519PublicKey key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  MinisignKeyId key_id{};
  std::string signature;         // 64 bytes
  std::string trusted_comment;   // the text after "trusted comment: "
  std::string global_signature;  // 64 bytes
};

// The public key file's text: an "untrusted comment:" line and the Base64 key
// line ("Ed", key id, key). A line break after the key line is optional.
Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text);

// The same file given as the Base64 of its whole text (the updater setting).
Result<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view base64);

// A .minisig file's text: untrusted comment, signature line, trusted comment,
// global signature line. Anything missing, truncated or extra is refused.
Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

// Checks `signature` over the whole file at `file`. The file is streamed for
// "ED"; the legacy algorithm needs it whole in memory, as minisign itself does.
Result<void, std::string> verify_minisign_file(const std::filesystem::path& file,
                                               const MinisignSignature& signature,
                                               const MinisignPublicKey& key);

// The same over bytes in memory.
Result<void, std::string> verify_minisign(std::string_view message,
                                          const MinisignSignature& signature,
                                          const MinisignPublicKey& key);

}  // namespace quilmora
