/*
 * Tests how a build's channel file is chosen and how its signed manifest is fetched, down to the
 * exact error texts. ChannelFile works on two temporary folders behind a fake platform, one for a
 * build's override and one for shipped resources. VerifiedManifest runs an HTTP server on the
 * loopback address: a test publishes a manifest with a good or bad signature, then fetches it
 * through a channel that points there. The error text received shows at which step the fetch
 * stopped.
 */
#include "app/builds/update_channel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "demo/server/loopback_server.hpp"
#include "tests/support/ed25519_signer.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora::testing {
namespace {

namespace fs = std::filesystem;

std::string channel_json(const std::string& manifest_url, const std::string& signature_url,
                         const std::string& key) {
  OrderedJson channel = OrderedJson::object();
  channel["manifest_url"] = manifest_url;
  channel["signature_url"] = signature_url;
  channel["public_key_b64"] = key;
  return channel.dump();
}

class ChannelFile : public ::testing::Test {
 protected:
  ChannelFile() : m_platform(m_data.path(), m_resources.path()), m_app(m_platform, {}) {
    write_file(
        m_resources / "update-channel.wave11.json",
        channel_json("https://u.example/shipped.json", "https://u.example/shipped.sig", "AAAA"));
  }

  Result<UpdateChannel, std::string> read_main() {
    return update_channel_from(m_app, m_data.path(), k_main_channel_resource);
  }

  // Both folders come before m_platform, whose constructor takes their paths, and m_platform
  // before m_app: members are initialized in this order.
  TempDir m_data;
  TempDir m_resources;
  FakePlatform m_platform;
  App m_app;
};

TEST_F(ChannelFile, UsesTheShippedFileWithoutAnOverride) {
  // On failure value_or yields an empty channel, so the test reports a wrong URL instead of
  // reading a Result with no value.
  EXPECT_EQ(read_main().value_or(UpdateChannel{}).manifest_url, "https://u.example/shipped.json");
  // A folder of that name is no override.
  fs::create_directories(m_data / "update-channel.json");
  EXPECT_EQ(read_main().value_or(UpdateChannel{}).manifest_url, "https://u.example/shipped.json");
}

TEST_F(ChannelFile, PrefersTheOverrideAndNeverFallsBack) {
  fs::remove(m_resources / "update-channel.wave11.json");
  write_file(m_data / "update-channel.json",
             channel_json("https://o.example/m.json", "https://o.example/m.sig", "BBBB"));
  EXPECT_EQ(read_main().value_or(UpdateChannel{}),
            (UpdateChannel{"https://o.example/m.json", "https://o.example/m.sig", "BBBB"}));

  write_file(
      m_resources / "update-channel.wave11.json",
      channel_json("https://u.example/shipped.json", "https://u.example/shipped.sig", "AAAA"));
  // The shipped file is valid again here, so getting an error, and not the shipped URL, proves
  // that a malformed override is not skipped.
  write_file(m_data / "update-channel.json", R"({"manifest_url":"https://o.example/m.json"})");
  EXPECT_ERROR_TEXT(read_main(), "Конфигурация канала повреждена: missing key `signature_url`");
}

TEST_F(ChannelFile, UnknownResourceFolderMattersOnlyWithoutAnOverride) {
  // Nothing takes this failure back, so the success at the end shows that an override needs no
  // resource folder.
  m_platform.fail_resource_dir("could not find the application's resources: gone");
  EXPECT_ERROR_TEXT(read_main(), "could not find the application's resources: gone");
  write_file(m_data / "update-channel.json",
             channel_json("https://o.example/m.json", "https://o.example/m.sig", "BBBB"));
  EXPECT_EQ(read_main().value_or(UpdateChannel{}).manifest_url, "https://o.example/m.json");
}

TEST_F(ChannelFile, ExplainsAMissingOrBrokenShippedFile) {
  // This folder is never created; a missing build root just means that there is no override.
  const fs::path skyrend_root = m_data / "skyrend";
  const fs::path shipped = m_resources / "update-channel.skyrend.json";
  EXPECT_ERROR_TEXT(
      update_channel_from(m_app, skyrend_root, k_skyrend_channel_resource),
      "Канал обновлений не настроен: " + shipped.string() + ": No such file or directory");
  write_file(shipped, R"({"manifest_url":"a","signature_url":"b","public_key_b64":"c","x":1})");
  EXPECT_ERROR_TEXT(update_channel_from(m_app, skyrend_root, k_skyrend_channel_resource),
                    "Конфигурация канала повреждена: unknown key `x`");
  // 2 << 20 is 2,097,152 bytes of blanks. The expected text is a read error and not a JSON error,
  // so the size is refused before parsing.
  write_file(shipped, std::string(2 << 20, ' '));
  EXPECT_ERROR_TEXT(update_channel_from(m_app, skyrend_root, k_skyrend_channel_resource),
                    "Канал обновлений не настроен: " + shipped.string() + ": File too large");
}

// Builds a manifest valid for `identity`; tests then change one thing, such as an http artifact
// URL or an extra key.
OrderedJson manifest_for(const BuildIdentity& identity, const std::string& artifact_url) {
  OrderedJson artifact = OrderedJson::object();
  artifact["path"] = "mods/quilmora.jar";
  artifact["url"] = artifact_url;
  // The size and the hash both describe the four bytes of "jar!". The tests here fetch no
  // artifact, so nothing serves it.
  artifact["size"] = 4;
  artifact["sha256"] = sha256_hex("jar!");
  artifact["side"] = "client";
  OrderedJson manifest = OrderedJson::object();
  manifest["schema"] = 1;
  manifest["channel"] = "stable";
  manifest["version"] = "2026.12.15";
  manifest["minecraft"] = identity.minecraft;
  manifest["neoforge"] = identity.neoforge;
  manifest["java"] = identity.java;
  manifest["published_at"] = "2026-12-15T10:00:00Z";
  manifest["artifacts"] = OrderedJson::array({artifact});
  return manifest;
}

// A publisher on 127.0.0.1 serving one manifest and its signature.
class VerifiedManifest : public ::testing::Test {
 protected:
  VerifiedManifest() {
    m_server.http().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      // The server answers while the test thread waits inside the fetch, so handlers run on
      // another thread and share these fields under m_mutex.
      std::lock_guard lock(m_mutex);
      res.status = m_manifest_status;
      res.set_content(m_manifest, "application/json");
    });
    m_server.http().Get("/manifest.sig", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      res.status = m_signature_status;
      res.set_content(m_signature, "text/plain");
    });
    m_server.start();
    // The final newline is part of the signed bytes; a later test swaps it for a space.
    publish(manifest_for(main_build_identity(), "https://cdn.example/quilmora.jar").dump(2) + "\n");
  }

  // Signs exactly the bytes it publishes. Only the two-argument overload takes the lock, since
  // m_mutex is not recursive.
  void publish(const std::string& manifest) { publish(manifest, m_signer.sign_b64(manifest)); }
  void publish(const std::string& manifest, const std::string& signature) {
    std::lock_guard lock(m_mutex);
    m_manifest = manifest;
    m_signature = signature;
  }

  void set_status(int manifest, int signature) {
    std::lock_guard lock(m_mutex);
    m_manifest_status = manifest;
    m_signature_status = signature;
  }

  // A correct channel for this server; tests spoil one field of their copy. Plain http passes the
  // URL check here because the host is loopback.
  UpdateChannel channel() const {
    return {m_server.url("/manifest.json"), m_server.url("/manifest.sig"),
            m_signer.public_key_b64()};
  }

  OpensslSigner m_signer;
  LoopbackServer m_server;
  std::mutex m_mutex;
  std::string m_manifest;
  std::string m_signature;
  int m_manifest_status = 200;
  int m_signature_status = 200;
};

