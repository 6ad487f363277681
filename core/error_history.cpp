/*
 * Keeps a bounded history of error records in one SQLite table. ErrorHistory::open brings the
 * database to the current layout before handing out an object, so the other methods can count on
 * every column. record() redacts the long texts, inserts the row and trims the oldest ones;
 * recent() reads rows back newest first, and pending() filters that list for delivery.
 * update_delivery() then notes the outcome of an attempt under the report's id. The SQL texts, the
 * bind calls and read_row agree by position, so a change to the columns has to touch them
 * together.
 */
#include "core/error_history.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>

#include "core/redaction.hpp"
#include "core/sqlite.hpp"

namespace quilmora {
namespace {

constexpr int k_busy_timeout_ms = 5000;

// Under write-ahead logging, synchronous=NORMAL still survives a crash of the
// launcher and keeps the file sound on power loss; it drops the flush to disk
// on every commit, which otherwise dominates a record and starves concurrent
// writers past their five-second wait on slow disks.
constexpr const char* k_create_schema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS errors (
  id INTEGER PRIMARY KEY,
  report_id TEXT,
  occurred_at TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'launcher',
  severity TEXT NOT NULL DEFAULT 'error',
  event_kind TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL DEFAULT '',
  phase TEXT NOT NULL,
  version TEXT NOT NULL,
  launcher_version TEXT NOT NULL DEFAULT '',
  os TEXT NOT NULL DEFAULT '',
  arch TEXT NOT NULL DEFAULT '',
  exit_code INTEGER,
  summary TEXT NOT NULL,
  log_excerpt TEXT NOT NULL,
  context_json TEXT NOT NULL DEFAULT '',
  delivery_status TEXT NOT NULL DEFAULT 'queued',
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_attempt_at TEXT
);
)sql";

// Rows without a report_id stay outside the index and may be many; a second row with the same
// report_id is refused by SQLite.
constexpr const char* k_create_index =
    "CREATE UNIQUE INDEX IF NOT EXISTS errors_report_id ON errors(report_id) "
    "WHERE report_id IS NOT NULL";

// One column for ALTER TABLE. SQLite accepts an added NOT NULL column only with a non-null
// default, which also fills the existing rows. Keep the declarations equal to those in
// k_create_schema, so that old and new databases end up with the same columns.
struct AddedColumn {
  const char* name;
  const char* declaration;
};

// Columns that releases before this one lacked, in the order they are added.
constexpr std::array<AddedColumn, 12> k_added_columns = {{
    {"delivery_status", "TEXT NOT NULL DEFAULT 'queued'"},
    {"report_id", "TEXT"},
    {"source", "TEXT NOT NULL DEFAULT 'launcher'"},
    {"severity", "TEXT NOT NULL DEFAULT 'error'"},
    {"event_kind", "TEXT NOT NULL DEFAULT ''"},
    {"fingerprint", "TEXT NOT NULL DEFAULT ''"},
    {"launcher_version", "TEXT NOT NULL DEFAULT ''"},
    {"os", "TEXT NOT NULL DEFAULT ''"},
    {"arch", "TEXT NOT NULL DEFAULT ''"},
    {"context_json", "TEXT NOT NULL DEFAULT ''"},
    {"attempt_count", "INTEGER NOT NULL DEFAULT 0"},
    {"last_attempt_at", "TEXT"},
}};

// The id is left out, so SQLite assigns one above the highest present; k_trim and k_select_recent
// use it as the order of insertion. Parameters ?1 to ?18 follow the array in record().
constexpr const char* k_insert =
    "INSERT INTO errors (report_id, occurred_at, source, severity, event_kind, fingerprint, "
    "phase, version, launcher_version, os, arch, exit_code, summary, log_excerpt, context_json, "
    "delivery_status, attempt_count, last_attempt_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

// Keeps the highest ids: with a limit of 3 and rows 4 to 7, row 4 goes.
constexpr const char* k_trim =
    "DELETE FROM errors WHERE id NOT IN (SELECT id FROM errors ORDER BY id DESC LIMIT ?1)";

// read_row fetches by position, so this order is fixed. With id at 0, each other column has the
// number of its parameter in k_insert: exit_code is column 12 and ?12.
constexpr const char* k_select_recent =
    "SELECT id, report_id, occurred_at, source, severity, event_kind, fingerprint, phase, "
    "version, launcher_version, os, arch, exit_code, summary, log_excerpt, context_json, "
    "delivery_status, attempt_count, last_attempt_at "
    "FROM errors ORDER BY id DESC LIMIT ?1";

// last_attempt_at takes SQLite's clock, not the launcher's.
constexpr const char* k_update_delivery =
    "UPDATE errors SET delivery_status = ?1, attempt_count = attempt_count + 1, "
    "last_attempt_at = CAST(strftime('%s', 'now') AS TEXT) WHERE report_id = ?2";

CoreResult<std::unordered_set<std::string>> column_names(sqlite::Connection& db) {
  auto statement = db.prepare("PRAGMA table_info(errors)");
  if (!statement) {
    return fail(std::move(statement).error());
  }
  std::unordered_set<std::string> names;
  for (;;) {
    // Two answers in one: the outer result tells whether the step failed, the inner value whether
    // there is a row.
    auto row = statement->step();
    if (!row) {
      return fail(std::move(row).error());
    }
    if (!*row) {
      return names;
    }
    // table_info columns: cid, name, type, notnull, dflt_value, pk.
    names.insert(statement->column_text(1).value_or(""));
  }
}

bool lacks_columns(const std::unordered_set<std::string>& names) {
  return std::any_of(k_added_columns.begin(), k_added_columns.end(),
                     [&](const AddedColumn& column) { return !names.contains(column.name); });
}

// Two launcher threads may open an old database at the same moment; reading
// the columns and adding the missing ones under one write lock keeps the
// second from failing on a column the first has just added.
CoreResult<void> add_missing_columns(sqlite::Connection& db) {
  // First look without a lock, so that opening an up-to-date database does not have to wait for
  // writers.
  auto names = column_names(db);
  if (!names) {
    return fail(std::move(names).error());
  }
  if (!lacks_columns(*names)) {
    return {};
  }
  // IMMEDIATE takes the write lock now and not at the first ALTER, so no other connection can
  // change the table between the second look and the additions.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) {
    return begun;
  }
  // Wrapped in a lambda so that each early return, a failed COMMIT included, reaches the single
  // ROLLBACK below.
  auto result = [&]() -> CoreResult<void> {
    // Read again under the lock: another connection may have added the columns while this one
    // waited, and `names` would be out of date.
    auto current = column_names(db);
    if (!current) {
      return fail(std::move(current).error());
    }
    for (const AddedColumn& column : k_added_columns) {
      if (current->contains(column.name)) {
        continue;
      }
      // Both parts are fixed texts of this file, never outside input.
      const std::string sql =
          std::string("ALTER TABLE errors ADD COLUMN ") + column.name + " " + column.declaration;
      if (auto added = db.exec(sql.c_str()); !added) {
        return added;
      }
    }
    return db.exec("COMMIT");
  }();
  // The rollback's own result is dropped, so the caller sees the error that caused it.
  if (!result) {
    (void)db.exec("ROLLBACK");
  }
  return result;
}

