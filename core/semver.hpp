#pragma once
// Semantic versions (SemVer 2.0.0) and their precedence, for telling whether
// the release feed offers a newer launcher.
//
// Thread-safe: no shared state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilmora {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, in order
  std::string build;                    // kept, but never part of precedence
};

// Parses `text` by the SemVer 2.0.0 grammar: no leading "v", no leading
// zeros in numeric parts, no empty identifiers. Nothing for anything else,
// and for a core number above 2^64 - 1.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence
// than `b`. Build metadata is ignored, so "1.0.0+a" and "1.0.0+b" are equal.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace quilmora
