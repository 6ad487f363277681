/*
 * Makes the values an error record is identified and sent by: fingerprint, report identifier,
 * status text and JSON form. The fingerprint is computed from redacted, normalised text, so it
 * repeats for equal failures, while the report identifier takes a new number from a process-wide
 * atomic counter at each call. That counter is the one piece of shared state here.
 */
#include "core/error_record.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/redaction.hpp"

namespace quilmora {

std::string_view delivery_status_text(DeliveryStatus status) {
  switch (status) {
    case DeliveryStatus::Sent:
      return "sent";
    case DeliveryStatus::Failed:
      return "failed";
    case DeliveryStatus::Queued:
      // Queued leaves the switch and shares the return below with a value outside the enumeration,
      // so both have a result.
      break;
  }
  return "queued";
}

DeliveryStatus parse_delivery_status(std::string_view text) {
  if (text == "sent") {
    return DeliveryStatus::Sent;
  }
  if (text == "failed") {
    return DeliveryStatus::Failed;
  }
  return DeliveryStatus::Queued;
}

OrderedJson error_record_json(const ErrorRecord& record) {
  OrderedJson out = OrderedJson::object();
  out["report_id"] = record.report_id;
  out["occurred_at"] = record.occurred_at;
  out["source"] = record.source;
  out["severity"] = record.severity;
  out["event_kind"] = record.event_kind;
  out["fingerprint"] = record.fingerprint;
  out["phase"] = record.phase;
  out["version"] = record.version;
  out["launcher_version"] = record.launcher_version;
  out["os"] = record.os;
  out["arch"] = record.arch;
  // The test is for presence, so an exit code of 0 is written as 0 and not as null.
  out["exit_code"] = record.exit_code ? OrderedJson(*record.exit_code) : OrderedJson(nullptr);
  out["summary"] = record.summary;
  out["log_excerpt"] = record.log_excerpt;
  out["context_json"] = record.context_json;
  out["delivery_status"] = delivery_status_text(record.delivery_status);
  out["attempt_count"] = record.attempt_count;
  out["last_attempt_at"] =
      record.last_attempt_at ? OrderedJson(*record.last_attempt_at) : OrderedJson(nullptr);
  return out;
}

namespace {

// Full Unicode lower-casing (root locale, so "İ" and "ẞ" fold the same on
// every machine), then the pieces between runs of White_Space joined by one
// space.
std::string normalise_summary(std::string_view summary) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(summary.data(), static_cast<int32_t>(summary.size())));
  text.toLower(icu::Locale::getRoot());

  icu::UnicodeString joined;
  bool pending_space = false;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    // Moves on by one or two UTF-16 units, so a surrogate pair is read as one character.
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      // The space is only noted here and written before the next visible character, so white space
      // at either end vanishes: "  Disk \t FULL " becomes "disk full".
      pending_space = !joined.isEmpty();
      continue;
    }
    if (pending_space) {
      joined.append(static_cast<UChar>(u' '));
      pending_space = false;
    }
    joined.append(c);
  }
  std::string out;
  joined.toUTF8String(out);
  return out;
}

}  // namespace

std::string error_fingerprint(std::string_view source, std::string_view phase,
                              std::string_view summary) {
  // The three parts joined by NUL bytes, so ("ab", "c") and ("a", "bc") differ.
  std::string joined;
  joined.reserve(source.size() + phase.size() + summary.size() + 2);
  joined.append(source).push_back('\0');
  joined.append(phase).push_back('\0');
  joined.append(normalise_summary(redact_log(summary)));
  return sha256_hex(joined);
}

std::atomic<std::uint64_t> REPORT_SEQUENCE{0};

std::string report_id(std::string_view prefix, std::optional<std::uint32_t> pid) {
  const std::uint32_t process_id = pid ? *pid : static_cast<std::uint32_t>(::getpid());
  // fetch_add returns the value before the increment, so the first identifier ends in 0: prefix
  // "crash" and pid 42 at second 1700000000 give "crash-1700000000-42-0". Relaxed order is enough
  // because the number guards no other data.
  const std::uint64_t sequence = REPORT_SEQUENCE.fetch_add(1, std::memory_order_relaxed);
  std::string out(prefix);
  out += '-';
  out += unix_timestamp();
  out += '-';
  out += std::to_string(process_id);
  out += '-';
  out += std::to_string(sequence);
  return out;
}

}  // namespace quilmora
