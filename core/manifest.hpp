#pragma once
// Update channels and signed manifests of the game builds.
//
// Both documents are read strictly: every key is required, an unknown or
// repeated key is an error. A manifest is trusted only after its Ed25519
// signature over the exact served bytes has been checked
// (verify_manifest_signature) and it has passed parse_and_validate_manifest*.
//
// Thread-safe: no shared state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/launcher_error.hpp"

namespace quilmora {

struct UpdateChannel {
  std::string manifest_url;
  std::string signature_url;
  std::string public_key_b64;

  bool operator==(const UpdateChannel&) const = default;
};

enum class Side { Client, Both };

struct Artifact {
  std::string path;  // relative, '/' separated; checked safe once validated
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
  Side side = Side::Client;

  bool operator==(const Artifact&) const = default;
};

struct UpdateManifest {
  std::uint32_t schema = 0;
  std::string channel;
  std::string version;
  std::string minecraft;
  std::string neoforge;
  std::uint32_t java = 0;
  std::string published_at;
  std::vector<Artifact> artifacts;

  bool operator==(const UpdateManifest&) const = default;
};

// The Minecraft, mod loader and Java versions a build's manifests must name.
struct BuildIdentity {
  std::string minecraft;
  std::string neoforge;
  std::uint32_t java = 0;
};

BuildIdentity main_build_identity();     // "26.2", "26.2.0.32-beta", 25
BuildIdentity skyrend_build_identity();  // "1.20.1", "forge-47.4.20", 17

// Reads a channel file. A JSON or shape error: Json with the reader's text.
CoreResult<UpdateChannel> parse_update_channel(std::string_view bytes);

// Checks the detached signature. `signature_b64` is the signature file's text
// with the surrounding white space already removed; it must be canonical
// standard Base64 of exactly 64 bytes. Any failure: SignatureInvalid.
CoreResult<void> verify_manifest_signature(std::string_view manifest_bytes,
                                           std::string_view signature_b64,
                                           const Ed25519PublicKey& public_key);

// Reads and validates a manifest for the build of the given identity.
// Failures, in the order they are checked: Json (syntax, shape, unknown or
// missing key), InvalidManifest "target/channel identity mismatch" (schema,
// channel, identity, version pattern, empty artifact list), InvalidManifest
// "unsafe artifact <path>" (absolute path, backslash, NUL, `..` component,
// a path naming no file ("", ".", "dir/", "dir/."), a file named twice, that
// is a path equal to an earlier one once empty and "." components are dropped
// and letter case and Unicode normalisation (NFC) are ignored, size 0, digest
// not 64 lowercase hex digits), UnsafeUrl (an artifact URL breaking the URL
// rule).
CoreResult<UpdateManifest> parse_and_validate_manifest_for(std::string_view bytes,
                                                           std::string_view minecraft,
                                                           std::string_view neoforge,
                                                           std::uint32_t java);

// The same for the main build's identity.
CoreResult<UpdateManifest> parse_and_validate_manifest(std::string_view bytes);

}  // namespace quilmora
