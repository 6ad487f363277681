#include "demo/server/demo_community.hpp"

#include <fstream>

namespace quilmora::demo {

DemoCommunity::DemoCommunity(const std::filesystem::path& site, std::filesystem::path report_log)
    : m_report_log(std::move(report_log)) {
  m_drasl.with_state([](testing::DraslState& state) {
    state.web_release = testing::DraslState::WebRelease::Drasl3;
  });
  httplib::Server& http = m_site.http();
  http.set_mount_point("/", site.string());
  http.Post("/reports", [this](const httplib::Request& request, httplib::Response& response) {
    ReceivedReport report;
    const std::string authorization = request.get_header_value("Authorization");
    report.authorization_scheme = authorization.substr(0, authorization.find(' '));
    report.raw = request.body;
    report.body = Json::parse(request.body, nullptr, false);
    if (report.body.is_discarded()) {
      report.body = nullptr;
    }
    {
      std::lock_guard lock(m_mutex);
      if (!m_report_log.empty()) {
        std::ofstream log(m_report_log, std::ios::app);
        log << Json{{"authorization", report.authorization_scheme}, {"report", report.body}}.dump()
            << "\n";
      }
      m_reports.push_back(std::move(report));
    }
    response.status = 201;
    response.set_content("{\"accepted\":true}", "application/json");
  });
  http.Get("/reports", [this](const httplib::Request&, httplib::Response& response) {
    Json all = Json::array();
    for (const ReceivedReport& report : reports()) {
      all.push_back(Json{{"authorization", report.authorization_scheme}, {"report", report.body}});
    }
    response.set_content(all.dump(2), "application/json");
  });
  m_site.start();
}

std::vector<ReceivedReport> DemoCommunity::reports() const {
  std::lock_guard lock(m_mutex);
  return m_reports;
}

}  // namespace quilmora::demo
