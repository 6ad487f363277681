/*
 * Pins down the error fingerprint, the delivery status texts and the JSON form of an error record.
 * Fingerprints are compared with a hash computed here through OpenSSL from a summary normalised by
 * hand, so each case spells out the redaction, lower-casing and white space handling it expects.
 * Only the summary is normalised; source and phase are hashed as given.
 */
#include "core/error_record.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace quilmora {
namespace {

// SHA-256 of source, a zero byte, phase, a zero byte and `normalised`, worked
// out here independently of the code under test.
std::string expected_fingerprint(const std::string& source, const std::string& phase,
                                 const std::string& normalised) {
  std::string input = source;
  // The zero byte is added as a character, because appending "\0" as a C string would add nothing.
  input.push_back('\0');
  input += phase;
  input.push_back('\0');
  input += normalised;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    // The high half comes first: byte 0x3f gives '3' and then 'f'.
    hex.push_back(k_hex[byte >> 4]);
    hex.push_back(k_hex[byte & 0x0f]);
  }
  return hex;
}

TEST(ErrorFingerprintTest, EmptySummaryHashesSourceAndPhaseWithTheirZeroBytes) {
  // printf 'launcher\0startup\0' | sha256sum
  EXPECT_EQ(error_fingerprint("launcher", "startup", ""),
            "fbaee0920856af458544a86c43ab2c13195ec7f6511e873e84171ea5750cb9a5");
}

struct NormalisationCase {
  const char* summary;
  const char* normalised;
};

TEST(ErrorFingerprintTest, HashesTheRedactedLowerCasedCollapsedSummary) {
  // The markers come out in lower case, so redaction runs before lower-casing. White space
  // includes Unicode blanks such as U+2003 and U+0085: inner runs shrink to one space, runs at the
  // ends vanish, and a summary of blanks alone equals an empty one.
  const NormalisationCase cases[] = {
      {"  Launch\t\tFAILED \n", "launch failed"},
      {"ОШИБКА\u2003Запуска\u0085", "ошибка запуска"},
      // Full lower-casing: capital I with dot above becomes i and a combining dot.
      {"\u0130stanbul", "i\u0307stanbul"},
      {"Upload: Bearer ABC.def", "upload: bearer [redacted]"},
      {"Password: Secret, again", "password=[redacted], again"},
      {R"(C:\Users\Ann\x)", R"(c:\users\[user]\x)"},
      {"\u00a0\u3000", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_fingerprint("minecraft", "game", c.summary),
              expected_fingerprint("minecraft", "game", c.normalised))
        << c.summary;
  }
}

TEST(ErrorFingerprintTest, EqualFailuresShareAFingerprint) {
  // The texts in a pair differ only in what normalisation removes: case, spacing, a secret or a
  // user name. "password=one" and "password: two" meet because both become "password=[redacted]".
  const std::pair<const char*, const char*> pairs[] = {
      {"Launch Failed", "launch FAILED"},
      {"launch failed", "  launch\u00a0\u2028 failed\t"},
      {"auth: Bearer abc123", "auth: bearer ZZZ=="},
      {"login password=one", "login password: two"},
      {"missing /Users/alice/file", "missing /Users/bob/file"},
  };
  for (const auto& [first, second] : pairs) {
    EXPECT_EQ(error_fingerprint("launcher", "auth", first),
              error_fingerprint("launcher", "auth", second))
        << first << " | " << second;
  }
}

TEST(ErrorFingerprintTest, SourceAndPhaseSeparateFingerprintsUnnormalised) {
  const std::string base = error_fingerprint("launcher", "launch", "boom");
  EXPECT_NE(base, error_fingerprint("minecraft", "launch", "boom"));
  EXPECT_NE(base, error_fingerprint("launcher", "game", "boom"));
  // Only the capital letter differs, which shows that the source is not lower-cased.
  EXPECT_NE(base, error_fingerprint("Launcher", "launch", "boom"));
  // The zero bytes keep the boundary between the parts.
  EXPECT_NE(error_fingerprint("ab", "c", ""), error_fingerprint("a", "bc", ""));
}

TEST(DeliveryStatusTest, ParsesOnlyExactTexts) {
  // Matching is exact, so a wrong case or a trailing space falls back to Queued. A report with an
  // unknown status thus counts as still to be delivered, not as sent.
  const std::pair<const char*, DeliveryStatus> cases[] = {
      {"sent", DeliveryStatus::Sent},     {"failed", DeliveryStatus::Failed},
      {"queued", DeliveryStatus::Queued}, {"", DeliveryStatus::Queued},
      {"Sent", DeliveryStatus::Queued},   {"FAILED", DeliveryStatus::Queued},
      {"sent ", DeliveryStatus::Queued},  {"delivered", DeliveryStatus::Queued},
  };
  for (const auto& [text, status] : cases) {
    EXPECT_EQ(parse_delivery_status(text), status) << text;
  }
  // The round trip matters most for Sent and Failed: a misspelt text for Queued would still parse
  // as Queued through the fallback.
  for (DeliveryStatus status :
       {DeliveryStatus::Queued, DeliveryStatus::Sent, DeliveryStatus::Failed}) {
    EXPECT_EQ(parse_delivery_status(delivery_status_text(status)), status);
  }
}

TEST(ErrorRecordJsonTest, HasTheEighteenKeysInOrderWithNulls) {
  ErrorRecord record;
  record.report_id = "game-1-2-3";
  record.occurred_at = "1";
  record.summary = "s";
  OrderedJson json = error_record_json(record);
  std::string keys;
  for (const auto& item : json.items()) {
    keys += item.key() + ",";
  }
  // The keys are joined in insertion order, so a moved key fails as surely as a missing one.
  // Absent optionals keep their key and hold null.
  EXPECT_EQ(keys,
            "report_id,occurred_at,source,severity,event_kind,fingerprint,phase,version,"
            "launcher_version,os,arch,exit_code,summary,log_excerpt,context_json,"
            "delivery_status,attempt_count,last_attempt_at,");
  EXPECT_TRUE(json["exit_code"].is_null());
  EXPECT_TRUE(json["last_attempt_at"].is_null());
  EXPECT_EQ(json["delivery_status"], "queued");
  EXPECT_EQ(json["attempt_count"], 0);

  // The same record is converted again with the optional fields set, so the nulls above must give
  // way to values.
  record.exit_code = -1;
  record.delivery_status = DeliveryStatus::Failed;
  record.attempt_count = 2;
  record.last_attempt_at = "1700000000";
  json = error_record_json(record);
  EXPECT_EQ(json["exit_code"], -1);
  EXPECT_EQ(json["delivery_status"], "failed");
  EXPECT_EQ(json["attempt_count"], 2);
  EXPECT_EQ(json["last_attempt_at"], "1700000000");
}

}  // namespace
}  // namespace quilmora
