/*
 * Serves a loopback route that stores each posted report and answers with the status currently
 * set. Server threads and the test share the list under m_mutex, while the status is atomic.
 */
#include "tests/support/report_endpoint.hpp"

namespace quilmora::testing {

ReportEndpoint::ReportEndpoint() {
  // Recorded here rather than from the server's request log: only a route
  // handler sees the body.
  m_server.http().Post("/reports",
                       [this](const httplib::Request& request, httplib::Response& response) {
                         RecordedRequest recorded = record_of(request);
                         {
                           // Stored before the answer is filled in, so a client holding its
                           // response can already find the report in reports().
                           std::lock_guard lock(m_mutex);
                           m_reports.push_back(std::move(recorded));
                         }
                         response.status = m_status.load();
                         response.set_content("{\"accepted\":true}", "application/json");
                       });
  m_server.start();
}

std::vector<RecordedRequest> ReportEndpoint::reports() const {
  std::lock_guard lock(m_mutex);
  return m_reports;
}

void ReportEndpoint::clear() {
  std::lock_guard lock(m_mutex);
  m_reports.clear();
}

}  // namespace quilmora::testing
