#pragma once
// The launcher's release feed: a small JSON document naming the newest
// release and, per platform, its package and the package's minisign
// signature:
//
//   {"version": "0.2.7", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "...", "signature": "<Base64 of
//    the whole .minisig file>"}, ...}}
//
// "notes" and "pub_date" are optional. The feed is ours, so it is read
// strictly: an unknown key or a wrong type makes it unreadable.
//
// Thread-safe: no shared state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quilmora {

// A feed larger than this is refused before it is parsed.
inline constexpr std::uint64_t k_release_feed_max_bytes = 256 * 1024;

struct LauncherRelease {
  std::string version;
  std::string url;               // the package for this platform
  std::string signature_base64;  // Base64 of the package's .minisig file
};

// Reads the feed `text`. Nothing when it offers `current_version` or an older
// one (SemVer 2.0.0 precedence); the release for `platform_key` when it offers
// a newer one. Fails when the feed is malformed, its version is not a
// semantic version, or a newer release has no entry for `platform_key`.
Result<std::optional<LauncherRelease>, std::string> read_release_feed(
    std::string_view text, std::string_view current_version, std::string_view platform_key);

}  // namespace quilmora