// An absent value is stored as NULL and not as empty text, so read_row can give it back as absent.
CoreResult<void> bind_optional_text(sqlite::Statement& statement, int index,
                                    const std::optional<std::string>& value) {
  return value ? statement.bind_text(index, *value) : statement.bind_null(index);
}

// Turns the current row into a record; the caller must have stepped onto one. NULL text becomes
// empty, except for report_id and last_attempt_at.
CoreResult<ErrorRecord> read_row(const sqlite::Statement& row) {
  const std::int64_t id = row.column_int64(0).value_or(0);
  auto text = [&](int index) { return row.column_text(index).value_or(""); };

  ErrorRecord record;
  // A row stored without a report_id gets a name made from its row id: row 7 becomes "legacy-7".
  record.report_id = row.column_text(1).value_or("legacy-" + std::to_string(id));
  record.occurred_at = text(2);
  record.source = text(3);
  record.severity = text(4);
  record.event_kind = text(5);
  record.fingerprint = text(6);
  record.phase = text(7);
  record.version = text(8);
  record.launcher_version = text(9);
  record.os = text(10);
  record.arch = text(11);
  if (const auto exit_code = row.column_int64(12)) {
    // SQLite integers have 64 bits, so the range is checked before narrowing: 2147483648 is an
    // error here and does not wrap to a negative code. A NULL skips this block and leaves
    // exit_code unset.
    if (*exit_code < std::numeric_limits<std::int32_t>::min() ||
        *exit_code > std::numeric_limits<std::int32_t>::max()) {
      return fail(LauncherError::database("exit_code out of range in row " + std::to_string(id)));
    }
    record.exit_code = static_cast<std::int32_t>(*exit_code);
  }
  record.summary = text(13);
  record.log_excerpt = text(14);
  record.context_json = text(15);
  record.delivery_status = parse_delivery_status(text(16));
  const std::int64_t attempts = row.column_int64(17).value_or(0);
  // The same guard for an unsigned 32-bit count: -1 or 4294967296 fails the row.
  if (attempts < 0 || attempts > std::numeric_limits<std::uint32_t>::max()) {
    return fail(LauncherError::database("attempt_count out of range in row " + std::to_string(id)));
  }
  record.attempt_count = static_cast<std::uint32_t>(attempts);
  record.last_attempt_at = row.column_text(18);
  return record;
}

}  // namespace

ErrorHistory::ErrorHistory(std::unique_ptr<sqlite::Connection> connection)
    : m_connection(std::move(connection)) {}
ErrorHistory::ErrorHistory(ErrorHistory&&) noexcept = default;
ErrorHistory& ErrorHistory::operator=(ErrorHistory&&) noexcept = default;
ErrorHistory::~ErrorHistory() = default;

