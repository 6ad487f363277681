/*
 * Picks a build's channel file, then fetches and checks the manifest that the channel names.
 * update_channel_from reads the channel from the override or the shipped resources, and its result
 * is what fetch_verified_manifest_from takes. The latter checks both URLs, downloads both bodies
 * through one client, tests the signature and parses last, so bytes that fail the signature never
 * reach the manifest parser. The first failing step returns its error at once.
 */
#include "app/builds/update_channel.hpp"

#include <system_error>

#include "app/net/http_client.hpp"
#include "core/crypto.hpp"
#include "core/file_bytes.hpp"
#include "core/url_policy.hpp"
#include "core/utf8_text.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

Result<std::string, std::string> fetch_with(http::Client& client, std::string_view url) {
  http::Request request;
  request.url = std::string(url);
  request.max_body_bytes = k_fetch_body_limit;
  // A channel file, a manifest and a signature are small: the total limit
  // applies (Wait::Answer).
  auto response = client.send(request);
  if (!response) {
    return fail(std::move(response).error());
  }
  // A failure status still arrives as a response with a body, so a 404 page, for example, has to
  // be turned away here.
  if (http::is_failure_status(response->status)) {
    return fail(http::status_error_text(response->status));
  }
  return std::move(response->body);
}

}  // namespace

Result<UpdateChannel, std::string> update_channel_from(App& app, const fs::path& build_root,
                                                       std::string_view resource_name) {
  const fs::path override_file = build_root / std::string(k_channel_override_name);
  std::error_code error;
  fs::path chosen = override_file;
  // False for a missing file and for a folder alike, and with the error_code it does not throw.
  // The resource folder is asked for only then, so a build with an override works without it.
  if (!fs::is_regular_file(override_file, error)) {
    const auto resources = app.resource_dir();
    if (!resources) {
      return fail(resources.error());
    }
    chosen = *resources / std::string(resource_name);
  }
  // A channel file names two URLs and a key; anything far larger is not one
  // and is refused before it is read into memory.
  auto bytes = read_file_bytes(chosen, k_small_file_limit);
  if (!bytes) {
    return fail("Канал обновлений не настроен: " + bytes.error().display());
  }
  auto channel = parse_update_channel(*bytes);
  if (!channel) {
    return fail("Конфигурация канала повреждена: " + channel.error().display());
  }
  return std::move(*channel);
}

Result<std::string, std::string> fetch_bytes(std::string_view url) {
  auto client = http::Client::create();
  if (!client) {
    return fail(std::move(client).error());
  }
  return fetch_with(*client, url);
}

Result<UpdateManifest, std::string> fetch_verified_manifest_from(
    UpdateChannel channel, std::optional<BuildIdentity> expected) {
  // The addresses fetched are the ones the rule produced, not the texts given.
  auto manifest_url = checked_request_url(channel.manifest_url);
  if (!manifest_url) {
    return fail(manifest_url.error().display());
  }
  auto signature_url = checked_request_url(channel.signature_url);
  if (!signature_url) {
    return fail(signature_url.error().display());
  }
  auto client = http::Client::create();
  if (!client) {
    return fail(std::move(client).error());
  }
  auto manifest_bytes = fetch_with(*client, *manifest_url);
  if (!manifest_bytes) {
    return fail(std::move(manifest_bytes).error());
  }
  auto signature_bytes = fetch_with(*client, *signature_url);
  if (!signature_bytes) {
    return fail(std::move(signature_bytes).error());
  }
  if (!is_utf8(*signature_bytes)) {
    return fail(std::string("Подпись манифеста не является UTF-8"));
  }
  // Trimming removes only the blanks around the key, such as a final newline; one inside still
  // fails the strict decoding.
  const auto key_bytes = base64_decode_strict(trim_white_space(channel.public_key_b64));
  if (!key_bytes) {
    return fail(std::string("Публичный ключ канала повреждён"));
  }
  // The copy below indexes key_bytes without a bounds check, so the length has to be settled
  // first.
  if (key_bytes->size() != 32) {
    return fail(std::string("Публичный ключ должен иметь длину 32 байта"));
  }
  Ed25519PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // A char may be signed; the cast turns -1 back into the byte 255.
    key[i] = static_cast<std::uint8_t>((*key_bytes)[i]);
  }
  if (auto verified =
          verify_manifest_signature(*manifest_bytes, trim_white_space(*signature_bytes), key);
      !verified) {
    return fail(verified.error().display());
  }
  const BuildIdentity identity = expected ? *expected : main_build_identity();
  auto manifest = parse_and_validate_manifest_for(*manifest_bytes, identity.minecraft,
                                                  identity.neoforge, identity.java);
  if (!manifest) {
    return fail(manifest.error().display());
  }
  return std::move(*manifest);
}

}  // namespace quilmora
