#pragma once
// Sending error reports to the community's report endpoint.
//
// A record is always stored in the history first; delivery only moves its
// row from Queued to Sent or Failed, so a report that cannot be sent now is
// sent by a later flush. The endpoint never receives unredacted text: the
// body's free-text members always pass through redact_log.
//
// Tokens: the body never holds the session's tokens (session_secrets()) nor
// the token it is sent with, wherever they appear in the text.
//
// Time: each report is a small answer under app/net/time_limits.hpp; a
// silent endpoint costs one total limit, after which the attempt is Failed.
//
// Any thread; each call opens its own history connection and HTTP client.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/reports/launcher_record.hpp"
#include "core/error_history.hpp"
#include "core/error_record.hpp"
#include "core/result.hpp"
#include "core/strict_json.hpp"

namespace quilmora {

// "diagnostics" under the data root: the history and the game logs.
std::filesystem::path diagnostics_dir(const std::filesystem::path& data_root);

// Opens diagnostics/history.sqlite under `data_root`; fails with the error's
// display text.
Result<ErrorHistory, std::string> open_error_history(const std::filesystem::path& data_root);

// Where a report goes and what it is sent with: the main build's report
// endpoint and installation id (from its launch profile) and the stored
// session's access token.
struct DeliveryTarget {
  std::optional<std::string> report_url;  // none: the build has no report endpoint
  std::string installation_id;
  std::string access_token;
};

// The report: sixteen members in alphabetical order, all strings but
// `exit_code` (a number or null); `summary`, `log_excerpt` and
// `context_json` redacted and without `secrets`, `context_json` as a string.
Json report_body(const DeliveryTarget& target, const ErrorRecord& record,
                 const std::vector<std::string>& secrets = session_secrets());

// POSTs the report to the target's `report_url` with "Authorization: Bearer
// <access_token>". Succeeds on any answer below 400. Fails with
// "report URL is not configured", "drasl access token is empty", the URL
// rule's text when `report_url` is not an address a token may be sent to
// (https, or http inside the local network), the HTTP client's text, or the
// endpoint's error status.
//
// `cancel` (optional) cuts the request off when it turns true.
Result<void, std::string> send_report(const DeliveryTarget& target, const ErrorRecord& record,
                                      const std::atomic<bool>* cancel = nullptr);

// One attempt to send `record` to `target` (a failed target makes it Failed
// at once). The outcome is stored with update_delivery (a failure to store it
// is ignored) and returned. An attempt cut off by `cancel` stores nothing, so
// the record stays pending for a later flush.
DeliveryStatus deliver_to(const std::filesystem::path& data_root, const ErrorRecord& record,
                          const Result<DeliveryTarget, std::string>& target,
                          const std::atomic<bool>* cancel = nullptr);

// deliver_to on the delivery lane, behind the reports queued before it, and
// waits for it: so a report sent at once (the game watch's) and a flush never
// send the same record together. When the job does not run (an exit dropped
// it, or a flush took the record over), Failed is returned and nothing is
// stored here. Never call it from a job on the lane.
DeliveryStatus deliver_in_order(const std::filesystem::path& data_root, const ErrorRecord& record,
                                DeliveryTarget target);

}  // namespace quilmora
