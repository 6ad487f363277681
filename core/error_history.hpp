#pragma once
// The SQLite error history: the newest 2,000 error records, kept so reports
// survive a crash or a missing network and can be delivered later.
//
// Each user opens its own ErrorHistory for one task and drops it when done;
// a handle must not be shared between threads. Several handles on the same
// file may be used at once from different threads or processes: SQLite's
// locking serialises writers and a statement waits up to five seconds for a
// lock before it fails as busy.
//
// Failures: a folder that cannot be created is LauncherError::Io; everything
// SQLite refuses is LauncherError::Database with SQLite's own text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error_record.hpp"
#include "core/launcher_error.hpp"

namespace quilmora {

namespace sqlite {
class Connection;
}

class ErrorHistory {
 public:
  // The most rows the history keeps, and the most `recent` returns.
  static constexpr std::uint32_t k_max_rows = 2000;
  // The most rows `pending` looks at.
  static constexpr std::uint32_t k_pending_window = 200;

  // Creates the folder of `database_path` and the file as needed, brings the
  // table up to date (adding the columns older releases lacked) and returns
  // an open handle.
  static CoreResult<ErrorHistory> open(const std::filesystem::path& database_path);

  ErrorHistory(ErrorHistory&&) noexcept;
  ErrorHistory& operator=(ErrorHistory&&) noexcept;
  ~ErrorHistory();

  // Stores `record` with its summary, log excerpt and context redacted, then
  // drops all but the newest 2,000 rows. A report_id already stored fails and
  // changes nothing.
  CoreResult<void> record(const ErrorRecord& record);

  // Up to min(limit, 2000) records, newest first, as stored (redacted). Rows
  // from older releases without a report_id read as "legacy-<row id>".
  CoreResult<std::vector<ErrorRecord>> recent(std::uint32_t limit);

  // The Queued and Failed records among the newest min(limit, 200) rows,
  // oldest first.
  CoreResult<std::vector<ErrorRecord>> pending(std::uint32_t limit);

  // Records one delivery attempt of `report_id`: its status becomes `status`,
  // attempt_count grows by one and last_attempt_at becomes SQLite's current
  // Unix time. No matching row is not an error.
  CoreResult<void> update_delivery(std::string_view report_id, DeliveryStatus status);

 private:
  explicit ErrorHistory(std::unique_ptr<sqlite::Connection> connection);

  std::unique_ptr<sqlite::Connection> m_connection;
};

}  // namespace quilmora
