/*
 * Decides which installed version is current, whether its files are complete, and how its folder
 * is written into launch texts. The version comes from a record or a manifest, is checked to be a
 * single folder name, and only then becomes a path under the build root. Missing or unreadable
 * files count as "not there" instead of throwing.
 */
#include "main/installed_version.hpp"

#include <system_error>

namespace quilmora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_placeholder = "${version_root}";

// `current` names one folder under "versions"; a hand-edited record must not
// lead the launcher out of the build root.
bool is_plain_component(std::string_view version) {
  // A NUL is refused as well, since system calls would take the path as ending there.
  return !version.empty() && version != "." && version != ".." &&
         version.find('/') == std::string_view::npos &&
         version.find('\0') == std::string_view::npos;
}

// The bytes of a path as UTF-8 text, each maximal ill-formed subpart replaced
// by U+FFFD (the Unicode recommendation), as the path is shown to the game.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence, such as a stray continuation byte.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      // Only the second byte has narrower bounds. They rule out overlong forms after e0 and f0,
      // surrogates after ed, and values above U+10FFFF after f4.
      low = lead == 0xe0 ? 0xa0 : 0x80;
      high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      low = lead == 0xf0 ? 0x90 : 0x80;
      high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    std::size_t valid = length == 0 ? 0 : 1;
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + valid]);
      if (c < (valid == 1 ? low : 0x80) || c > (valid == 1 ? high : 0xbf)) {
        break;
      }
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xef\xbf\xbd");
      // For e2 82 41 the first two bytes are a valid start, so they become one U+FFFD and reading
      // resumes at 41, which is kept as "A".
      i += valid == 0 ? 1 : valid;
    }
  }
  return out;
}

}  // namespace

Result<ActiveVersion, std::string> activate_confirmed_version(const fs::path& build_root,
                                                              std::string_view version) {
  const auto current = read_active_version(build_root);
  // Activation is skipped when the record already names this version; confirming happens either
  // way.
  if (!current || current->current != version) {
    if (auto activated = activate_version(build_root, version); !activated) {
      return fail(activated.error().display());
    }
  }
  auto confirmed = confirm_active_version(build_root);
  if (!confirmed) {
    return fail(confirmed.error().display());
  }
  return std::move(*confirmed);
}

bool installed_version_is_complete(const fs::path& build_root, const UpdateManifest& manifest) {
  if (!is_plain_component(manifest.version)) {
    return false;
  }
  const fs::path root = version_root_of(build_root, manifest.version);
  std::error_code error;
  // The profile is checked before the artifacts, which are verified one by one until the first
  // that fails.
  if (!fs::is_regular_file(root / "launch-profile.json", error)) {
    return false;
  }
  for (const Artifact& artifact : manifest.artifacts) {
    if (!verify_staged_artifact(root, artifact)) {
      return false;
    }
  }
  return true;
}

std::optional<fs::path> active_version_root(const fs::path& build_root) {
  const auto record = read_active_version(build_root);
  if (!record || !is_plain_component(record->current)) {
    return std::nullopt;
  }
  fs::path root = version_root_of(build_root, record->current);
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    return std::nullopt;
  }
  return root;
}

std::string expand_version_root(std::string_view text, const fs::path& version_root) {
  const std::string replacement = lossy_utf8(version_root.native());
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(k_placeholder, start);
    if (found == std::string_view::npos) {
      out.append(text.substr(start));
      return out;
    }
    out.append(text.substr(start, found - start));
    out.append(replacement);
    // Continues after the placeholder in the input, so a folder name that itself contains the
    // placeholder is not expanded again.
    start = found + k_placeholder.size();
  }
}

}  // namespace quilmora
