/*
 * Runs two loopback servers side by side: the Drasl double, and a site server that serves a folder
 * and collects posted reports. The private constructor starts both; open() then restores the Drasl
 * state, hooks up saving and reads the old report log. New reports pass from the POST handler into
 * the log and m_reports under m_mutex, and GET /reports answers from a copy taken by reports().
 */
#include "demo/server/demo_community.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/file_bytes.hpp"
#include "demo/server/drasl_state_file.hpp"

namespace quilmora::demo {

namespace {

// The report log grows with every crash report; a demo sees a few dozen.
constexpr std::size_t k_report_log_limit = 64 * 1024 * 1024;

}  // namespace

DemoCommunity::DemoCommunity(const std::filesystem::path& site, std::filesystem::path report_log)
    : DemoCommunity(DemoOptions{site, std::move(report_log), {}, 0, 0}) {}

Result<std::unique_ptr<DemoCommunity>, std::string> DemoCommunity::open(
    const DemoOptions& options) {
  std::unique_ptr<DemoCommunity> community(new DemoCommunity(options));
  if (!options.state_file.empty()) {
    Result<bool, std::string> loaded = false;
    const std::string base_url = community->m_drasl.base_url();
    community->m_drasl.with_state([&](testing::DraslState& state) {
      loaded = load_drasl_state(options.state_file, base_url, state);
    });
    if (!loaded) {
      return fail(loaded.error());
    }
    // Set only after loading succeeded, so a state file that could not be read is not overwritten
    // by a later save. The path is copied because the options may be gone when a handler calls
    // this.
    community->m_drasl.on_change([path = options.state_file](const testing::DraslState& state) {
      if (auto saved = save_drasl_state(path, state); !saved) {
        std::fprintf(stderr, "quilmora-demo-server: the state was not saved: %s\n",
                     saved.error().display().c_str());
      }
    });
  }
  community->load_reports();
  return community;
}

void DemoCommunity::load_reports() {
  if (m_report_log.empty()) {
    return;
  }
  auto bytes = read_file_bytes(m_report_log, k_report_log_limit);
  if (!bytes) {
    // No log yet is the normal first start and stays silent; other read errors are printed, and
    // the community still opens without the old reports.
    if (bytes.error().error_number() != ENOENT) {
      std::fprintf(stderr, "quilmora-demo-server: earlier reports not shown: %s\n",
                   bytes.error().display().c_str());
    }
    return;
  }
  std::istringstream lines(*bytes);
  std::size_t skipped = 0;
  // The site server already runs here, so a POST may arrive while the old lines are added.
  std::lock_guard lock(m_mutex);
  for (std::string line; std::getline(lines, line);) {
    const Json entry = Json::parse(line, nullptr, false);
    // value() throws on anything but an object, so is_object() has to come first; a missing
    // authorization becomes null and fails the string test.
    if (entry.is_discarded() || !entry.is_object() || !entry.contains("report") ||
        !entry.value("authorization", Json()).is_string()) {
      ++skipped;
      continue;
    }
    ReceivedReport report;
    report.authorization_scheme = entry["authorization"].get<std::string>();
    report.body = entry["report"];
    report.raw = report.body.dump();
    m_reports.push_back(std::move(report));
  }
  if (skipped > 0) {
    std::fprintf(stderr, "quilmora-demo-server: %zu unreadable lines in %s skipped\n", skipped,
                 m_report_log.string().c_str());
  }
}

DemoCommunity::DemoCommunity(const DemoOptions& options)
    : m_drasl("", options.drasl_port), m_report_log(options.report_log) {
  const std::filesystem::path& site = options.site;
  m_drasl.with_state([](testing::DraslState& state) {
    state.web_release = testing::DraslState::WebRelease::Drasl3;
  });
  httplib::Server& http = m_site.http();
  http.set_mount_point("/", site.string());
  http.Post("/reports", [this](const httplib::Request& request, httplib::Response& response) {
    ReceivedReport report;
    const std::string authorization = request.get_header_value("Authorization");
    // Cut at the first space: in "Bearer abc" it is at index 6, which leaves "Bearer". Without the
    // header the scheme is empty.
    report.authorization_scheme = authorization.substr(0, authorization.find(' '));
    report.raw = request.body;
    report.body = Json::parse(request.body, nullptr, false);
    if (report.body.is_discarded()) {
      // A discarded value would be dumped as text that load_reports() cannot parse; null keeps the
      // log line valid JSON.
      report.body = nullptr;
    }
    {
      // One lock over the append and the push_back keeps log lines whole and in the order of
      // m_reports.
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
  m_site.start(options.site_port);
}

std::vector<ReceivedReport> DemoCommunity::reports() const {
  std::lock_guard lock(m_mutex);
  return m_reports;
}

}  // namespace quilmora::demo
