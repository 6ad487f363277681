#include "app/diagnostics/report_delivery.hpp"

#include "app/accounts/session_store.hpp"
#include "app/builds/installed_version.hpp"
#include "app/net/http_client.hpp"
#include "core/redaction.hpp"
#include "core/url_policy.hpp"

namespace quilmora {
namespace {

constexpr std::string_view k_history_file = "history.sqlite";
constexpr long k_first_error_status = 400;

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

Json report_body(const LaunchProfile& profile, const ErrorRecord& record) {
  // Json keeps its members sorted by name, which is the report's order.
  Json body = Json::object();
  body["arch"] = record.arch;
  body["context_json"] = redact_log(record.context_json);
  body["event_kind"] = record.event_kind;
  body["exit_code"] = record.exit_code ? Json(*record.exit_code) : Json(nullptr);
  body["fingerprint"] = record.fingerprint;
  body["installation_id"] = profile.installation_id;
  body["launcher_version"] = record.launcher_version;
  body["log_excerpt"] = redact_log(record.log_excerpt);
  body["occurred_at"] = record.occurred_at;
  body["os"] = record.os;
  body["pack_version"] = record.version;
  body["phase"] = record.phase;
  body["report_id"] = record.report_id;
  body["severity"] = record.severity;
  body["source"] = record.source;
  body["summary"] = redact_log(record.summary);
  return body;
}

Result<void, std::string> send_report(const LaunchProfile& profile, const ErrorRecord& record,
                                      std::string_view access_token) {
  if (!profile.report_url) {
    return fail(std::string("report URL is not configured"));
  }
  if (access_token.empty()) {
    return fail(std::string("drasl access token is empty"));
  }
  // The bearer token is the player's Drasl credential: it only travels over
  // TLS or inside the local network, never in the clear to a public host.
  auto url = checked_request_url(*profile.report_url);
  if (!url) {
    return fail(url.error().display());
  }

  http::Request request;
  request.method = "POST";
  request.url = std::move(url).value();
  request.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
  request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  request.body = report_body(profile, record).dump(-1, ' ', false, Json::error_handler_t::replace);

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
  if (response->status >= k_first_error_status) {
    return fail("report endpoint answered HTTP " + std::to_string(response->status));
  }
  return {};
}

namespace {

// Steps 1 to 4 of a delivery; any failure makes the attempt Failed. The texts
// are not shown or stored.
Result<void, std::string> attempt_delivery(const App& app, const std::filesystem::path& data_root,
                                           const ErrorRecord& record) {
  auto version_root = active_version_root(data_root);
  if (!version_root) {
    return fail(std::string("Активная версия сборки не установлена"));
  }
  auto profile = load_launch_profile(*version_root);
  if (!profile) {
    return fail(profile.error());
  }
  auto session = stored_session(app);
  if (!session) {
    return fail(session.error());
  }
  if (!session->has_value()) {
    return fail(std::string("Нет активной drasl-сессии"));
  }
  return send_report(*profile, record, (*session)->access_token);
}

}  // namespace

DeliveryStatus deliver_report(const App& app, const std::filesystem::path& data_root,
                              const ErrorRecord& record) {
  const DeliveryStatus status =
      attempt_delivery(app, data_root, record) ? DeliveryStatus::Sent : DeliveryStatus::Failed;
  if (auto history = open_error_history(data_root)) {
    (void)history->update_delivery(record.report_id, status);
  }
  return status;
}

}  // namespace quilmora
