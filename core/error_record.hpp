#pragma once
// The launcher's record of one failure, as stored in the error history and
// sent to the report endpoint. Records are plain values; everything here is
// pure and safe from any thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/strict_json.hpp"

namespace quilmora {

// Where a report stands. Stored and sent as its text.
enum class DeliveryStatus {
  Queued,  // "queued": recorded, not yet delivered
  Sent,    // "sent": the report endpoint accepted it
  Failed,  // "failed": the last delivery attempt failed
};

std::string_view delivery_status_text(DeliveryStatus status);

// Exactly "sent" gives Sent, exactly "failed" gives Failed; every other text
// (including "queued", "" and "Sent") gives Queued, so an unknown status is
// offered for delivery again rather than dropped.
DeliveryStatus parse_delivery_status(std::string_view text);

// The part of a record the caller supplies.
struct ErrorRecordDetails {
  std::string summary;
  std::string log_excerpt;
  std::string context_json;  // compact JSON object text, or empty
  std::optional<std::int32_t> exit_code;
};

// Field order is the order of the JSON keys and of the history's columns.
struct ErrorRecord {
  std::string report_id;
  std::string occurred_at;  // Unix seconds in decimal, "0" before 1970
  std::string source;       // "launcher" or "minecraft"
  std::string severity;     // "critical", "error", "warning" or the page's text
  std::string event_kind;
  std::string fingerprint;  // 64 lowercase hex digits
  std::string phase;
  std::string version;  // the pack version, or "launcher" for the launcher's own events
  std::string launcher_version;
  std::string os;
  std::string arch;
  std::optional<std::int32_t> exit_code;
  std::string summary;
  std::string log_excerpt;
  std::string context_json;
  DeliveryStatus delivery_status = DeliveryStatus::Queued;
  std::uint32_t attempt_count = 0;
  std::optional<std::string> last_attempt_at;

  bool operator==(const ErrorRecord&) const = default;
};

// The record as a JSON object with its eighteen keys in field order;
// `exit_code` and `last_attempt_at` are null when absent.
OrderedJson error_record_json(const ErrorRecord& record);

// Groups equal failures: SHA-256 over source, a zero byte, phase, a zero byte
// and the summary after redaction, full Unicode lower-casing and collapsing of
// Unicode white space. Returns 64 lowercase hex digits. Never fails (a summary
// that is not valid UTF-8 is hashed with its invalid bytes as U+FFFD).
std::string error_fingerprint(std::string_view source, std::string_view phase,
                              std::string_view summary);

// Counts every report identifier made in this process; never reset or stored.
extern std::atomic<std::uint64_t> REPORT_SEQUENCE;

// "<prefix>-<unix seconds>-<pid>-<sequence>": the prefix unchanged, the
// current Unix time ("0" before 1970), `pid` or else the launcher's own process
// id, and REPORT_SEQUENCE before an atomic increment. Unique within a run by
// the sequence, across runs by seconds and process id. Any thread.
std::string report_id(std::string_view prefix, std::optional<std::uint32_t> pid = std::nullopt);

}  // namespace quilmora