CoreResult<ErrorHistory> ErrorHistory::open(const std::filesystem::path& database_path) {
  const std::filesystem::path folder = database_path.parent_path();
  // A bare file name has no folder to create.
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
      return fail(LauncherError::io_errno(error.value(), folder.string()));
    }
  }
  auto connection = sqlite::Connection::open(database_path, k_busy_timeout_ms);
  if (!connection) {
    return fail(std::move(connection).error());
  }
  sqlite::Connection& db = **connection;
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, which is why older databases
  // still need the next step.
  if (auto created = db.exec(k_create_schema); !created) {
    return fail(std::move(created).error());
  }
  // Has to run before the index is created, because an older table may lack report_id, the column
  // being indexed.
  if (auto added = add_missing_columns(db); !added) {
    return fail(std::move(added).error());
  }
  if (auto indexed = db.exec(k_create_index); !indexed) {
    return fail(std::move(indexed).error());
  }
  return ErrorHistory(std::move(connection).value());
}

// Insert and trim are two statements without a shared transaction. An error from the trim
// therefore does not undo the insert.
CoreResult<void> ErrorHistory::record(const ErrorRecord& record) {
  {
    auto insert = m_connection->prepare(k_insert);
    if (!insert) {
      return fail(std::move(insert).error());
    }
    sqlite::Statement& statement = *insert;
    // A braced list is evaluated from left to right, so the values are all bound in order before
    // the loop below returns the first failure. Summary, log excerpt and context go through
    // redact_log first, so the table holds only its output for them.
    const std::array<CoreResult<void>, 18> bound = {
        statement.bind_text(1, record.report_id),
        statement.bind_text(2, record.occurred_at),
        statement.bind_text(3, record.source),
        statement.bind_text(4, record.severity),
        statement.bind_text(5, record.event_kind),
        statement.bind_text(6, record.fingerprint),
        statement.bind_text(7, record.phase),
        statement.bind_text(8, record.version),
        statement.bind_text(9, record.launcher_version),
        statement.bind_text(10, record.os),
        statement.bind_text(11, record.arch),
        record.exit_code ? statement.bind_int64(12, *record.exit_code) : statement.bind_null(12),
        statement.bind_text(13, redact_log(record.summary)),
        statement.bind_text(14, redact_log(record.log_excerpt)),
        statement.bind_text(15, redact_log(record.context_json)),
        statement.bind_text(16, delivery_status_text(record.delivery_status)),
        statement.bind_int64(17, record.attempt_count),
        bind_optional_text(statement, 18, record.last_attempt_at),
    };
    for (const auto& result : bound) {
      if (!result) {
        return result;
      }
    }
    if (auto inserted = statement.run(); !inserted) {
      return inserted;
    }
  }
  // The block above has ended, so the insert statement is already destroyed when the trim starts.
  auto trim = m_connection->prepare(k_trim);
  if (!trim) {
    return fail(std::move(trim).error());
  }
  if (auto bound = trim->bind_int64(1, k_max_rows); !bound) {
    return bound;
  }
  return trim->run();
}

// Newest first and at most k_max_rows, whatever the caller asks for; a limit of 0 gives an empty
// list.
CoreResult<std::vector<ErrorRecord>> ErrorHistory::recent(std::uint32_t limit) {
  auto select = m_connection->prepare(k_select_recent);
  if (!select) {
    return fail(std::move(select).error());
  }
  if (auto bound = select->bind_int64(1, std::min(limit, k_max_rows)); !bound) {
    return fail(std::move(bound).error());
  }
  std::vector<ErrorRecord> records;
  for (;;) {
    auto row = select->step();
    if (!row) {
      return fail(std::move(row).error());
    }
    if (!*row) {
      return records;
    }
    // One unreadable row fails the whole listing; the rows read before it are not returned.
    auto record = read_row(*select);
    if (!record) {
      return fail(std::move(record).error());
    }
    records.push_back(std::move(record).value());
  }
}

// The limit counts the rows looked at, not those returned: if 4 of the newest 10 are already sent,
// a limit of 10 gives 6.
CoreResult<std::vector<ErrorRecord>> ErrorHistory::pending(std::uint32_t limit) {
  auto listed = recent(std::min(limit, k_pending_window));
  if (!listed) {
    return listed;
  }
  std::vector<ErrorRecord> records = std::move(listed).value();
  std::erase_if(records, [](const ErrorRecord& record) {
    return record.delivery_status == DeliveryStatus::Sent;
  });
  // Back to oldest first, so reports can go out in the order they were recorded: rows 9, 8, 7 with
  // 8 sent come out as 7, 9.
  std::reverse(records.begin(), records.end());
  return records;
}

// The SQL itself adds one to attempt_count, so each call counts as one attempt whatever the
// status, and no earlier read of the count is needed. A report_id that matches no row changes
// nothing, which SQLite does not treat as an error.
CoreResult<void> ErrorHistory::update_delivery(std::string_view report_id, DeliveryStatus status) {
  auto update = m_connection->prepare(k_update_delivery);
  if (!update) {
    return fail(std::move(update).error());
  }
  if (auto bound = update->bind_text(1, delivery_status_text(status)); !bound) {
    return bound;
  }
  if (auto bound = update->bind_text(2, report_id); !bound) {
    return bound;
  }
  return update->run();
}

}  // namespace quilmora
