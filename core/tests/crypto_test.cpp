/*
 * Checks Ed25519 signing and verification, strict base64 decoding and file hashing against
 * published vectors, the openssl command and deliberately damaged input. Fixed keys, messages and
 * signatures are written as hex and turned into bytes by two small helpers; k_rfc8032 is shared by
 * three tests, two of which index it by position. Base64 cases come from a parameter table, and
 * the file tests each work in a temporary directory of their own.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/ed25519_signer.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

using testing::TempDir;
using testing::write_file;

// Takes two digits at a time, so `af82` becomes the bytes 0xaf and 0x82; a leftover single digit
// is dropped. Writing `i + 1 < size` also suits an empty string, where `size - 1` would wrap
// around.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// `hex` must supply at least as many bytes as the key holds, since the loop is bounded by the key
// and indexes `bytes` without a check.
Ed25519PublicKey key_from_hex(std::string_view hex) {
  const std::string bytes = from_hex(hex);
  Ed25519PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(bytes[i]);
  }
  return key;
}

// RFC 8032, section 7.1: TEST 1, TEST 2, TEST 3 and TEST SHA(abc).
struct Rfc8032Vector {
  const char* public_key;
  const char* message;
  const char* signature;
};

const Rfc8032Vector k_rfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, AcceptsTheRfc8032VectorsAndNothingNearThem) {
  for (const Rfc8032Vector& v : k_rfc8032) {
    SCOPED_TRACE(v.public_key);
    const Ed25519PublicKey key = key_from_hex(v.public_key);
    const std::string message = from_hex(v.message);
    const std::string signature = from_hex(v.signature);
    EXPECT_TRUE(ed25519_verify(message, signature, key));

    std::string changed_message = message + "x";
    EXPECT_FALSE(ed25519_verify(changed_message, signature, key));
    // The first and last byte of each half: 0 to 31 hold the point R, 32 to 63 the scalar S, so
    // damage to either has to be noticed.
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
      std::string changed = signature;
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      EXPECT_FALSE(ed25519_verify(message, changed, key)) << "bit flipped in byte " << at;
    }
    Ed25519PublicKey other = key;
    other[0] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(message, signature, other));
    // Wrong lengths: 63 bytes here and 65 below, instead of 64.
    EXPECT_FALSE(ed25519_verify(message, signature.substr(0, 63), key));
    EXPECT_FALSE(ed25519_verify(message, signature + '\0', key));
  }
}

TEST(Ed25519, SignsTheRfc8032VectorsExactly) {
  // The secret keys of RFC 8032 section 7.1, TEST 1 to 3 and TEST SHA(abc),
  // in the order of k_rfc8032.
  const char* const seeds[] = {
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
      "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
      "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
      "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
  };
  // Seed i belongs to vector i, so an entry moved in one table has to move in the other.
  for (std::size_t i = 0; i < std::size(seeds); ++i) {
    SCOPED_TRACE(i);
    const std::string seed_bytes = from_hex(seeds[i]);
    Ed25519Seed seed{};
    std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
    const auto public_key = ed25519_public_key(seed);
    ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(*public_key, key_from_hex(k_rfc8032[i].public_key));
    // Ed25519 derives its nonce from seed and message, so signing is deterministic and the bytes
    // can be compared exactly.
    const auto signature = ed25519_sign(from_hex(k_rfc8032[i].message), seed);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(*signature, from_hex(k_rfc8032[i].signature));
  }
}

TEST(Ed25519, FreshSeedsDifferAndTheirSignaturesVerify) {
  const auto first = ed25519_generate_seed();
  const auto second = ed25519_generate_seed();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const auto signature = ed25519_sign("manifest bytes", *first);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(ed25519_verify("manifest bytes", *signature, *ed25519_public_key(*first)));
  EXPECT_FALSE(ed25519_verify("manifest bytes", *signature, *ed25519_public_key(*second)));
}

TEST(Ed25519, RefusesANonCanonicalScalar) {
  // TEST 1 with L added to S: the same point equation holds, but RFC 8032
  // requires S < L, so a second encoding of one signature is refused.
  const Rfc8032Vector& v = k_rfc8032[0];
  std::string signature = from_hex(v.signature);
  // The group order L in little-endian form, the byte order S has in a signature, so both can be
  // added from byte 0 upwards.
  const std::string order =
      from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  int carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Addition in base 256; the casts keep bytes above 0x7f from counting as negative. For byte 0,
    // 0x5f + 0xed = 0x14c, so 0x4c is stored and 1 carried.
    const int sum = static_cast<unsigned char>(signature[32 + i]) +
                    static_cast<unsigned char>(order[i]) + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  // S + L has to fit in 32 bytes, or a truncated number would be tested; here the top byte goes
  // from 0x0b to 0x1b.
  ASSERT_EQ(carry, 0);
  EXPECT_FALSE(ed25519_verify("", signature, key_from_hex(v.public_key)));
}

TEST(Ed25519, VerifiesWhatTheOpensslCommandSigned) {
  testing::OpensslSigner signer;
  const std::string message = "{\"schema\":1}\n";
  const auto signature = base64_decode_strict(signer.sign_b64(message));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(ed25519_verify(message, *signature, signer.public_key()));
  // One added space keeps the JSON's meaning but changes its bytes, and the signature covers the
  // bytes.
  EXPECT_FALSE(ed25519_verify("{\"schema\":1} \n", *signature, signer.public_key()));
}

// The expected bytes are compared as a C string, so a row cannot expect a zero byte.
struct Base64Case {
  const char* text;
  const char* bytes;  // nullptr: refused
};

class Base64Strict : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Strict, AcceptsOnlyCanonicalText) {
  const Base64Case& c = GetParam();
  const auto decoded = base64_decode_strict(c.text);
  if (c.bytes == nullptr) {
    EXPECT_FALSE(decoded.has_value()) << "decoded to " << decoded->size() << " bytes";
  } else {
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.bytes);
    // The round trip ties an accepted text to the one spelling the encoder produces.
    EXPECT_EQ(base64_encode(*decoded), c.text);
  }
}

// `Zg==` and `Zh==` would both give `f`: eight of the twelve bits make the byte, and the four left
// over are 0000 for `g` but 0001 for `h`, so only the first is canonical. `Zm9=` fails likewise on
// its two spare bits. Other refusals cover wrong padding, white space, the URL-safe alphabet and a
// non-ASCII byte.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Strict,
                         ::testing::Values(
                             // RFC 4648 section 10.
                             Base64Case{"", ""}, Base64Case{"Zg==", "f"}, Base64Case{"Zm8=", "fo"},
                             Base64Case{"Zm9v", "foo"}, Base64Case{"Zm9vYg==", "foob"},
                             Base64Case{"Zm9vYmE=", "fooba"}, Base64Case{"Zm9vYmFy", "foobar"},
                             Base64Case{"+/+/", "\xfb\xff\xbf"}, Base64Case{"Zg", nullptr},
                             Base64Case{"Zg=", nullptr}, Base64Case{"Zg===", nullptr},
                             Base64Case{"Zh==", nullptr}, Base64Case{"Zm9=", nullptr},
                             Base64Case{"Z===", nullptr}, Base64Case{"====", nullptr},
                             Base64Case{"Zg==Zg==", nullptr}, Base64Case{"Zm=v", nullptr},
                             Base64Case{" Zg==", nullptr}, Base64Case{"Zg==\n", nullptr},
                             Base64Case{"Zm9v\nYmFy", nullptr}, Base64Case{"Zm9v YmFy", nullptr},
                             Base64Case{"-_-_", nullptr}, Base64Case{"Zm9\x80", nullptr}));

TEST(Sha256File, MatchesKnownDigests) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& [contents, digest] : cases) {
    write_file(dir / "file", contents);
    // An error becomes an empty string, which matches neither digest, so it shows as a plain
    // mismatch.
    EXPECT_EQ(sha256_file(dir / "file").value_or(""), digest);
  }
}

TEST(Sha256File, AgreesWithOpensslAcrossChunkEdges) {
  TempDir dir;
  // Exactly one 1 MiB chunk, one byte into the second, and a few chunks.
  for (const std::size_t size :
       {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{3} << 20) - 7}) {
    std::string contents(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      // The first term repeats every 256 bytes and the second changes every 512, so neighbouring
      // 512-byte blocks differ and the whole pattern repeats only after 128 KiB.
      contents[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    const auto path = dir / "file.bin";
    write_file(path, contents);
    // With -r the digest comes first on the line, before the file name; its 256 bits are 64 hex
    // digits.
    const std::string expected =
        testing::shell_output("openssl dgst -sha256 -r '" + path.string() + "'").substr(0, 64);
    EXPECT_EQ(sha256_file(path).value_or(""), expected) << size;
  }
}

TEST(Sha256File, ReportsOpenAndReadErrorsWithThePath) {
  TempDir dir;
  const auto missing = dir / "missing.bin";
  auto digest = sha256_file(missing);
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().kind(), LauncherError::Kind::Io);
  EXPECT_EQ(digest.error().display(), missing.string() + ": No such file or directory");

  // On Linux a directory can be opened read-only and fails only when read, unlike the missing file
  // above, which cannot be opened.
  auto folder = sha256_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display(), dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace quilmora
