/*
 * Checks a version by reading it back and installing it into a trial folder. The manifest is first
 * verified against its signature and the build's identity; the manifest that comes out then drives
 * the install, which copies and unpacks the artifacts and loads the launch profile from the
 * result. The profile checks work on the trial folder that the artifacts step filled, so that step
 * has to come first. Failures come back as text, and the first one ends the check.
 */
#include "tools/publish/build_check.hpp"

#include <system_error>

#include "app/builds/profile_step.hpp"
#include "app/builds/runtime_archive.hpp"
#include "app/launch/launch_profile.hpp"
#include "app/os/platform.hpp"
#include "core/utf8_text.hpp"
#include "core/version_store.hpp"
#include "tools/publish/publish.hpp"
#include "tools/publish/publish_io.hpp"

namespace quilmora::publish {

namespace fs = std::filesystem;

namespace {

// Each artifact checked against the manifest and put in place, archives
// unpacked, as an install does.
Result<void, std::string> place_artifacts(const UpdateManifest& manifest, const fs::path& files,
                                          const fs::path& trial) {
  std::error_code error;
  fs::create_directories(trial, error);
  if (error) {
    return fail(trial.string() + ": " + error.message());
  }
  for (const Artifact& artifact : manifest.artifacts) {
    // Checked in the staged folder before the copy, so an artifact that does not match the
    // manifest never reaches the trial folder.
    if (auto verified = verify_staged_artifact(files, artifact); !verified) {
      return fail(verified.error().display());
    }
    const fs::path target = trial / artifact.path;
    fs::create_directories(target.parent_path(), error);
    // The copy resets error, so a parent folder that could not be created shows up here as a
    // failed copy.
    fs::copy_file(files / artifact.path, target, fs::copy_options::overwrite_existing, error);
    if (error) {
      return fail(target.string() + ": " + error.message());
    }
    if (artifact.path.ends_with(".zip")) {
      // Unpacked into the root of the trial folder, not beside the archive: mods/a.zip also
      // unpacks into trial. Artifacts go in manifest order, and the archive itself stays where it
      // was copied.
      if (auto unpacked = extract_runtime_archive(target, trial); !unpacked) {
        return fail(artifact.path + ": " + unpacked.error());
      }
    }
  }
  return {};
}

// The profile step of a build without platform profiles, then the profile.
Result<void, std::string> check_single_profile(const fs::path& trial) {
  if (auto profile_step = require_launch_profile(trial); !profile_step) {
    return fail(profile_step.error());
  }
  if (auto profile = load_launch_profile(trial); !profile) {
    return fail(profile.error());
  }
  return {};
}

// One platform's profile step. This platform's is the launcher's own step;
// another platform's file is put in place the same way, so its profile is
// read as that launcher reads it.
Result<void, std::string> check_platform_profile(const fs::path& trial,
                                                 const std::string& platform) {
  const std::string name = "launch-profile." + platform + ".json";
  std::error_code error;
  // The names are compared whole: linux-x86_64 gives launch-profile.linux-x86_64.json, which takes
  // the first branch only when it is the running platform's own file.
  if (name == os::platform_launch_profile_name()) {
    if (auto profile_step = select_platform_profile(trial); !profile_step) {
      return fail(profile_step.error());
    }
  } else {
    if (!fs::is_regular_file(trial / name, error)) {
      return fail("В архиве нет профиля для этой платформы (" + platform + ": " + name + ")");
    }
    // Overwriting is needed because the platforms share one trial folder, and the previous one may
    // have left its launch-profile.json there.
    fs::copy_file(trial / name, trial / "launch-profile.json", fs::copy_options::overwrite_existing,
                  error);
    if (error) {
      return fail(name + ": " + error.message());
    }
  }
  if (auto profile = load_launch_profile(trial); !profile) {
    return fail(name + ": " + profile.error());
  }
  return {};
}

}  // namespace

// Cuts the platform out of the profile's file name: launch-profile.macos-arm64.json gives
// macos-arm64. The name must have exactly this prefix and suffix, since the cuts go by length and
// compare nothing.
std::string_view this_platform() {
  std::string_view name = os::platform_launch_profile_name();
  name.remove_prefix(std::string_view("launch-profile.").size());
  name.remove_suffix(std::string_view(".json").size());
  return name;
}

Result<UpdateManifest, std::string> verify_published(const GameBuild& build,
                                                     const fs::path& manifest_file,
                                                     const Ed25519PublicKey& key) {
  auto bytes = read_text(manifest_file);
  if (!bytes) {
    return fail(bytes.error());
  }
  auto signature = read_text(manifest_file.string() + ".sig");
  if (!signature) {
    return fail(signature.error());
  }
  // The signature covers the file's exact bytes, so they are verified unchanged and before they
  // are parsed. Only the signature's text is trimmed, because publishing ends it with a newline.
  if (auto verified = verify_manifest_signature(*bytes, trim_white_space(*signature), key);
      !verified) {
    return fail(verified.error().display());
  }
  const BuildIdentity identity = build_identity(build);
  auto manifest =
      parse_and_validate_manifest_for(*bytes, identity.minecraft, identity.neoforge, identity.java);
  if (!manifest) {
    return fail(manifest.error().display());
  }
  return std::move(*manifest);
}

// Fills trial, then checks one profile or, for a build with platform profiles, one per entry of
// platforms in turn. An empty platforms list would check no profile for such a build; the
// publisher puts in its own platform when none is named. The caller owns trial and removes it.
Result<void, std::string> install_like_the_launcher(const GameBuild& build,
                                                    const UpdateManifest& manifest,
                                                    const std::vector<std::string>& platforms,
                                                    const fs::path& files, const fs::path& trial) {
  if (auto placed = place_artifacts(manifest, files, trial); !placed) {
    return placed;
  }
  if (!build.platform_profile) {
    return check_single_profile(trial);
  }
  for (const std::string& platform : platforms) {
    if (auto checked = check_platform_profile(trial, platform); !checked) {
      return checked;
    }
  }
  return {};
}

}  // namespace quilmora::publish