TEST_F(VerifiedManifest, ReturnsTheManifestOnceItsSignatureHolds) {
  auto manifest = fetch_verified_manifest_from(channel());
  ASSERT_OK(manifest);
  EXPECT_EQ(manifest->version, "2026.12.15");
  const auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/manifest.json");
  EXPECT_EQ(requests[1].path, "/manifest.sig");
}

TEST_F(VerifiedManifest, TrimsTheSignatureAndKeyButNothingInside) {
  const std::string signature = m_signer.sign_b64(m_manifest);
  UpdateChannel padded = channel();
  padded.public_key_b64 = " \t" + padded.public_key_b64 + "\n";
  publish(m_manifest, "  " + signature + "\n");
  EXPECT_OK(fetch_verified_manifest_from(padded));

  // Split after 40 characters, the signature has one line break inside and one at its end.
  // Trimming takes only the last, and the one inside makes it invalid.
  publish(m_manifest, signature.substr(0, 40) + "\n" + signature.substr(40) + "\n");
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(channel()), "manifest signature is invalid");
}

TEST_F(VerifiedManifest, ChecksTheSignatureBeforeReadingTheManifest) {
  const std::string signature = m_signer.sign_b64(m_manifest);
  std::string changed = m_manifest;
  // The newline at the end becomes a space, which leaves the JSON with the same meaning. Only a
  // check over the raw bytes can notice it.
  changed.back() = ' ';
  publish(changed, signature);
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(channel()), "manifest signature is invalid");
  // Unsigned garbage is refused as unsigned, never reaching the JSON reader.
  publish("not json", signature);
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(channel()), "manifest signature is invalid");
}

