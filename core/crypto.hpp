#pragma once
// Digests, signatures and Base64 for the build delivery, on OpenSSL libcrypto.
// The one place that talks to libcrypto for them.
//
// Thread-safe: no shared state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/launcher_error.hpp"

namespace quilmora {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// Strict standard Base64 (RFC 4648 section 4: `+` and `/`, `=` padding).
// Refuses anything but canonical text: missing or extra padding, white space
// or line breaks anywhere, characters outside the alphabet, and non-zero bits
// left over in the last character. Returns the decoded bytes.
std::optional<std::string> base64_decode_strict(std::string_view text);
std::string base64_encode(std::string_view bytes);

// Pure Ed25519 (RFC 8032) over `message` as given, no pre-hashing. False for a
// signature that is not exactly 64 bytes, a key that is not a point of the
// curve, a non-canonical signature, or a signature that does not match.
bool ed25519_verify(std::string_view message, std::string_view signature,
                    const Ed25519PublicKey& public_key);

// An Ed25519 secret key: the 32-byte seed of RFC 8032. Only the publishing
// tool signs; the launcher itself only verifies.
using Ed25519Seed = std::array<std::uint8_t, 32>;

// A new seed from the operating system's random source (OpenSSL's generator).
// Nothing when the generator fails.
std::optional<Ed25519Seed> ed25519_generate_seed();
// The public key that belongs to `seed`.
std::optional<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed);
// The 64-byte pure Ed25519 signature of `message`. Nothing when OpenSSL fails.
std::optional<std::string> ed25519_sign(std::string_view message, const Ed25519Seed& seed);

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, so a file can be hashed while it is written.
// One owner of its libcrypto state; movable, not shared between threads.
class Sha256Stream {
 public:
  // Nothing when libcrypto cannot start a digest.
  static std::optional<Sha256Stream> create();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  // False when libcrypto refuses the bytes; the stream is then unusable.
  [[nodiscard]] bool update(std::string_view bytes);
  // The digest of everything fed so far as 64 lowercase hexadecimal digits
  // (empty on a libcrypto failure). The stream starts over afterwards.
  std::string finish_hex();

 private:
  struct State;
  explicit Sha256Stream(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

// Feeds the first `length` bytes of the file at `path` to `hash` (the whole
// file when `length` is nothing), in 1 MiB chunks. Open and read errors, and a
// file shorter than `length`: Io, naming the file.
CoreResult<void> sha256_feed_file(const std::filesystem::path& path, Sha256Stream& hash,
                                  std::optional<std::uint64_t> length = std::nullopt);

// SHA-256 of the file at `path`, read in 1 MiB chunks (never whole), as 64
// lowercase hexadecimal digits. Open and read errors: Io, naming the file.
CoreResult<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace quilmora
