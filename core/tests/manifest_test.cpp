/*
 * Tests what stands between a downloaded update and its use: parsing and validating the manifest,
 * reading the channel file, and verifying the signature. Manifests are built as ordered JSON,
 * edited in one known place and dumped to text, so a refusal can be traced to that edit.
 * Validation errors are compared by their exact text, JSON errors by kind and, in the table of
 * cases, by a fragment. The signature tests work on the bytes of the text rather than on parsed
 * values, and one of them checks against the minisign tool.
 */
#include "core/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/strict_json.hpp"
#include "tests/support/ed25519_signer.hpp"
#include "tests/support/result_matchers.hpp"

namespace quilmora {
namespace {

// Two well-formed digests of 64 lower-case hex digits, so that the entries of one manifest can be
// told apart.
const std::string k_digest_a(64, 'a');
const std::string k_digest_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Size, side and URL host are acceptable as they stand, so a case built on this helper fails only
// through its path or digest.
OrderedJson artifact_json(const std::string& path, const std::string& digest) {
  OrderedJson artifact = OrderedJson::object();
  artifact["path"] = path;
  artifact["url"] = "https://cdn.example.com/wave11/" + path;
  artifact["size"] = 10;
  artifact["sha256"] = digest;
  artifact["side"] = "client";
  return artifact;
}

// The baseline that the default build accepts. Cases change a copy of it, so a new required field
// must be added here first.
OrderedJson main_manifest() {
  OrderedJson manifest = OrderedJson::object();
  manifest["schema"] = 1;
  manifest["channel"] = "stable";
  manifest["version"] = "2026.12.15-1";
  manifest["minecraft"] = "26.2";
  manifest["neoforge"] = "26.2.0.32-beta";
  manifest["java"] = 25;
  manifest["published_at"] = "2026-12-15T10:00:00Z";
  manifest["artifacts"] = OrderedJson::array({artifact_json("mods/quilmora.jar", k_digest_a),
                                              artifact_json("runtime/java.zip", k_digest_b)});
  // Gives the second artifact the other accepted side, so that reading both values is covered.
  manifest["artifacts"][1]["side"] = "both";
  return manifest;
}

// Differs from the main manifest in just the three identity fields, which lets the identity test
// swap them one at a time.
OrderedJson skyrend_manifest() {
  OrderedJson manifest = main_manifest();
  manifest["minecraft"] = "1.20.1";
  manifest["neoforge"] = "forge-47.4.20";
  manifest["java"] = 17;
  return manifest;
}

CoreResult<UpdateManifest> parse_main(const OrderedJson& manifest) {
  return parse_and_validate_manifest(manifest.dump());
}

TEST(Manifest, ReadsEveryFieldOfAValidManifest) {
  auto manifest = parse_main(main_manifest());
  ASSERT_OK(manifest);
  EXPECT_EQ(manifest->schema, 1u);
  EXPECT_EQ(manifest->version, "2026.12.15-1");
  EXPECT_EQ(manifest->java, 25u);
  EXPECT_EQ(manifest->published_at, "2026-12-15T10:00:00Z");
  ASSERT_EQ(manifest->artifacts.size(), 2u);
  // Compares the whole struct, so a field read from the wrong key shows up here.
  EXPECT_EQ(manifest->artifacts[0],
            (Artifact{"mods/quilmora.jar", "https://cdn.example.com/wave11/mods/quilmora.jar", 10,
                      k_digest_a, Side::Client}));
  EXPECT_EQ(manifest->artifacts[1].side, Side::Both);
}

TEST(Manifest, EachBuildAcceptsOnlyItsOwnIdentity) {
  // The expected identity comes from the build's own function, while the manifest spells its
  // values out. A change on one side alone makes the test fail.
  const BuildIdentity skyrend = skyrend_build_identity();
  auto for_skyrend = [&](const OrderedJson& manifest) {
    return parse_and_validate_manifest_for(manifest.dump(), skyrend.minecraft, skyrend.neoforge,
                                           skyrend.java);
  };
  const std::string mismatch = "invalid manifest: target/channel identity mismatch";
  EXPECT_OK(parse_main(main_manifest()));
  EXPECT_OK(for_skyrend(skyrend_manifest()));
  EXPECT_ERROR_TEXT(parse_main(skyrend_manifest()), mismatch);
  EXPECT_ERROR_TEXT(for_skyrend(main_manifest()), mismatch);
  // One field of the other build is enough to refuse.
  for (const char* key : {"minecraft", "neoforge", "java"}) {
    // Starts from a fresh copy each time, so exactly one field is foreign in each round.
    OrderedJson mixed = main_manifest();
    mixed[key] = skyrend_manifest()[key];
    EXPECT_ERROR_TEXT(parse_main(mixed), mismatch) << key;
  }
}

// One edit of the baseline and its outcome. An empty error means that the edited manifest must
// still be accepted.
struct ManifestCase {
  const char* label;
  std::function<void(OrderedJson&)> change;
  // Exact display text, or for JSON errors (prefix "json:") a part of it.
  std::string error;
};

const std::string k_mismatch = "invalid manifest: target/channel identity mismatch";

// Several numbers are picked to catch narrowing. A schema of 4294967297 is 2^32 + 1 and would wrap
// to the accepted 1 in 32 bits; a size of 8589934592 is 2 * 2^32 and would wrap to the refused 0.
// Lengths are tried at their edges: "v" with 63 digits makes 64 characters and passes, one digit
// more fails, and digests of 63 and 65 digits fail around the accepted 64.
std::vector<ManifestCase> manifest_cases() {
  // Replaces the whole list, so a path case holds only the entries it names and not the two of the
  // baseline.
  auto artifacts = [](std::vector<OrderedJson> items) {
    // The items are copied into the lambda because it runs long after this call's argument is
    // gone.
    return [items](OrderedJson& m) { m["artifacts"] = OrderedJson(items); };
  };
  // Two paths clash when they could name one file: after dropping empty and "." components,
  // ignoring case and joining composed and decomposed letters. The error names the later entry,
  // spelt as it was given. Like-named folders in both Unicode forms are accepted as long as the
  // files in them differ. The NUL case passes explicit lengths, 15 for the path and 34 + 15 = 49
  // for the message, because a C string would end at the NUL.
  return {
      {"channel not stable", [](OrderedJson& m) { m["channel"] = "beta"; }, k_mismatch},
      {"schema 2", [](OrderedJson& m) { m["schema"] = 2; }, k_mismatch},
      {"no artifacts", [](OrderedJson& m) { m["artifacts"] = OrderedJson::array(); }, k_mismatch},
      {"version begins with a dot", [](OrderedJson& m) { m["version"] = ".1"; }, k_mismatch},
      {"version begins with a dash", [](OrderedJson& m) { m["version"] = "-1"; }, k_mismatch},
      {"version of 65 characters",
       [](OrderedJson& m) { m["version"] = "v" + std::string(64, '1'); }, k_mismatch},
      {"version of 64 characters",
       [](OrderedJson& m) { m["version"] = "v" + std::string(63, '1'); }, ""},
      {"version of 1 character", [](OrderedJson& m) { m["version"] = "7"; }, ""},
      {"version with a line break", [](OrderedJson& m) { m["version"] = "1.0\n"; }, k_mismatch},
      {"version with a slash", [](OrderedJson& m) { m["version"] = "1/2"; }, k_mismatch},
      {"version empty", [](OrderedJson& m) { m["version"] = ""; }, k_mismatch},
      {"version not ASCII", [](OrderedJson& m) { m["version"] = "v\xc3\xa9"; }, k_mismatch},
      {"extra top-level key", [](OrderedJson& m) { m["mirror"] = "x"; },
       "json:unknown key `mirror`"},
      {"extra artifact key", [](OrderedJson& m) { m["artifacts"][1]["mode"] = 493; },
       "json:unknown key `artifacts[1].mode`"},
      {"missing published_at", [](OrderedJson& m) { m.erase("published_at"); },
       "json:missing key `published_at`"},
      {"missing artifact sha256", [](OrderedJson& m) { m["artifacts"][0].erase("sha256"); },
       "json:missing key `artifacts[0].sha256`"},
      {"unknown side", [](OrderedJson& m) { m["artifacts"][0]["side"] = "server"; },
       "json:artifacts[0].side"},
      {"schema as text", [](OrderedJson& m) { m["schema"] = "1"; }, "json:schema"},
      {"schema above 32 bits", [](OrderedJson& m) { m["schema"] = 4294967297ULL; }, "json:schema"},
      {"negative size", [](OrderedJson& m) { m["artifacts"][0]["size"] = -10; }, "json:size"},
      {"path absolute", artifacts({artifact_json("/etc/passwd", k_digest_a)}),
       "invalid manifest: unsafe artifact /etc/passwd"},
      {"path with backslash", artifacts({artifact_json("mods\\a.jar", k_digest_a)}),
       "invalid manifest: unsafe artifact mods\\a.jar"},
      {"path with .. at the start", artifacts({artifact_json("../a.jar", k_digest_a)}),
       "invalid manifest: unsafe artifact ../a.jar"},
      {"path with .. inside", artifacts({artifact_json("mods/../../a.jar", k_digest_a)}),
       "invalid manifest: unsafe artifact mods/../../a.jar"},
      {"path with .. at the end", artifacts({artifact_json("mods/..", k_digest_a)}),
       "invalid manifest: unsafe artifact mods/.."},
      {"path with NUL", artifacts({artifact_json(std::string("mods/a.jar\0.txt", 15), k_digest_a)}),
       std::string("invalid manifest: unsafe artifact mods/a.jar\0.txt", 49)},
      {"path beginning with a . component", artifacts({artifact_json("./mods/a.jar", k_digest_a)}),
       ""},
      {"path with an empty component", artifacts({artifact_json("mods//a.jar", k_digest_a)}), ""},
      {"path with a dotted name", artifacts({artifact_json("mods/..a/b...jar", k_digest_a)}), ""},
      {"paths differing in case",
       artifacts(
           {artifact_json("Mods/A.jar", k_digest_a), artifact_json("mods/a.jar", k_digest_b)}),
       "invalid manifest: unsafe artifact mods/a.jar"},
      {"paths differing in non-ASCII case",
       artifacts({artifact_json("mods/\xc3\x84.jar", k_digest_a),
                  artifact_json("mods/\xc3\xa4.jar", k_digest_b)}),
       "invalid manifest: unsafe artifact mods/\xc3\xa4.jar"},
      {"paths differing by a doubled slash name one file",
       artifacts(
           {artifact_json("mods/a.jar", k_digest_a), artifact_json("mods//a.jar", k_digest_b)}),
       "invalid manifest: unsafe artifact mods//a.jar"},
      {"paths differing by a . component name one file",
       artifacts(
           {artifact_json("./mods/a.jar", k_digest_a), artifact_json("mods/./a.jar", k_digest_b)}),
       "invalid manifest: unsafe artifact mods/./a.jar"},
      {"paths differing in Unicode normalisation",
       artifacts({artifact_json("mods/caf\xc3\xa9.jar", k_digest_a),
                  artifact_json("mods/cafe\xcc\x81.jar", k_digest_b)}),
       "invalid manifest: unsafe artifact mods/cafe\xcc\x81.jar"},
      {"paths differing in normalisation and case",
       artifacts({artifact_json("mods/\xc3\x85.jar", k_digest_a),
                  artifact_json("mods/a\xcc\x8a.jar", k_digest_b)}),
       "invalid manifest: unsafe artifact mods/a\xcc\x8a.jar"},
      {"empty path", artifacts({artifact_json("", k_digest_a)}),
       "invalid manifest: unsafe artifact "},
      {"path .", artifacts({artifact_json(".", k_digest_a)}),
       "invalid manifest: unsafe artifact ."},
      {"path ./", artifacts({artifact_json("./", k_digest_a)}),
       "invalid manifest: unsafe artifact ./"},
      {"path naming a folder", artifacts({artifact_json("mods/", k_digest_a)}),
       "invalid manifest: unsafe artifact mods/"},
      {"path ending in a . component", artifacts({artifact_json("mods/.", k_digest_a)}),
       "invalid manifest: unsafe artifact mods/."},
      {"path of slashes only", artifacts({artifact_json("//", k_digest_a)}),
       "invalid manifest: unsafe artifact //"},
      {"different files in composed and decomposed folders",
       artifacts({artifact_json("caf\xc3\xa9/a.jar", k_digest_a),
                  artifact_json("cafe\xcc\x81/b.jar", k_digest_b)}),
       ""},
      {"size 0", [](OrderedJson& m) { m["artifacts"][1]["size"] = 0; },
       "invalid manifest: unsafe artifact runtime/java.zip"},
      {"size above 4 GiB", [](OrderedJson& m) { m["artifacts"][1]["size"] = 8589934592ULL; }, ""},
      {"digest upper case",
       [](OrderedJson& m) { m["artifacts"][1]["sha256"] = std::string(64, 'A'); },
       "invalid manifest: unsafe artifact runtime/java.zip"},
      {"digest of 63 digits",
       [](OrderedJson& m) { m["artifacts"][1]["sha256"] = std::string(63, 'a'); },
       "invalid manifest: unsafe artifact runtime/java.zip"},
      {"digest of 65 digits",
       [](OrderedJson& m) { m["artifacts"][1]["sha256"] = std::string(65, 'a'); },
       "invalid manifest: unsafe artifact runtime/java.zip"},
      {"artifact over plain http",
       [](OrderedJson& m) { m["artifacts"][1]["url"] = "http://cdn.example.com/java.zip"; },
       "unsafe update URL: http://cdn.example.com/java.zip"},
      {"artifact from the local network",
       [](OrderedJson& m) { m["artifacts"][1]["url"] = "http://192.168.0.4:8080/java.zip"; }, ""},
      {"path checked before the URL",
       [](OrderedJson& m) {
         // Path and URL are both bad here, and only the path may be reported, which fixes the
         // order of these two checks.
         m["artifacts"][0]["path"] = "/a";
         m["artifacts"][0]["url"] = "ftp://x/a";
       },
       "invalid manifest: unsafe artifact /a"},
      {"identity checked before paths",
       [](OrderedJson& m) {
         // The path is bad as well, yet the identity error must win: a manifest for another target
         // is refused before its artifacts are looked at.
         m["channel"] = "beta";
         m["artifacts"][0]["path"] = "/a";
       },
       k_mismatch},
  };
}

// Runs each case on its own copy of the baseline. The order of checks is part of the contract
// because only one error is reported, so moving a check can change the message even when the
// manifest is refused either way.
TEST(Manifest, ValidatesInTheDocumentedOrder) {
  for (const ManifestCase& c : manifest_cases()) {
    SCOPED_TRACE(c.label);
    OrderedJson manifest = main_manifest();
    c.change(manifest);
    auto parsed = parse_main(manifest);
    if (c.error.empty()) {
      EXPECT_OK(parsed);
    } else if (c.error.rfind("json:", 0) == 0) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), LauncherError::Kind::Json);
      // Drops the five characters of "json:" and looks for the rest inside the text, which leaves
      // the wording around the key name free.
      EXPECT_NE(parsed.error().display().find(c.error.substr(5)), std::string::npos)
          << parsed.error().display();
    } else {
      EXPECT_ERROR_TEXT(parsed, c.error);
    }
  }
}

