/*
 * Parses version text into a SemVer and orders two parsed versions. Parsing works from the right:
 * it cuts off the build part, then the pre-release part, and what remains must be three
 * dot-separated numbers; malformed input yields nullopt, not a partial version. Comparison looks
 * at the numbers first and at the pre-release identifiers only when those are equal.
 */
#include "core/semver.hpp"

#include <algorithm>

namespace quilmora {
namespace {

// The empty check is needed because std::all_of is true for an empty range.
bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_identifier_char);
}

std::optional<std::uint64_t> parse_core_number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and empty text gives one empty piece. The
// callers' checks then refuse them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Numeric identifiers may be longer than any integer type, so they are
// compared by length first and then digit by digit; leading zeros are
// refused by the parser, which makes that exact.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Length decides first: 9 ranks below 10, though as text "9" sorts after "10".
    if (a.size() != b.size()) {
      return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
  }
  if (a_numeric != b_numeric) {
    // A numeric identifier ranks below one with letters or hyphens, so 1 comes before alpha.
    return a_numeric ? -1 : 1;
  }
  return a.compare(b);
}

int sign(int value) {
  return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer out;
  // The build part goes first because it may contain '-': "1.0.0+a-b" has no pre-release. A second
  // '+' stays in the build text and fails the identifier check.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (const std::string_view part : split_dots(build)) {
      if (!is_identifier(part)) {
        return std::nullopt;
      }
    }
    out.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first '-' separates; "1.0.0-x-y.2" gives the identifiers "x-y" and "2". Unlike in the
  // build part, a number such as "01" is refused here, while "0" and "0a" pass.
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (const std::string_view part : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) {
        return std::nullopt;
      }
      out.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> core = split_dots(text);
  if (core.size() != 3) {
    return std::nullopt;
  }
  const auto major = parse_core_number(core[0]);
  const auto minor = parse_core_number(core[1]);
  const auto patch = parse_core_number(core[2]);
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  out.major = *major;
  out.minor = *minor;
  out.patch = *patch;
  return out;
}

// Returns -1, 0 or 1. Build text is not compared, so versions differing only there are equal.
int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) {
    return a.major < b.major ? -1 : 1;
  }
  if (a.minor != b.minor) {
    return a.minor < b.minor ? -1 : 1;
  }
  if (a.patch != b.patch) {
    return a.patch < b.patch ? -1 : 1;
  }
  // A pre-release ranks below the release itself.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  }
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const int order = compare_identifier(a.prerelease[i], b.prerelease[i]); order != 0) {
      // std::string::compare may return any magnitude, hence the reduction to -1 or 1.
      return sign(order);
    }
  }
  if (a.prerelease.size() == b.prerelease.size()) {
    return 0;
  }
  // When all shared identifiers match, the longer list ranks higher: alpha comes before alpha.1.
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace quilmora
