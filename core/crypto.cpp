/*
 * Wraps libcrypto for SHA-256 and Ed25519, and does Base64 by hand. Files are hashed through
 * Sha256Stream: sha256_file creates one, sha256_feed_file pushes the chunks in, and finish_hex
 * takes the digest. The Ed25519 functions keep nothing between calls and rebuild the key from its
 * raw bytes each time. Failures come back as false, nothing, an empty string or an Io error,
 * depending on the return type, so callers have to check each result.
 */
#include "core/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "core/openssl_handle.hpp"
#include "core/unique_fd.hpp"

namespace quilmora {
namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t k_digest_chunk = 1024 * 1024;

// Gives -1 for anything outside the alphabet, '=' included; the decoder relies on that to refuse
// misplaced padding.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xaf becomes "af".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
  // Empty text passes this check and decodes to an empty string, which is not the same as nothing.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      // Padding counts only in the last two places of the last group. Any other '=' falls through
      // to base64_value and is refused there.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      // Data after padding ("ab=c") or padding anywhere but the end.
      if (padding > 0) {
        return std::nullopt;
      }
      v[j] = base64_value(c);
      if (v[j] < 0) {
        return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and a zero for the padding, so
    // 0x4D6100; the top two bytes, "Ma", are kept.
    const unsigned triple = (static_cast<unsigned>(v[0]) << 18) |
                            (static_cast<unsigned>(v[1]) << 12) |
                            (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // Canonical form: bits that the padding drops must be zero, or two texts
    // would decode to the same bytes.
    if ((padding == 1 && (triple & 0xff) != 0) || (padding == 2 && (triple & 0xffff) != 0)) {
      // "TWF=" ends here: its triple is 0x4D6140, and the 0x40 lies in the byte that the padding
      // drops.
      return std::nullopt;
    }
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (padding < 2)
      out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (padding < 1)
      out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte above 0x7f would otherwise widen to a negative
    // number and overwrite its neighbours' bits.
    const unsigned triple = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(k_alphabet[(triple >> 18) & 63]);
    out.push_back(k_alphabet[(triple >> 12) & 63]);
    out.push_back(k_alphabet[(triple >> 6) & 63]);
    out.push_back(k_alphabet[triple & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The unused low bits stay zero, as the strict decoder demands. A lone "M" (0x4D) becomes
    // 0x4D0000, whose top two 6-bit values are 19 and 16, so "TQ==".
    unsigned triple = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      triple |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out.push_back(k_alphabet[(triple >> 18) & 63]);
    out.push_back(k_alphabet[(triple >> 12) & 63]);
    out.push_back(rest == 2 ? k_alphabet[(triple >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool ed25519_verify(std::string_view message, std::string_view signature,
                    const Ed25519PublicKey& public_key) {
  if (signature.size() != 64) {
    return false;
  }
  // libcrypto checks that the key decodes to a curve point and that the
  // signature's scalar is canonical as part of verification.
  EvpPkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) {
    return false;
  }
  // The digest argument is null because Ed25519 hashes internally and accepts no separate digest.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a match. Errors may be negative, which would turn into true without the
  // comparison.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<Ed25519Seed> ed25519_generate_seed() {
  Ed25519Seed seed{};
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return std::nullopt;
  }
  return seed;
}

std::optional<Ed25519PublicKey> ed25519_public_key(const Ed25519Seed& seed) {
  EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  Ed25519PublicKey public_key{};
  // Goes in as the room available and comes back as the bytes written, hence the second check
  // below.
  std::size_t length = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return std::nullopt;
  }
  return public_key;
}

std::optional<std::string> ed25519_sign(std::string_view message, const Ed25519Seed& seed) {
  EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::nullopt;
  }
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // Signs in one call, since Ed25519 needs the whole message and has no update step. `length` is
  // again both capacity and result.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size()) {
    return std::nullopt;
  }
  return signature;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // On failure the result is empty, which cannot equal a real 64-digit digest.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return hex_lower(digest, length);
}

// Defined here so that the header needs no libcrypto types. The destructor and the moves are
// defaulted below it because unique_ptr must see the complete type to delete it.
struct Sha256Stream::State {
  EvpMdCtx ctx;
};

Sha256Stream::Sha256Stream(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

std::optional<Sha256Stream> Sha256Stream::create() {
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_MD_CTX_new());
  if (!state->ctx || EVP_DigestInit_ex(state->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  return Sha256Stream(std::move(state));
}

// Needs a live m_state: a stream that has been moved from may only be assigned to or destroyed.
bool Sha256Stream::update(std::string_view bytes) {
  return EVP_DigestUpdate(m_state->ctx.get(), bytes.data(), bytes.size()) == 1;
}

std::string Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A finished context takes no more data until it is initialised again. If that restart fails,
  // the digest is given up too and the caller gets an empty string.
  if (EVP_DigestFinal_ex(m_state->ctx.get(), digest, &length) != 1 ||
      EVP_DigestInit_ex(m_state->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return hex_lower(digest, length);
}

// Neither resets nor finishes `hash`, so a caller can add further data before or after the file.
// After an error the hash may already hold some of the file's chunks.
CoreResult<void> sha256_feed_file(const std::filesystem::path& path, Sha256Stream& hash,
                                  std::optional<std::uint64_t> length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail(LauncherError::io_errno(errno, path.string()));
  }
#ifdef POSIX_FADV_SEQUENTIAL
  // Tell the kernel we read front to back so read-ahead stays ahead of the
  // hash. Only a hint, and not every system has it (macOS does not).
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  // Not zero-filled: an install hashes hundreds of files, one buffer each.
  const std::unique_ptr<char[]> buffer(new char[k_digest_chunk]);
  // Without a length the limit is too large to be reached and end of file stops the loop. A length
  // of 0 reads nothing, though the file must still open.
  std::uint64_t left = length.value_or(UINT64_MAX);
  while (left > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, k_digest_chunk));
    const ssize_t got = ::read(fd.get(), buffer.get(), want);
    if (got < 0) {
      // A signal interrupted the read before any data came; `left` is unchanged, so the same read
      // is tried again.
      if (errno == EINTR) {
        continue;
      }
      return fail(LauncherError::io_errno(errno, path.string()));
    }
    // End of file. `left` is still above zero here, so with a given length the file is too short.
    if (got == 0) {
      if (length) {
        return fail(LauncherError::io(path.string() + " is shorter than expected"));
      }
      break;
    }
    if (!hash.update({buffer.get(), static_cast<std::size_t>(got)})) {
      return fail(LauncherError::io("SHA-256 update failed"));
    }
    // Subtracts what arrived and not what was asked for, as a read may return less. For a length
    // of 1.5 MiB, full reads take 1 MiB and then 0.5 MiB.
    left -= static_cast<std::uint64_t>(got);
  }
  return {};
}

CoreResult<std::string> sha256_file(const std::filesystem::path& path) {
  auto hash = Sha256Stream::create();
  if (!hash) {
    return fail(LauncherError::io("cannot start SHA-256"));
  }
  if (auto fed = sha256_feed_file(path, *hash); !fed) {
    return fail(std::move(fed).error());
  }
  std::string digest = hash->finish_hex();
  if (digest.empty()) {
    return fail(LauncherError::io("SHA-256 finish failed"));
  }
  return digest;
}

}  // namespace quilmora
