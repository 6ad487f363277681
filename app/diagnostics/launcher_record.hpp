#pragma once
// Making error records and report identifiers in the running launcher.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_record.hpp"

namespace quilmora {

// Counts every report identifier made in this process; never reset or stored.
extern std::atomic<std::uint64_t> REPORT_SEQUENCE;

// "<prefix>-<unix seconds>-<pid>-<sequence>": the prefix unchanged, the
// current Unix time ("0" before 1970), `pid` or else the launcher's own process
// id, and REPORT_SEQUENCE before an atomic increment. Unique within a run by
// the sequence, across runs by seconds and process id. Any thread.
std::string report_id(std::string_view prefix, std::optional<std::uint32_t> pid = std::nullopt);

// A new Queued record of this launcher (its version, os and arch), with a
// report_id made from `phase` and a fingerprint of source, phase and summary.
// The text is not redacted here; the history and report delivery redact it.
// Any thread.
ErrorRecord error_record(std::string_view source, std::string_view severity,
                         std::string_view event_kind, std::string_view phase,
                         std::string_view version, ErrorRecordDetails details);

}  // namespace quilmora
