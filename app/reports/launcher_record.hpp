#pragma once
// Making error records in the running launcher.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts/session_store.hpp"
#include "core/error_record.hpp"

namespace quilmora {

// A new Queued record of this launcher (its version, os and arch), with a
// report_id made from `phase` and a fingerprint of source, phase and summary.
// The session's tokens (`session_secrets()`) are removed from the summary,
// the log excerpt and the context before anything else is done with them, so
// no record of any path holds them. The pattern rules of redact_log are not
// applied here; the history and report delivery apply them. Any thread.
ErrorRecord error_record(std::string_view source, std::string_view severity,
                         std::string_view event_kind, std::string_view phase,
                         std::string_view version, ErrorRecordDetails details);

// What replaces a token removed from a record's text.
inline constexpr std::string_view k_removed_secret = "[REDACTED]";

// `text` with every appearance of each of `secrets` replaced by
// "[REDACTED]". An appearance counts wherever it is, also inside a longer
// word, and also when line breaks (CR or LF) interrupt it, as when a log
// wraps a long token: the whole stretch, breaks included, is replaced. Other
// characters between the token's parts (a space, an indentation) make it no
// appearance. Empty secrets are ignored. Pure; any thread.
std::string remove_secrets(std::string_view text, const std::vector<std::string>& secrets);

// `record`'s summary, log excerpt and context without `secrets`.
void remove_secrets(ErrorRecord& record, const std::vector<std::string>& secrets);

}  // namespace quilmora
