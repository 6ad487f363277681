/*
 * Reads update channels and game manifests from JSON and refuses a manifest that does not fit the
 * expected build or names an unusable file. Parsing fills the structs first; validation then
 * compares the identity fields and walks the artifacts in order, stopping at the first failure.
 * The signature check is a separate step over the raw bytes, and parsing does not call it, so the
 * caller has to run both. Path checks within one manifest share a set of the names already seen,
 * which lives for a single call.
 */
#include "core/manifest.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <optional>
#include <set>

#include "core/strict_json.hpp"
#include "core/url_policy.hpp"

namespace quilmora {
namespace {

constexpr std::string_view k_identity_mismatch = "target/channel identity mismatch";

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$ over the whole text.
bool version_matches(std::string_view version) {
  // The empty test has to come first because front() needs a character. The limit of 64 is the
  // first character plus up to 63 more.
  if (version.empty() || version.size() > 64 || !is_ascii_alnum(version.front())) {
    return false;
  }
  for (const char c : version) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

bool digest_matches(std::string_view digest) {
  if (digest.size() != 64) {
    return false;
  }
  // Upper-case hex digits are refused, so a digest has one accepted spelling.
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The path's components without the empty and "." ones, which add nothing
// to where a file is written ("./mods//a.jar" is "mods/a.jar"). Nothing when a
// component is ".." or when the path names no file: "", ".", or a last
// component that is empty or "." ("mods/", "mods/."), which the install would
// only find out about after the download, when it could not write the file.
std::optional<std::string> file_path_of(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refused wherever it stands, so "a/../b" fails too although it would stay inside the folder.
    if (component == "..") {
      return std::nullopt;
    }
    const bool last = slash == std::string_view::npos;
    if (component.empty() || component == ".") {
      if (last) {
        return std::nullopt;
      }
    } else {
      // The separator is written before a component and never after one, so dropped components
      // leave no stray slash. For "./mods//a.jar", "." and the empty piece are skipped, and "mods"
      // and "a.jar" give "mods/a.jar".
      if (!out.empty()) {
        out.push_back('/');
      }
      out.append(component);
    }
    if (last) {
      return out;
    }
    start = slash + 1;
  }
}

// The key two file paths collide under: composed (NFC) and fully lower-cased,
// independent of the user's locale, so that two paths the target's file
// system would merge (it ignores case and normalisation) collide here too.
std::string collision_key(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (U_SUCCESS(status)) {
    unicode = nfc->normalize(unicode, status);
  }
  unicode.toLower(icu::Locale::getRoot());
  // Lower-casing can leave text that is no longer in composed form, so it is composed once more;
  // otherwise two equal names could give different keys.
  if (U_SUCCESS(status)) {
    unicode = nfc->normalize(unicode, status);
  }
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool artifact_is_safe(const Artifact& artifact, std::set<std::string>& seen_paths) {
  const std::string& path = artifact.path;
  // Must be tested on the raw path: file_path_of drops empty components, so "/etc/x" would pass
  // through it as "etc/x". It also splits at '/' alone, which is why a backslash is refused below.
  if (!path.empty() && path.front() == '/') {
    return false;
  }
  // A NUL would cut the path short when it reaches the C file functions.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
    return false;
  }
  const std::optional<std::string> file_path = file_path_of(path);
  if (!file_path) {
    return false;
  }
  // insert reports false when the key is already there, so "Mods/A.jar" followed by "mods/./a.jar"
  // is refused as a duplicate.
  if (!seen_paths.insert(collision_key(*file_path)).second) {
    return false;
  }
  return artifact.size != 0 && digest_matches(artifact.sha256);
}

void read_artifact(ObjectReader& reader, Artifact& artifact) {
  reader.read("path", artifact.path);
  reader.read("url", artifact.url);
  reader.read("size", artifact.size);
  reader.read("sha256", artifact.sha256);
  std::string side;
  reader.read("side", side);
  // Stops before the variant check, so a side that could not be read is not judged as an unknown
  // variant.
  if (!reader.ok()) {
    return;
  }
  if (side == "client") {
    artifact.side = Side::Client;
  } else if (side == "both") {
    artifact.side = Side::Both;
  } else {
    reader.fail_key("side", "unknown variant `" + side + "`, expected `client` or `both`");
  }
}

void read_manifest(ObjectReader& reader, UpdateManifest& manifest) {
  reader.read("schema", manifest.schema);
  reader.read("channel", manifest.channel);
  reader.read("version", manifest.version);
  reader.read("minecraft", manifest.minecraft);
  reader.read("neoforge", manifest.neoforge);
  reader.read("java", manifest.java);
  reader.read("published_at", manifest.published_at);
  reader.read_array("artifacts", [&](ObjectReader& item) {
    Artifact artifact;
    // Failures are held by the reader and not returned, so the artifact is appended either way.
    read_artifact(item, artifact);
    manifest.artifacts.push_back(std::move(artifact));
  });
}

}  // namespace

BuildIdentity main_build_identity() {
  return {"26.2", "26.2.0.32-beta", 25};
}
BuildIdentity skyrend_build_identity() {
  // The neoforge field is compared as plain text with the manifest's, so this build carries its
  // Forge version in it.
  return {"1.20.1", "forge-47.4.20", 17};
}

CoreResult<UpdateChannel> parse_update_channel(std::string_view bytes) {
  return read_strict_document<UpdateChannel>(bytes, [](ObjectReader& reader, UpdateChannel& out) {
    reader.read("manifest_url", out.manifest_url);
    reader.read("signature_url", out.signature_url);
    reader.read("public_key_b64", out.public_key_b64);
  });
}

CoreResult<void> verify_manifest_signature(std::string_view manifest_bytes,
                                           std::string_view signature_b64,
                                           const Ed25519PublicKey& public_key) {
  const auto signature = base64_decode_strict(signature_b64);
  // The order matters: the optional is read only once it is known to hold a value, and the
  // verifier is given exactly 64 bytes.
  if (!signature || signature->size() != 64 ||
      !ed25519_verify(manifest_bytes, *signature, public_key)) {
    return fail(LauncherError::signature_invalid());
  }
  return {};
}

CoreResult<UpdateManifest> parse_and_validate_manifest_for(std::string_view bytes,
                                                           std::string_view minecraft,
                                                           std::string_view neoforge,
                                                           std::uint32_t java) {
  auto parsed = read_strict_document<UpdateManifest>(bytes, read_manifest);
  if (!parsed) {
    return parsed;
  }
  UpdateManifest& manifest = *parsed;
  // All of these share one error text, so the message does not tell which field differed. A
  // manifest with java 17 checked against the main build, which expects 25, ends here.
  if (manifest.schema != 1 || manifest.channel != "stable" || manifest.minecraft != minecraft ||
      manifest.neoforge != neoforge || manifest.java != java ||
      !version_matches(manifest.version) || manifest.artifacts.empty()) {
    return fail(LauncherError::invalid_manifest(std::string(k_identity_mismatch)));
  }
  std::set<std::string> seen_paths;
  for (const Artifact& artifact : manifest.artifacts) {
    if (!artifact_is_safe(artifact, seen_paths)) {
      return fail(LauncherError::invalid_manifest("unsafe artifact " + artifact.path));
    }
    // Runs after the path check, so an artifact with both a bad path and a bad URL is reported for
    // its path.
    if (auto url = validate_update_url(artifact.url); !url) {
      return fail(std::move(url).error());
    }
  }
  return parsed;
}

CoreResult<UpdateManifest> parse_and_validate_manifest(std::string_view bytes) {
  const BuildIdentity main = main_build_identity();
  return parse_and_validate_manifest_for(bytes, main.minecraft, main.neoforge, main.java);
}

}  // namespace quilmora