TEST(Manifest, RefusesTextThatIsNotOneManifestObject) {
  const std::string valid = main_manifest().dump();
  // 100000 nested arrays must end in an ordinary JSON error; a parser that recursed without a
  // bound could run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Cutting the opening brace and putting a new start in front gives {"schema":1,"schema":1,... so
  // a repeated key is refused even when both values agree.
  const std::string duplicated = "{\"schema\":1," + valid.substr(1);
  for (const std::string& text : {valid + " x", std::string("[]"), std::string(""),
                                  std::string("null"), deep, duplicated, valid.substr(1)}) {
    auto parsed = parse_and_validate_manifest(text);
    // Prints only the start, as the nested text is 200000 characters long.
    ASSERT_FALSE(parsed.has_value()) << text.substr(0, 80);
    EXPECT_EQ(parsed.error().kind(), LauncherError::Kind::Json);
  }
  // White space around the single object is allowed, unlike the stray x in the first refused text.
  EXPECT_OK(parse_and_validate_manifest("\n " + valid + " \r\n\t"));
}

TEST(UpdateChannelFile, NeedsExactlyTheThreeKeys) {
  const std::string complete =
      R"({"manifest_url":"https://u.example/m.json","signature_url":"https://u.example/m.sig",)"
      R"("public_key_b64":"AAAA"})";
  // Only the shape of the file is checked at this point: "AAAA" decodes to 3 bytes, too few for an
  // Ed25519 key, and is still accepted.
  auto channel = parse_update_channel(complete);
  ASSERT_OK(channel);
  EXPECT_EQ(*channel,
            (UpdateChannel{"https://u.example/m.json", "https://u.example/m.sig", "AAAA"}));

  // In turn: a missing key, an extra key, a repeated key, a number in place of text, an array, and
  // an object cut short.
  for (const char* text :
       {R"({"manifest_url":"a","signature_url":"b"})",
        R"({"manifest_url":"a","signature_url":"b","public_key_b64":"c","note":"d"})",
        R"({"manifest_url":"a","signature_url":"b","public_key_b64":"c","public_key_b64":"c"})",
        R"({"manifest_url":1,"signature_url":"b","public_key_b64":"c"})", "[]", "{"}) {
    auto bad = parse_update_channel(text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_EQ(bad.error().kind(), LauncherError::Kind::Json) << text;
  }
}

class ManifestSignature : public ::testing::Test {
 protected:
  testing::OpensslSigner m_signer;
  // Indented and ended with a line break, so its bytes differ from the compact dump of the same
  // JSON. The exact-bytes test depends on that difference.
  std::string m_manifest = main_manifest().dump(2) + "\n";
};

TEST_F(ManifestSignature, VerifiesTheExactServedBytes) {
  const std::string signature = m_signer.sign_b64(m_manifest);
  EXPECT_OK(verify_manifest_signature(m_manifest, signature, m_signer.public_key()));

  // Any changed byte, white space included.
  for (const std::size_t at : {std::size_t{0}, m_manifest.size() / 2, m_manifest.size() - 1}) {
    std::string changed = m_manifest;
    // A space becomes a tab and any other byte a space, so the chosen byte is sure to change. At
    // the last position this replaces the final line break.
    changed[at] = changed[at] == ' ' ? '\t' : ' ';
    EXPECT_ERROR_TEXT(verify_manifest_signature(changed, signature, m_signer.public_key()),
                      "manifest signature is invalid");
  }
  // The same JSON in compact form is refused, so callers must verify the text as received, not a
  // manifest that was parsed and written out again.
  EXPECT_ERROR_TEXT(
      verify_manifest_signature(main_manifest().dump(), signature, m_signer.public_key()),
      "manifest signature is invalid");
}

TEST_F(ManifestSignature, RefusesEverySignatureTextButCanonicalBase64Of64Bytes) {
  const std::string signature = m_signer.sign_b64(m_manifest);
  // 64 bytes are 21 groups of three and one byte over, which makes 22 * 4 = 88 characters ending
  // in "==". Cutting to 86 below therefore removes exactly the padding.
  ASSERT_EQ(signature.size(), 88u);
  const std::string raw = *base64_decode_strict(signature);
  // Text length alone is not enough to judge by: 65 bytes also encode to 88 characters, with one
  // "=" instead of two. The decoded size has to be checked.
  const std::string texts[] = {
      signature.substr(0, 44) + "\n" + signature.substr(44),  // split over two lines
      " " + signature,                                        // not trimmed
      signature + "\n",
      signature.substr(0, 86),           // padding dropped
      base64_encode(raw.substr(0, 63)),  // 63 bytes
      base64_encode(raw + "x"),          // 65 bytes
      "not base64 at all",
      "",
  };
  for (const std::string& text : texts) {
    // Malformed text gives the same error as a wrong signature, so callers have one failure to
    // handle.
    EXPECT_ERROR_TEXT(verify_manifest_signature(m_manifest, text, m_signer.public_key()),
                      "manifest signature is invalid")
        << text;
  }
}

TEST_F(ManifestSignature, RefusesAnotherKeyAndAKeyOffTheCurve) {
  const std::string signature = m_signer.sign_b64(m_manifest);
  testing::OpensslSigner other;
  EXPECT_ERROR_TEXT(verify_manifest_signature(m_manifest, signature, other.public_key()),
                    "manifest signature is invalid");
  // y = 2 has no x on edwards25519.
  Ed25519PublicKey off_curve{};
  // Key bytes are little-endian, so setting the first one makes y = 2. Such a key must lead to the
  // ordinary refusal.
  off_curve[0] = 2;
  EXPECT_ERROR_TEXT(verify_manifest_signature(m_manifest, signature, off_curve),
                    "manifest signature is invalid");
}

TEST(ManifestSignatureMinisign, VerifiesALegacyMinisignSignature) {
  // minisign -l signs the file itself with plain Ed25519; its key file and
  // signature file carry a 2-byte algorithm tag and an 8-byte key id first.
  testing::TempDir dir;
  const std::string manifest = main_manifest().dump() + "\n";
  testing::write_file(dir / "manifest.json", manifest);
  // The single quotes keep a blank in the temporary path from splitting the argument of cd.
  const std::string quoted = "'" + dir.path().string() + "'";
  // Needs the minisign command on the machine. -W creates the secret key without a password, so
  // neither step stops to ask for one.
  ASSERT_TRUE(testing::run_shell("cd " + quoted +
                                 " && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"
                                 " && minisign -S -l -s key.sec -m manifest.json >/dev/null 2>&1"));
  // The first line of both files is a comment and the Base64 is on the second. For "c\nKEY\n" the
  // breaks are at 1 and 5, so 5 - 1 - 1 = 3 characters are taken from position 2: "KEY".
  auto second_line = [](const std::string& text) {
    const std::size_t first = text.find('\n');
    return text.substr(first + 1, text.find('\n', first + 1) - first - 1);
  };
  const auto key_file = base64_decode_strict(second_line(testing::read_file(dir / "key.pub")));
  const auto sig_file =
      base64_decode_strict(second_line(testing::read_file(dir / "manifest.json.minisig")));
  ASSERT_TRUE(key_file && sig_file);
  // Tag and key id take 2 + 8 = 10 bytes. With a 32-byte key that makes 42, and with a 64-byte
  // signature 74.
  ASSERT_EQ(key_file->size(), 42u);
  ASSERT_EQ(sig_file->size(), 74u);
  // "Ed" marks a signature over the file itself. The prehashed form is tagged "ED" and would not
  // verify as plain Ed25519 over these bytes.
  ASSERT_EQ(sig_file->substr(0, 2), "Ed");
  Ed25519PublicKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Skips the 10 leading bytes; the key is the rest.
    key[i] = static_cast<std::uint8_t>((*key_file)[10 + i]);
  }
  // The verifier takes the bare signature in Base64, so the leading bytes are cut off and the
  // remaining 64 encoded again.
  const std::string signature = base64_encode(sig_file->substr(10));
  EXPECT_OK(verify_manifest_signature(manifest, signature, key));
  EXPECT_ERROR_TEXT(verify_manifest_signature(manifest + " ", signature, key),
                    "manifest signature is invalid");
}

}  // namespace
}  // namespace quilmora