TEST_F(VerifiedManifest, NamesEachBadSignatureOrKeyText) {
  struct Case {
    std::string signature;  // empty: the right one
    std::string key;        // empty: the right one
    std::string error;
  };
  // The minisign public key format: "Ed", an 8-byte key id, then the key.
  const std::string minisign_key = base64_encode(
      "Ed12345678" + std::string(reinterpret_cast<const char*>(m_signer.public_key().data()), 32));
  // The byte \xff cannot occur in UTF-8, 31 bytes is one short of a key, and strict decoding
  // refuses the blank inside "AAAA AAAA". The last row has a key of the right length from another
  // signer.
  const Case cases[] = {
      {"\xff\xfe" + m_signer.sign_b64(m_manifest), "", "Подпись манифеста не является UTF-8"},
      {"", minisign_key, "Публичный ключ должен иметь длину 32 байта"},
      {"", base64_encode(std::string(31, 'k')), "Публичный ключ должен иметь длину 32 байта"},
      {"", "not a key!", "Публичный ключ канала повреждён"},
      {"", "AAAA AAAA", "Публичный ключ канала повреждён"},
      {"c2lnbmF0dXJl", "", "manifest signature is invalid"},
      {"", OpensslSigner().public_key_b64(), "manifest signature is invalid"},
  };
  for (const Case& c : cases) {
    publish(m_manifest, c.signature.empty() ? m_signer.sign_b64(m_manifest) : c.signature);
    UpdateChannel with_key = channel();
    if (!c.key.empty()) {
      with_key.public_key_b64 = c.key;
    }
    EXPECT_ERROR_TEXT(fetch_verified_manifest_from(with_key), c.error) << c.key;
  }
}

TEST_F(VerifiedManifest, AppliesTheIdentityOfTheBuild) {
  const std::string mismatch = "invalid manifest: target/channel identity mismatch";
  // The signature is good here, so only the identity can be refused; the last check tries the
  // opposite mix.
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(channel(), skyrend_build_identity()), mismatch);
  publish(manifest_for(skyrend_build_identity(), "https://cdn.example/forge.jar").dump());
  EXPECT_OK(fetch_verified_manifest_from(channel(), skyrend_build_identity()));
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(channel()), mismatch);
}

TEST_F(VerifiedManifest, PassesManifestErrorsThrough) {
  OrderedJson extra = manifest_for(main_build_identity(), "https://cdn.example/a.jar");
  // publish signs this manifest correctly; a valid signature does not exempt it from the strict
  // reader.
  extra["comment"] = "signed, yet unknown";
  publish(extra.dump());
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(channel()), "unknown key `comment`");

  publish(manifest_for(main_build_identity(), "http://cdn.example/a.jar").dump());
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(channel()),
                    "unsafe update URL: http://cdn.example/a.jar");
}

TEST_F(VerifiedManifest, RefusesUnsafeChannelAddressesBeforeAnyRequest) {
  UpdateChannel bad_manifest = channel();
  bad_manifest.manifest_url = "http://updates.example.com/manifest.json";
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(bad_manifest),
                    "unsafe update URL: http://updates.example.com/manifest.json");
  UpdateChannel bad_signature = channel();
  // The manifest URL is good here, yet the count below stays at 0: both URLs are checked before
  // the first request.
  bad_signature.signature_url = m_server.url("/manifest.sig#latest");
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(bad_signature),
                    "unsafe update URL: " + m_server.url("/manifest.sig#latest"));
  EXPECT_EQ(m_server.request_count(), 0u);
}

TEST_F(VerifiedManifest, FetchesTheHostThatWasJudged) {
  // 0x7f.1 is 127.0.0.1 to the rule; the request must go there too.
  UpdateChannel numeric = channel();
  // 0x7f is 127, and the 1 fills the remaining three bytes as 0.0.1.
  numeric.manifest_url = "http://0x7f.1:" + std::to_string(m_server.port()) + "/manifest.json";
  EXPECT_OK(fetch_verified_manifest_from(numeric));
  EXPECT_EQ(m_server.request_count(), 2u);
}

TEST_F(VerifiedManifest, ReportsHttpFailures) {
  set_status(404, 200);
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(channel()),
                    "The requested URL returned error: 404");
  set_status(200, 500);
  EXPECT_ERROR_TEXT(fetch_verified_manifest_from(channel()),
                    "The requested URL returned error: 500");

  // The statuses are still 200 for the manifest and 500 for the signature; fetch_bytes returns the
  // body as it came, with no signature involved.
  EXPECT_EQ(fetch_bytes(m_server.url("/manifest.json")).value_or(""), m_manifest);
  EXPECT_ERROR_TEXT(fetch_bytes(m_server.url("/manifest.sig")),
                    "The requested URL returned error: 500");
  m_server.stop();
  EXPECT_FALSE(fetch_bytes(m_server.url("/manifest.json")).has_value());
}

}  // namespace
}  // namespace quilmora::testing
