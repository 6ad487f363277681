#pragma once
// Reading a version back as the launcher would, before it is made public:
// the signature and manifest rules on the bytes as they lie on disk, and an
// install in a private folder. Internal to quilmora-publish.
//
// Failures are the launcher's own texts (some Russian, as the player would
// read them), behind the caller's English prefix. Single-threaded use.

#include <filesystem>
#include <string>
#include <vector>

#include "app/builds/game_builds.hpp"
#include "core/crypto.hpp"
#include "core/manifest.hpp"
#include "core/result.hpp"

namespace quilmora::publish {

// The platforms a version of a build with platform profiles carries a launch
// profile for, named as in "launch-profile.<platform>.json".
inline constexpr std::string_view k_platforms[] = {"macos-arm64", "linux-x86_64"};

// The running platform's name in that form.
std::string_view this_platform();

// The launcher's whole check of a published manifest: signature over the
// bytes as they lie on disk, then the manifest rules for the build.
Result<UpdateManifest, std::string> verify_published(const GameBuild& build,
                                                     const std::filesystem::path& manifest_file,
                                                     const Ed25519PublicKey& key);

// What an install does with the files of `manifest` (under `files`), in the
// private folder `trial`: each artifact is checked and put in place, archives
// are unpacked, the build's profile step runs for each of `platforms` and the
// launch profile is read as a launch would.
Result<void, std::string> install_like_the_launcher(const GameBuild& build,
                                                    const UpdateManifest& manifest,
                                                    const std::vector<std::string>& platforms,
                                                    const std::filesystem::path& files,
                                                    const std::filesystem::path& trial);

}  // namespace quilmora::publish
