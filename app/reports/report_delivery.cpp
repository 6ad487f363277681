/*
 * Builds an error report, posts it and writes the outcome to the history. A send passes through
 * three layers: send_report makes the one request, deliver_to wraps it and moves the record's row,
 * and deliver_in_order runs deliver_to on the delivery lane and blocks until its outcome is known.
 * Failures of the target, the address, the client or the endpoint all end as the same Failed
 * status, and their texts are not kept by deliver_to.
 */
#include "app/reports/report_delivery.hpp"

#include <future>
#include <memory>
#include <utility>

#include "app/accounts/session_store.hpp"
#include "app/net/http_client.hpp"
#include "app/reports/delivery_lane.hpp"
#include "core/redaction.hpp"
#include "core/url_policy.hpp"

namespace quilmora {
namespace {

constexpr std::string_view k_history_file = "history.sqlite";

}  // namespace

std::filesystem::path diagnostics_dir(const std::filesystem::path& data_root) {
  return data_root / "diagnostics";
}

Result<ErrorHistory, std::string> open_error_history(const std::filesystem::path& data_root) {
  auto opened = ErrorHistory::open(diagnostics_dir(data_root) / k_history_file);
  if (!opened) {
    return fail(opened.error().display());
  }
  return std::move(opened).value();
}

Json report_body(const DeliveryTarget& target, const ErrorRecord& record,
                 const std::vector<std::string>& secrets) {
  // Free text is cleared of tokens before the patterns run, so a token the
  // patterns would cut in two is still found whole.
  auto clean = [&secrets](const std::string& text) {
    // Only the three free-text members go through this; the others are copied as they stand.
    return redact_log(remove_secrets(text, secrets));
  };
  // Json keeps its members sorted by name, which is the report's order.
  Json body = Json::object();
  body["arch"] = record.arch;
  body["context_json"] = clean(record.context_json);
  body["event_kind"] = record.event_kind;
  // A record without an exit code still gets the member, as null, so the set of members is
  // constant.
  body["exit_code"] = record.exit_code ? Json(*record.exit_code) : Json(nullptr);
  body["fingerprint"] = record.fingerprint;
  body["installation_id"] = target.installation_id;
  body["launcher_version"] = record.launcher_version;
  body["log_excerpt"] = clean(record.log_excerpt);
  body["occurred_at"] = record.occurred_at;
  body["os"] = record.os;
  body["pack_version"] = record.version;
  body["phase"] = record.phase;
  body["report_id"] = record.report_id;
  body["severity"] = record.severity;
  body["source"] = record.source;
  body["summary"] = clean(record.summary);
  return body;
}

Result<void, std::string> send_report(const DeliveryTarget& target, const ErrorRecord& record,
                                      const std::atomic<bool>* cancel) {
  const std::string& access_token = target.access_token;
  // The checks that need no network come first, so a target that cannot work costs no connection.
  if (!target.report_url) {
    return fail(std::string("report URL is not configured"));
  }
  if (access_token.empty()) {
    return fail(std::string("drasl access token is empty"));
  }
  // The bearer token is the player's Drasl credential: it only travels over
  // TLS or inside the local network, never in the clear to a public host.
  auto url = checked_request_url(*target.report_url);
  if (!url) {
    return fail(url.error().display());
  }

  http::Request request;
  request.method = "POST";
  request.url = std::move(url).value();
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  std::vector<std::string> secrets = session_secrets();
  // The target's token was passed in and need not be among the session's current ones, so it is
  // added to the list explicitly.
  secrets.push_back(access_token);
  // Log text may hold invalid UTF-8, on which a plain dump would throw. With replace, a stray byte
  // such as FF is sent as U+FFFD.
  request.body =
      report_body(target, record, secrets).dump(-1, ' ', false, Json::error_handler_t::replace);
  // Borrowed, not owned: the flag must outlive the stream call below.
  request.cancel = cancel;

  auto client = http::Client::create();
  if (!client) {
    return fail(client.error());
  }
  // The answer's body is not looked at, so it is discarded as it arrives.
  http::StreamHandler discard;
  discard.on_head = [](const http::Response&) -> Result<void, std::string> { return {}; };
  discard.on_data = [](std::string_view) -> Result<void, std::string> { return {}; };
  auto response = client->stream(request, discard);
  if (!response) {
    return fail(response.error());
  }
  if (http::is_failure_status(response->status)) {
    return fail("report endpoint answered HTTP " + std::to_string(response->status));
  }
  return {};
}

DeliveryStatus deliver_to(const std::filesystem::path& data_root, const ErrorRecord& record,
                          const Result<DeliveryTarget, std::string>& target,
                          const std::atomic<bool>* cancel) {
  // A failed target stops the && before anything is sent.
  const bool sent = target && send_report(*target, record, cancel).has_value();
  const DeliveryStatus status = sent ? DeliveryStatus::Sent : DeliveryStatus::Failed;
  // The flag matters only for an unsent report. If the answer arrived and the flag turned true
  // just after, Sent is still stored; if the request failed with the flag already true, Failed is
  // returned but the row is untouched.
  if (!sent && cancel != nullptr && cancel->load()) {
    return status;  // cut off by the exit: left pending, not counted
  }
  if (auto history = open_error_history(data_root)) {
    (void)history->update_delivery(record.report_id, status);
  }
  return status;
}

DeliveryStatus deliver_in_order(const std::filesystem::path& data_root, const ErrorRecord& record,
                                DeliveryTarget target) {
  // Shared because std::function needs copyable callables and a promise can only be moved. Both
  // callbacks below hold it, and whichever the lane calls sets the outcome.
  auto outcome = std::make_shared<std::promise<DeliveryStatus>>();
  std::future<DeliveryStatus> done = outcome->get_future();
  // Holds the job's own record and target, so copying the callback copies a pointer and not the
  // log text.
  auto job = std::make_shared<std::pair<ErrorRecord, Result<DeliveryTarget, std::string>>>(
      record, std::move(target));
  (void)post_delivery_job({record.report_id,
                           [data_root, job, outcome](const std::atomic<bool>& cancel) {
                             // The lane either runs a job or drops it, so the promise is not set
                             // twice, which would throw. The result of posting can be ignored: if
                             // no thread starts, drop has already set Failed before
                             // post_delivery_job returns.
                             outcome->set_value(
                                 deliver_to(data_root, job->first, job->second, &cancel));
                           },
                           [outcome] { outcome->set_value(DeliveryStatus::Failed); }});
  // Blocks until the job has run or been dropped. The lane runs one job at a time, so a job
  // waiting here would hold up the very job it waits for.
  return done.get();
}

}  // namespace quilmora
