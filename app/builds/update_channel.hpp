#pragma once
// Where a build's manifest comes from, and fetching it verified.
//
// All of it runs on a blocking worker thread of a build command; nothing keeps
// state between calls and nothing is written to disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/app.hpp"
#include "core/manifest.hpp"
#include "core/result.hpp"

namespace quilmora {

inline constexpr std::string_view k_channel_override_name = "update-channel.json";
inline constexpr std::string_view k_main_channel_resource = "update-channel.wave11.json";
inline constexpr std::string_view k_skyrend_channel_resource = "update-channel.skyrend.json";

// Largest manifest or signature body read into memory.
inline constexpr std::uint64_t k_fetch_body_limit = 2ULL * 1024 * 1024 * 1024;

// The build's channel: "update-channel.json" in `build_root` when that is a
// regular file (no fallback when it is malformed), else the shipped resource
// `resource_name`. Fails with "Канал обновлений не настроен: " + the OS text
// when the file cannot be read, "Конфигурация канала повреждена: " + the JSON
// reader's text when it is not a channel.
Result<UpdateChannel, std::string> update_channel_from(App& app,
                                                       const std::filesystem::path& build_root,
                                                       std::string_view resource_name);

// One GET of `url` (redirects followed, status 400 or above is a failure),
// the whole body read into memory up to 2 GiB, under the time limits of a
// small answer (app/net/time_limits.hpp). Fails with the HTTP client's text,
// also when a limit trips. The URL is not checked here: callers apply the URL rule
// first and pass the address it produced.
Result<std::string, std::string> fetch_bytes(std::string_view url);

// Checks both channel URLs, fetches the manifest and its detached signature,
// verifies the signature over the raw bytes and only then reads and validates
// the manifest, for `expected` or, when none is given, the main build's
// identity. Fails with the exact user text of the first failing step.
Result<UpdateManifest, std::string> fetch_verified_manifest_from(
    UpdateChannel channel, std::optional<BuildIdentity> expected = std::nullopt);

}  // namespace quilmora
