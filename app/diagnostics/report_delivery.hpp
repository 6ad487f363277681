#pragma once
// Sending error reports to the community's report endpoint.
//
// A record is always stored in the history first; delivery only moves its
// row from Queued to Sent or Failed, so a report that cannot be sent now is
// sent by a later flush. The endpoint never receives unredacted text: the
// body's free-text members always pass through redact_log.
//
// Any thread; each call opens its own history connection and HTTP client.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/app.hpp"
#include "app/launch/launch_profile.hpp"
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

// The report: sixteen members in alphabetical order, all strings but
// `exit_code` (a number or null); `summary`, `log_excerpt` and
// `context_json` redacted, `context_json` as a string.
Json report_body(const LaunchProfile& profile, const ErrorRecord& record);

// POSTs the report to the profile's `report_url` with "Authorization: Bearer
// <access_token>". Succeeds on any answer below 400. Fails with
// "report URL is not configured", "drasl access token is empty", the URL
// rule's text when `report_url` is not an address a token may be sent to
// (https, or http inside the local network), the HTTP client's text, or the
// endpoint's error status.
Result<void, std::string> send_report(const LaunchProfile& profile, const ErrorRecord& record,
                                      std::string_view access_token);

// One delivery attempt with the current state: the main build's active
// launch profile and the stored session. Whatever step fails, the attempt is
// Failed. The outcome is stored with update_delivery (a failure to store it
// is ignored) and returned.
DeliveryStatus deliver_report(const App& app, const std::filesystem::path& data_root,
                              const ErrorRecord& record);

}  // namespace quilmora
