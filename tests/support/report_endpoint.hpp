#pragma once
// A loopback double of the community's report endpoint: accepts POST /reports
// and answers with a status the test chooses (201 by default), recording
// every report with its headers and body.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "demo/server/loopback_server.hpp"

namespace quilmora::testing {

class ReportEndpoint {
 public:
  ReportEndpoint();

  // "http://127.0.0.1:<port>/reports".
  std::string url() const { return m_server.url("/reports"); }
  // The status of the following answers.
  void answer_with(int status) { m_status = status; }

  // The reports received, in arrival order.
  std::vector<RecordedRequest> reports() const;
  void clear();

 private:
  LoopbackServer m_server;
  std::atomic<int> m_status{201};
  mutable std::mutex m_mutex;
  std::vector<RecordedRequest> m_reports;
};

}  // namespace quilmora::testing
