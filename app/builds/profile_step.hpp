#pragma once
// After unpacking: making sure the version being installed ends up with the
// launch profile the launch reads ("launch-profile.json"). Runs on the
// install command's blocking worker thread; the publisher runs the same steps
// on its trial unpacking.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quilmora {

inline constexpr std::string_view k_no_platform_profile = "В архиве нет профиля для этой платформы";
inline constexpr std::string_view k_no_launch_profile =
    "runtime-архив не содержит launch-profile.json";

// The second build's profile step: copies this platform's profile
// (platform_launch_profile_name()) over "launch-profile.json" in `staging_dir`.
// Fails with "В архиве нет профиля для этой платформы" when that file is not a
// regular file, even if a "launch-profile.json" is present; with the
// operating system's text when the copy fails.
Result<void, std::string> select_platform_profile(const std::filesystem::path& staging_dir);

// The main build's profile check: "launch-profile.json" must be a regular file
// in `staging_dir`; otherwise "runtime-архив не содержит launch-profile.json".
Result<void, std::string> require_launch_profile(const std::filesystem::path& staging_dir);

}  // namespace quilmora
