/*
 * Reads minisign public keys and signatures and checks a message or a file against them. The
 * parsers split the text into lines, decode the Base64 ones and cut the fields out at fixed
 * offsets. The verifiers then go through three checks in order: the key id, the signature over the
 * content, and the global signature that covers the trusted comment. Content is signed either
 * directly or through its BLAKE2b-512 digest, and the parsed signature's prehashed flag picks the
 * path. Failures come back as text, and no state is kept between calls.
 */
#include "core/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "core/openssl_handle.hpp"

namespace quilmora {
namespace {

constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";
// Both layouts begin with a 2-byte algorithm tag and an 8-byte key id. The key has 32 more bytes,
// 42 in all, and the signature has 64 more, 74 in all.
constexpr std::size_t k_key_bytes = 2 + 8 + 32;
constexpr std::size_t k_signature_bytes = 2 + 8 + 64;

// Splits at "\n", dropping one "\r" before each break (files edited on
// Windows) and the empty piece after a final break.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", while
  // an empty line in the middle is kept and counts towards the line totals the parsers check.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

MinisignKeyId key_id_of(std::string_view bytes) {
  MinisignKeyId id{};
  // Copies as many bytes as the id holds without looking at the length of `bytes`, so the caller
  // must pass a slice that is long enough.
  std::copy_n(bytes.begin(), id.size(), reinterpret_cast<char*>(id.data()));
  return id;
}

// Hashes with BLAKE2b-512 through `feed`, which hands every chunk to the
// supplied update function and reports whether reading worked.
template <typename Feed>
Result<std::string, std::string> blake2b512(Feed&& feed) {
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    return fail(std::string("BLAKE2b-512 is not available"));
  }
  auto update = [&ctx](std::string_view chunk) {
    return EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) == 1;
  };
  // A failure to read comes back through `feed` with its own text and is passed on, so no digest
  // is made from partial input.
  if (auto fed = feed(update); !fed) {
    return fail(fed.error());
  }
  // The digest stays as 64 raw bytes, not hex, because these bytes are what the signature is
  // checked against.
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) !=
          1 ||
      length != 64) {
    return fail(std::string("BLAKE2b-512 failed"));
  }
  return digest;
}

Result<void, std::string> check_key_id(const MinisignSignature& signature,
                                       const MinisignPublicKey& key) {
  // The id is a plain label, so a match proves nothing about the content. It picks out the wrong
  // key early, with a clearer message than a failed signature.
  if (signature.key_id != key.key_id) {
    return fail(std::string("the package was signed with a different key"));
  }
  return {};
}

// The global signature covers the file signature and the trusted comment, so
// the comment cannot be edited and the signature cannot be lifted onto
// another comment.
Result<void, std::string> check_global(const MinisignSignature& signature,
                                       const MinisignPublicKey& key) {
  // The signed text is the 64 signature bytes without tag and key id, followed directly by the
  // comment without its prefix or line break.
  if (!ed25519_verify(signature.signature + signature.trusted_comment, signature.global_signature,
                      key.key)) {
    return fail(std::string("the signature's trusted comment does not verify"));
  }
  return {};
}

Result<void, std::string> check_message(std::string_view signed_bytes,
                                        const MinisignSignature& signature,
                                        const MinisignPublicKey& key) {
  if (!ed25519_verify(signed_bytes, signature.signature, key.key)) {
    return fail(std::string("the package signature does not verify"));
  }
  return {};
}

// Hands the rest of `in` to `take` in 1 MiB chunks; `take` returns false to
// report that it could not use a chunk.
template <typename Take>
Result<void, std::string> read_chunks(std::ifstream& in, const std::filesystem::path& file,
                                      Take&& take) {
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last, short read sets the stream's fail state but still delivers bytes, so the count is
    // used before the stream is tested again. A file of 2.5 MiB arrives as 1, 1 and 0.5 MiB; an
    // empty file never reaches `take`.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0 && !take(std::string_view(buffer.data(), got))) {
      return fail(std::string("BLAKE2b-512 failed"));
    }
  }
  // Reaching the end also sets failbit, so only badbit is taken as a read error.
  if (in.bad()) {
    return fail("cannot read " + file.string());
  }
  return {};
}

}  // namespace

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  // The line count is tested first because the code below indexes both lines.
  if (lines.size() != 2 || !lines[0].starts_with(k_untrusted_prefix)) {
    return fail(std::string("the public key is not a minisign public key file"));
  }
  const auto bytes = base64_decode_strict(lines[1]);
  // A public key carries the tag "Ed" even when the signatures made with it are prehashed ones
  // tagged "ED".
  if (!bytes || bytes->size() != k_key_bytes || bytes->substr(0, 2) != "Ed") {
    return fail(std::string("the public key line is not a minisign Ed25519 key"));
  }
  MinisignPublicKey key;
  key.key_id = key_id_of(std::string_view(*bytes).substr(2, 8));
  // Offset 10 skips the tag (2) and the key id (8); the key fills the rest.
  std::copy_n(bytes->begin() + 10, key.key.size(), reinterpret_cast<char*>(key.key.data()));
  return key;
}

