#pragma once
// The demo community on loopback: a Drasl server that answers as Drasl 3.x
// does (registration, sign-in, token checks, the JSON API, skins), and a
// static web server for the channels, manifests, artifacts and the launcher's
// release feed, with the community's report endpoint at /reports, which keeps
// every report it receives and shows them at GET /reports.
//
// For the first run and the end-to-end test only; never part of a release.
// Thread-safe: the servers answer on their own threads.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/strict_json.hpp"
#include "demo/server/drasl_double.hpp"
#include "demo/server/loopback_server.hpp"

namespace quilmora::demo {

struct ReceivedReport {
  std::string authorization_scheme;  // "Bearer" when a token came; the token is not kept
  Json body;                         // the report as sent (null when it was not JSON)
  std::string raw;                   // the body's text
};

struct DemoOptions {
  std::filesystem::path site;        // served at the site's root; must exist
  std::filesystem::path report_log;  // reports appended, one JSON line each (empty: none)
  std::filesystem::path state_file;  // the Drasl server's saved state (empty: memory only)
  int drasl_port = 0;                // preferred ports (0: any free one)
  int site_port = 0;
};

class DemoCommunity {
 public:
  // Serves the folder `site` (which must exist) at the site's root. Reports
  // are also appended, one JSON line each, to `report_log` when it is given.
  explicit DemoCommunity(const std::filesystem::path& site, std::filesystem::path report_log = {});

  // The demo that survives a restart: binds the preferred ports when they
  // are free (any free port otherwise: compare the URLs), takes the Drasl
  // server's accounts, sessions and skins back from `state_file` and saves
  // them there after every change, and shows the reports already in
  // `report_log` at GET /reports. A missing state file is a fresh start; an
  // unreadable one fails with a text naming it. Report lines that cannot be
  // read are left in the file, skipped and counted on stderr.
  static Result<std::unique_ptr<DemoCommunity>, std::string> open(const DemoOptions& options);
  DemoCommunity(const DemoCommunity&) = delete;
  DemoCommunity& operator=(const DemoCommunity&) = delete;

  // The launcher's `auth_api` setting for the demo Drasl server.
  std::string auth_api() const { return m_drasl.auth_api(); }
  std::string drasl_base_url() const { return m_drasl.base_url(); }
  // "http://127.0.0.1:<port>": where `site` is served.
  std::string site_url() const { return m_site.url(); }
  std::string report_url() const { return m_site.url("/reports"); }
  int drasl_port() const { return m_drasl.port(); }
  int site_port() const { return m_site.port(); }

  std::vector<ReceivedReport> reports() const;
  testing::DraslDouble& drasl() { return m_drasl; }

 private:
  explicit DemoCommunity(const DemoOptions& options);
  void load_reports();

  testing::DraslDouble m_drasl;
  testing::LoopbackServer m_site;
  std::filesystem::path m_report_log;
  mutable std::mutex m_mutex;
  std::vector<ReceivedReport> m_reports;
};

}  // namespace quilmora::demo
