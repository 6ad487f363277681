// Where a build is published, and the channel file that points launchers
// there.

#include "core/crypto.hpp"
#include "core/manifest.hpp"
#include "core/strict_json.hpp"
#include "tools/publish/publish.hpp"
#include "tools/publish/publish_io.hpp"

namespace quilmora::publish {

namespace fs = std::filesystem;

// A build without an identity of its own takes the main build's. The result holds the minecraft,
// neoforge and java values its manifest has to carry.
BuildIdentity build_identity(const GameBuild& build) {
  return build.identity.value_or(main_build_identity());
}

// The base must come without a trailing slash, as checked_base_url returns it: BASE and the folder
// "skyrend" give BASE/skyrend/manifest.json.
std::string manifest_url(std::string_view base_url, const GameBuild& build) {
  return std::string(base_url) + "/" + std::string(build.site_folder) + "/manifest.json";
}

std::string signature_url(std::string_view base_url, const GameBuild& build) {
  return manifest_url(base_url, build) + ".sig";
}

namespace {

// The base URL, the key and the finished text are checked before the target is touched, so a
// failure in any of them leaves an existing channel file as it was.
Result<void, std::string> write_channel_unchecked(const GameBuild& build, std::string_view base_url,
                                                  const fs::path& public_key,
                                                  const fs::path& target) {
  auto base = checked_base_url(base_url);
  if (!base) {
    return fail(base.error());
  }
  auto key = read_public_key(public_key);
  if (!key) {
    return fail(key.error());
  }
  // base64_encode takes text, so the raw key bytes are passed as characters, with their length.
  const std::string key_bytes(reinterpret_cast<const char*>(key->data()), key->size());
  const OrderedJson channel{{"manifest_url", manifest_url(*base, build)},
                            {"signature_url", signature_url(*base, build)},
                            {"public_key_b64", base64_encode(key_bytes)}};
  const std::string text = channel.dump(2) + "\n";
  // Read back with the launcher's channel reader before it is written.
  if (auto parsed = parse_update_channel(text); !parsed) {
    return fail(parsed.error().display());
  }
  return write_public_file(target, text);
}

}  // namespace

// The work runs inside without_exceptions, so that an exception from the JSON or path code reaches
// the caller as an error text with this prefix.
Result<void, std::string> write_channel(const GameBuild& build, std::string_view base_url,
                                        const fs::path& public_key, const fs::path& target) {
  return without_exceptions("writing the channel failed", [&] {
    return write_channel_unchecked(build, base_url, public_key, target);
  });
}

}  // namespace quilmora::publish