Result<MinisignPublicKey, std::string> parse_minisign_public_key_base64(std::string_view base64) {
  // The setting holds the whole two-line key file in Base64, so the key itself is decoded twice:
  // the file here and its second line in the parser.
  const auto text = base64_decode_strict(base64);
  if (!text) {
    return fail(std::string("the public key setting is not Base64"));
  }
  return parse_minisign_public_key(*text);
}

Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() != 4 || !lines[0].starts_with(k_untrusted_prefix) ||
      !lines[2].starts_with(k_trusted_prefix)) {
    return fail(std::string("the package signature is not a minisign signature file"));
  }
  const auto signature_line = base64_decode_strict(lines[1]);
  if (!signature_line || signature_line->size() != k_signature_bytes) {
    return fail(std::string("the package signature line is malformed"));
  }
  const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    return fail(std::string("the package signature uses an unknown algorithm"));
  }
  const auto global_line = base64_decode_strict(lines[3]);
  if (!global_line || global_line->size() != 64) {
    return fail(std::string("the package signature's global signature is malformed"));
  }
  MinisignSignature out;
  // The tags differ only in the case of the second letter: "ED" signs the BLAKE2b-512 digest, "Ed"
  // the message itself.
  out.prehashed = algorithm == "ED";
  out.key_id = key_id_of(std::string_view(*signature_line).substr(2, 8));
  out.signature = signature_line->substr(10);
  // The prefix is cut off because the global signature covers the comment text alone. split_lines
  // has already removed a trailing "\r", which would otherwise break that check.
  out.trusted_comment = std::string(lines[2].substr(k_trusted_prefix.size()));
  out.global_signature = *global_line;
  return out;
}

Result<void, std::string> verify_minisign(std::string_view message,
                                          const MinisignSignature& signature,
                                          const MinisignPublicKey& key) {
  if (auto id = check_key_id(signature, key); !id) {
    return id;
  }
  if (!signature.prehashed) {
    if (auto checked = check_message(message, signature, key); !checked) {
      return checked;
    }
    return check_global(signature, key);
  }
  auto digest = blake2b512([message](auto&& update) -> Result<void, std::string> {
    if (!update(message)) {
      return fail(std::string("BLAKE2b-512 failed"));
    }
    return {};
  });
  if (!digest) {
    return fail(digest.error());
  }
  // From here the digest stands in for the message; the global check is the same for both kinds of
  // signature.
  if (auto checked = check_message(*digest, signature, key); !checked) {
    return checked;
  }
  return check_global(signature, key);
}

Result<void, std::string> verify_minisign_file(const std::filesystem::path& file,
                                               const MinisignSignature& signature,
                                               const MinisignPublicKey& key) {
  if (auto id = check_key_id(signature, key); !id) {
    return id;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return fail("cannot open " + file.string());
  }
  if (!signature.prehashed) {
    // Ed25519 takes the message in one piece, so without prehashing the whole file is held in
    // memory.
    std::string whole;
    if (auto read = read_chunks(in, file,
                                [&whole](std::string_view chunk) {
                                  whole.append(chunk);
                                  return true;
                                });
        !read) {
      return read;
    }
    return verify_minisign(whole, signature, key);
  }
  // Hashing chunk by chunk keeps memory use at one 1 MiB buffer whatever the file's size.
  auto digest = blake2b512([&in, &file](auto&& update) -> Result<void, std::string> {
    return read_chunks(in, file, update);
  });
  if (!digest) {
    return fail(digest.error());
  }
  if (auto checked = check_message(*digest, signature, key); !checked) {
    return checked;
  }
  return check_global(signature, key);
}

}  // namespace quilmora
