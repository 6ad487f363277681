#include "app/builds/update_channel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/net/http_client.hpp"
#include "core/crypto.hpp"
#include "core/url_policy.hpp"
#include "core/utf8_text.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

// A channel file names two URLs and a key; anything far larger is not one and
// is refused before it is read into memory.
constexpr off_t k_channel_file_limit = 1024 * 1024;

// The operating system's text for a file that cannot be read, with its path.
std::string os_error(int error_number, const fs::path& path) {
  return path.string() + ": " + std::strerror(error_number);
}

Result<std::string, std::string> read_channel_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(os_error(errno, path));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail(os_error(errno, path));
  }
  if (info.st_size > k_channel_file_limit) {
    return fail(os_error(EFBIG, path));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(os_error(errno, path));
    }
    if (got == 0) {
      return bytes;
    }
    if (bytes.size() + static_cast<std::size_t>(got) >
        static_cast<std::size_t>(k_channel_file_limit)) {
      return fail(os_error(EFBIG, path));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Length of the Unicode White_Space character that starts (or, with
// `at_end`, ends) `text`, or 0. `text` is valid UTF-8.
std::size_t white_space_at(std::string_view text, bool at_end) {
  static constexpr std::string_view k_white_space[] = {
      "\t",           "\n",           "\v",
      "\f",           "\r",           " ",
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
      "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
      "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  for (const std::string_view space : k_white_space) {
    if (at_end ? text.ends_with(space) : text.starts_with(space)) {
      return space.size();
    }
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = white_space_at(text, false))
    text.remove_prefix(n);
  while (const std::size_t n = white_space_at(text, true))
    text.remove_suffix(n);
  return text;
}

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
  if (!fs::is_regular_file(override_file, error)) {
    const auto resources = app.resource_dir();
    if (!resources) {
      return fail(resources.error());
    }
    chosen = *resources / std::string(resource_name);
  }
  auto bytes = read_channel_file(chosen);
  if (!bytes) {
    return fail("Канал обновлений не настроен: " + bytes.error());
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
  auto manifest_url = checked_update_url(channel.manifest_url);
  if (!manifest_url) {
    return fail(manifest_url.error().display());
  }
  auto signature_url = checked_update_url(channel.signature_url);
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
  const auto key_bytes = base64_decode_strict(trim_white_space(channel.public_key_b64));
  if (!key_bytes) {
    return fail(std::string("Публичный ключ канала повреждён"));
  }
  if (key_bytes->size() != 32) {
    return fail(std::string("Публичный ключ должен иметь длину 32 байта"));
  }
  Ed25519PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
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
