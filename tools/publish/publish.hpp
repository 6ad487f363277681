#pragma once
// quilmora-publish: makes what the launcher verifies. A community keeps its
// Ed25519 key with this tool, publishes versions of the two game builds
// (artifacts, manifest, detached signature) for any static web server,
// writes the update channel files a launcher bundle ships, and packs and signs
// launcher releases with their release feed.
//
// Every rule the launcher checks is the launcher's own code here: a version is
// validated with the manifest rules, the URL rule and the signature check of
// the core library before anything is written, and read back through them
// (with the runtime archive unpacking and the launch profile reading of the
// app) before it is made current. What the launcher would refuse is never
// published.
//
// Every file is written whole or not at all: small files through the atomic
// writer, a version's folder by one rename of a finished staging folder, and
// a version published again by exchanging the folders, so the version's
// folder is never missing. Everything is flushed to stable storage through
// the launcher's durable flush before it is made current. A published
// version or release is never replaced without `force`.
//
// A version's files are read with their links followed, but only links that
// stay inside the version's folder; the signing key is never published, by
// whatever name or link reaches it.
//
// Failures are English texts for the administrator. Single-threaded use.
//
// Each part has its source: keys.cpp, build.cpp, channel.cpp, release.cpp.
// What they share is in publish_io.hpp, the walk over a version's files in
// source_tree.hpp, the read-back of a version in build_check.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/builds/game_builds.hpp"
#include "core/crypto.hpp"
#include "core/manifest.hpp"
#include "core/result.hpp"

namespace quilmora::publish {

// The builds are the launcher's own table (app/builds/game_builds.hpp): a
// build is named by its publish_name ("main", "skyrend") and published under
// its site_folder ("wave11", "skyrend").

// What a version of `build` must name: Minecraft, mod loader and Java.
BuildIdentity build_identity(const GameBuild& build);

// --- keys ------------------------------------------------------------------

// Writes a new key pair. The secret key file is created with mode 0600 and
// never replaces an existing file; the public key file holds the 32 key bytes
// in standard Base64 and a line break, the form a channel file takes. Fails,
// writing nothing, when either file exists.
Result<Ed25519PublicKey, std::string> make_key_pair(const std::filesystem::path& secret_key,
                                                    const std::filesystem::path& public_key);
// Reads a secret key file written by make_key_pair.
Result<Ed25519Seed, std::string> read_secret_key(const std::filesystem::path& file);
// Reads a public key file: standard Base64 of 32 bytes, surrounding white
// space ignored (the rule the launcher applies to a channel's key).
Result<Ed25519PublicKey, std::string> read_public_key(const std::filesystem::path& file);

// --- a version of a build --------------------------------------------------

struct BuildOptions {
  const GameBuild* build = &main_game_build();
  std::string version;
  std::filesystem::path source;  // the version's files, as they lie in the version root
  std::filesystem::path out;     // the folder served at `base_url`
  std::string base_url;          // where `out` is served, without a trailing slash
  // Never published itself, by any name or link; links in `source` must
  // resolve inside it.
  std::filesystem::path secret_key;
  // Folders of `source` (relative, '/' separated) published as one runtime
  // ZIP artifact each, "<folder>.zip", permission bits kept.
  std::vector<std::string> zip_folders;
  // What the publisher says the version is; each defaults to the build's
  // identity, and any other value is refused as the launcher would.
  std::optional<std::string> minecraft;
  std::optional<std::string> loader;
  std::optional<std::uint32_t> java;
  std::optional<std::string> published_at;  // default: now, UTC
  // Skyrend: the platforms ("macos-arm64", "linux-x86_64") whose launch
  // profile, "launch-profile.<platform>.json", the version must carry and
  // that must load as a launch profile. Empty: this platform.
  std::vector<std::string> platforms;
  bool force = false;
};

struct PublishedBuild {
  std::string manifest_url;
  std::string signature_url;
  std::filesystem::path version_dir;
  std::size_t artifacts = 0;
};

Result<PublishedBuild, std::string> publish_build(const BuildOptions& options);

// The manifest and signature URLs of a build under `base_url`.
std::string manifest_url(std::string_view base_url, const GameBuild& build);
std::string signature_url(std::string_view base_url, const GameBuild& build);

// --- update channel --------------------------------------------------------

// The build's channel file: manifest URL, signature URL and public key,
// checked with the launcher's URL rule and key rule, written atomically to
// `target` (in a bundle: resources/ and the build's channel_resource).
Result<void, std::string> write_channel(const GameBuild& build, std::string_view base_url,
                                        const std::filesystem::path& public_key,
                                        const std::filesystem::path& target);

// --- launcher release ------------------------------------------------------

struct ReleaseOptions {
  std::filesystem::path bundle;  // holds bin/ and resources/
  std::string version;           // a semantic version
  std::filesystem::path out;     // the folder served at `base_url`
  std::string base_url;
  std::filesystem::path minisign_secret_key;
  std::filesystem::path minisign_public_key;
  std::string platform;                  // empty: this platform's feed key
  std::vector<std::string> executables;  // empty: {"quilmora_launcher"}
  std::string notes;
  std::string minisign = "minisign";  // the signer, looked up on PATH
  bool force = false;
};

struct PublishedRelease {
  std::filesystem::path package;
  std::filesystem::path feed;
  std::string package_url;
  std::string feed_url;
};

// Packs the bundle (bin/ and resources/, permission bits kept), signs the
// package with `minisign -S`, checks the signature against the public key
// with the launcher's own minisign check, and only then puts the package in
// place and writes the feed entry of the platform ("latest.json" in `out`;
// the other platforms' entries stay when the feed already offers this
// version).
Result<PublishedRelease, std::string> publish_release(const ReleaseOptions& options);

}  // namespace quilmora::publish
