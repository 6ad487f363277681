/*
 * Exercises the SQLite error store from two sides: through ErrorHistory's own calls, and through a
 * second raw connection that builds an old schema or inspects what really landed in the file. The
 * fixture gives each test a temporary root in which the database does not exist until the test
 * creates it. Records start from one filled sample and are told apart by report id, so results can
 * be compared as lists of ids. Two orders run through these lists: recent answers newest first,
 * pending oldest first.
 */
#include "core/error_history.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace quilmora {
namespace {

namespace fs = std::filesystem;

// Direct SQL on the file, to set up old databases and to look behind the
// store's back.
class RawDatabase {
 public:
  // Creates the file when it is absent, which the old-database test relies on. SQLite does not
  // create folders, so the parent must already exist.
  explicit RawDatabase(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
  }
  ~RawDatabase() { sqlite3_close(m_db); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // Takes one or more statements in a single string. A failure is a non-fatal expectation, so the
  // test goes on after it.
  void exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    // SQLite allocates the message and the caller must free it. sqlite3_free accepts null, so
    // success needs no branch.
    sqlite3_free(message);
  }
  // The first column of every row, "NULL" for NULL.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(m_db);
    // If the prepare failed, the statement is null: stepping it returns an error code rather than
    // a row, the loop never starts and the result is empty.
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      // The text belongs to the statement and lasts only until the next step, so it is copied at
      // once.
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
  }
  // No row at all gives an empty string, while a row holding an SQL NULL gives "NULL".
  std::string scalar(const std::string& sql) {
    const auto values = column(sql);
    return values.empty() ? std::string() : values.front();
  }

 private:
  sqlite3* m_db = nullptr;
};

// The texts set here all differ, so two swapped columns show up in a comparison. Status, attempt
// count and last attempt time keep the record's defaults: queued, 0 and absent.
ErrorRecord sample(std::string report_id, std::string summary = "boom") {
  ErrorRecord record;
  record.report_id = std::move(report_id);
  record.occurred_at = "1765000000";
  record.source = "minecraft";
  record.severity = "critical";
  record.event_kind = "process_exit";
  record.fingerprint = std::string(64, 'a');
  record.phase = "game";
  record.version = "26.2.1";
  record.launcher_version = "0.2.6";
  record.os = "linux";
  record.arch = "x86_64";
  record.exit_code = 1;
  record.summary = std::move(summary);
  record.log_excerpt = "log";
  record.context_json = R"({"pid":7,"success":false})";
  return record;
}

// A test's local stores and raw connections are destroyed before m_root, because the fixture
// outlives the test body.
class ErrorHistoryTest : public ::testing::Test {
 protected:
  // Only names the path. Opening a store must make the folder itself; a test that prepares a file
  // by other means creates the parent first.
  fs::path db_path() const { return m_root / "diagnostics" / "history.sqlite"; }

  ErrorHistory open_history() {
    // An expectation rather than an assertion, since gtest's ASSERT macros work only in functions
    // that return void.
    auto history = ErrorHistory::open(db_path());
    EXPECT_OK(history);
    return std::move(history).value();
  }

  // Writes consecutive ids in rising order: first 2 and count 200 give r2 to r201. A failed
  // assertion leaves only this helper, not the calling test.
  void record_all(ErrorHistory& history, int first, int count,
                  DeliveryStatus status = DeliveryStatus::Queued) {
    for (int i = first; i < first + count; ++i) {
      ErrorRecord record = sample("r" + std::to_string(i));
      record.delivery_status = status;
      ASSERT_OK(history.record(record));
    }
  }

  static std::vector<std::string> ids(const std::vector<ErrorRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) {
      out.push_back(record.report_id);
    }
    return out;
  }

  testing::TempDir m_root;
};

TEST_F(ErrorHistoryTest, FreshRootGetsFolderFileTableAndIndexAndASecondOpenChangesNothing) {
  // Shows that the folder found later was made by the store and not by the fixture.
  ASSERT_FALSE(fs::exists(m_root / "diagnostics"));
  {
    ErrorHistory history = open_history();
    ASSERT_OK(history.record(sample("first")));
  }
  ASSERT_TRUE(fs::is_regular_file(db_path()));

  RawDatabase raw(db_path());
  // WAL mode is recorded in the database file, so this connection reports it without having asked
  // for it.
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  const auto schema = raw.column("SELECT sql FROM sqlite_master ORDER BY name");
  // Two objects: the table and one index. Sorted by name, the index comes second; its WHERE clause
  // makes it partial, leaving out rows that have no report id.
  ASSERT_EQ(schema.size(), 2u);
  EXPECT_NE(schema[1].find("WHERE report_id IS NOT NULL"), std::string::npos) << schema[1];

  {
    ErrorHistory again = open_history();
    auto records = again.recent(10);
    ASSERT_OK(records);
    EXPECT_EQ(ids(*records), std::vector<std::string>{"first"});
  }
  // Compares the stored SQL text, so an object added or rewritten by the second open would show.
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master ORDER BY name"), schema);
}

TEST_F(ErrorHistoryTest, RecordsReadBackFieldForField) {
  ErrorHistory history = open_history();
  ErrorRecord with_all = sample("all");
  // The lowest 32-bit value. It is written as a subtraction because 2147483648 does not fit an
  // int.
  with_all.exit_code = -2147483647 - 1;
  with_all.delivery_status = DeliveryStatus::Failed;
  with_all.attempt_count = 3;
  with_all.last_attempt_at = "1765000100";
  ErrorRecord without = sample("none", "Внутренняя ошибка лаунчера");
  // An absent exit code must come back absent, not as 0, and an empty context must come back
  // empty.
  without.exit_code.reset();
  without.context_json.clear();
  ASSERT_OK(history.record(with_all));
  ASSERT_OK(history.record(without));

  auto records = history.recent(10);
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 2u);
  // Both records carry the same occurred_at, so the order can only follow insertion: the later one
  // comes first.
  EXPECT_EQ((*records)[0], without);
  EXPECT_EQ((*records)[1], with_all);
}

TEST_F(ErrorHistoryTest, OldDatabaseGainsTheTwelveColumnsAndReadsBackWithDefaults) {
  // The raw connection opens before the store does here, so nothing else has made the folder yet.
  fs::create_directories(db_path().parent_path());
  {
    RawDatabase raw(db_path());
    // Seven columns and no report id. SQLite numbers the two rows 1 and 2 in insertion order,
    // matching the legacy-1 and legacy-2 names expected below.
    raw.exec(
        "CREATE TABLE errors (id INTEGER PRIMARY KEY, occurred_at TEXT NOT NULL, phase TEXT NOT "
        "NULL, version TEXT NOT NULL, exit_code INTEGER, summary TEXT NOT NULL, log_excerpt TEXT "
        "NOT NULL);"
        "INSERT INTO errors (occurred_at, phase, version, exit_code, summary, log_excerpt) "
        "VALUES ('100', 'game', '25.1', 3, 'old crash', 'tail'), "
        "('200', 'launch', 'launcher', NULL, 'old spawn', '');");
  }
  ErrorHistory history = open_history();
  {
    RawDatabase raw(db_path());
    // cid is the column's position. The seven original columns keep their places and the twelve
    // new ones follow.
    EXPECT_EQ(
        raw.column("SELECT name FROM pragma_table_info('errors') ORDER BY cid"),
        (std::vector<std::string>{"id", "occurred_at", "phase", "version", "exit_code", "summary",
                                  "log_excerpt", "delivery_status", "report_id", "source",
                                  "severity", "event_kind", "fingerprint", "launcher_version", "os",
                                  "arch", "context_json", "attempt_count", "last_attempt_at"}));
  }

  auto records = history.recent(10);
  ASSERT_OK(records);
  ASSERT_EQ(ids(*records), (std::vector<std::string>{"legacy-2", "legacy-1"}));
  const ErrorRecord& oldest = (*records)[1];
  EXPECT_EQ(oldest.occurred_at, "100");
  // Source and severity get fixed values, while the other new text columns read as empty. The
  // source is not derived from the phase: this row's phase is game and its source is still
  // launcher.
  EXPECT_EQ(oldest.source, "launcher");
  EXPECT_EQ(oldest.severity, "error");
  EXPECT_EQ(oldest.event_kind, "");
  EXPECT_EQ(oldest.fingerprint, "");
  EXPECT_EQ(oldest.phase, "game");
  EXPECT_EQ(oldest.version, "25.1");
  EXPECT_EQ(oldest.launcher_version, "");
  EXPECT_EQ(oldest.os, "");
  EXPECT_EQ(oldest.arch, "");
  EXPECT_EQ(oldest.exit_code, 3);
  EXPECT_EQ(oldest.summary, "old crash");
  EXPECT_EQ(oldest.context_json, "");
  EXPECT_EQ(oldest.delivery_status, DeliveryStatus::Queued);
  EXPECT_EQ(oldest.attempt_count, 0u);
  EXPECT_EQ(oldest.last_attempt_at, std::nullopt);
  // The second old row held NULL, which must not turn into exit code 0.
  EXPECT_EQ((*records)[0].exit_code, std::nullopt);

  // Their identifiers are made up on reading, so delivery cannot mark them
  // and they stay pending.
  ASSERT_OK(history.update_delivery("legacy-1", DeliveryStatus::Sent));
  auto pending = history.pending(10);
  ASSERT_OK(pending);
  EXPECT_EQ(ids(*pending), (std::vector<std::string>{"legacy-1", "legacy-2"}));

  // New rows sit beside the old ones, and a later open adds nothing more.
  ASSERT_OK(history.record(sample("new")));
  ErrorHistory again = open_history();
  auto after = again.recent(10);
  ASSERT_OK(after);
  EXPECT_EQ(ids(*after), (std::vector<std::string>{"new", "legacy-2", "legacy-1"}));
}

TEST_F(ErrorHistoryTest, KeepsTheNewest2000RowsAndCapsItsLimits) {
  ErrorHistory history = open_history();
  // Fills the table exactly to its cap. All 2000 rows must stay, so trimming may begin only with
  // the next one.
  record_all(history, 1, 2000);
  {
    RawDatabase raw(db_path());
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM errors"), "2000");
  }
  ASSERT_OK(history.record(sample("r2001")));
  RawDatabase raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM errors"), "2000");
  // One row in, one row out: r1 had the lowest id and is the one that goes.
  EXPECT_EQ(raw.scalar("SELECT report_id FROM errors ORDER BY id LIMIT 1"), "r2");

  auto all = history.recent(5000);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2000u);
  EXPECT_EQ(all->front().report_id, "r2001");
  EXPECT_EQ(all->back().report_id, "r2");

  auto pending = history.pending(1000);
  ASSERT_OK(pending);
  // The window is the newest 200 rows: 2001 - 200 + 1 = 1802, so it runs from r1802 to r2001, and
  // the oldest of them comes first. Asking for 1000 does not widen it.
  ASSERT_EQ(pending->size(), 200u);
  EXPECT_EQ(pending->front().report_id, "r1802");
  EXPECT_EQ(pending->back().report_id, "r2001");

  // A limit of 0 means an empty list and a success, not "no limit".
  for (auto listed : {history.recent(0), history.pending(0)}) {
    ASSERT_OK(listed);
    EXPECT_TRUE(listed->empty());
  }
}

TEST_F(ErrorHistoryTest, PendingOffersQueuedAndFailedOldestFirst) {
  ErrorHistory history = open_history();
  record_all(history, 1, 5);
  // The last status decides: r5 fails first and is then sent, so it leaves the pending list with
  // two attempts counted. An unknown id is no error and changes no row.
  ASSERT_OK(history.update_delivery("r2", DeliveryStatus::Sent));
  ASSERT_OK(history.update_delivery("r3", DeliveryStatus::Failed));
  ASSERT_OK(history.update_delivery("r5", DeliveryStatus::Failed));
  ASSERT_OK(history.update_delivery("r5", DeliveryStatus::Sent));
  ASSERT_OK(history.update_delivery("unknown", DeliveryStatus::Sent));

  auto pending = history.pending(10);
  ASSERT_OK(pending);
  EXPECT_EQ(ids(*pending), (std::vector<std::string>{"r1", "r3", "r4"}));

  auto recent = history.recent(10);
  ASSERT_OK(recent);
  // Newest first puts r5 at index 0 and r1 at index 4.
  const ErrorRecord& r5 = (*recent)[0];
  EXPECT_EQ(r5.delivery_status, DeliveryStatus::Sent);
  EXPECT_EQ(r5.attempt_count, 2u);
  ASSERT_TRUE(r5.last_attempt_at.has_value());
  const long long attempted = std::stoll(*r5.last_attempt_at);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // The attempt time is stored as decimal Unix seconds. The slack of five seconds covers the time
  // between the update and this reading.
  EXPECT_LE(std::llabs(now - attempted), 5);
  EXPECT_EQ((*recent)[4].attempt_count, 0u);  // r1 untouched
}

// r1 is queued, but 200 sent rows follow it, so it is the 201st from the newest. The window is cut
// before the status is looked at; filtering first would return r1.
TEST_F(ErrorHistoryTest, PendingLooksOnlyAtTheNewest200Rows) {
  ErrorHistory history = open_history();
  record_all(history, 1, 1);
  record_all(history, 2, 200, DeliveryStatus::Sent);
  auto pending = history.pending(1000);
  ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
}

TEST_F(ErrorHistoryTest, DuplicateReportIdFailsAndChangesNothing) {
  ErrorHistory history = open_history();
  ASSERT_OK(history.record(sample("same", "first")));
  auto second = history.record(sample("same", "second"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), LauncherError::Kind::Database);
  // SQLite's own wording has to reach the display text, so that a duplicate can be told from other
  // database failures.
  EXPECT_NE(second.error().display().find("UNIQUE"), std::string::npos) << second.error().display();
  auto records = history.recent(10);
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 1u);
  // The first summary is still there, so the second insert neither replaced nor merged the row.
  EXPECT_EQ(records->front().summary, "first");
}

TEST_F(ErrorHistoryTest, StoresTextRedacted) {
  ErrorHistory history = open_history();
  ErrorRecord record = sample("secret", "upload failed: Bearer abc.123");
  record.log_excerpt = "password=hunter2\n/Users/alice/crash.txt";
  record.context_json = R"({"header":"Authorization: Bearer xyz"})";
  ASSERT_OK(history.record(record));

  RawDatabase raw(db_path());
  // Read past the store: if redaction happened only on reading, the raw column would still hold
  // the token.
  EXPECT_EQ(raw.scalar("SELECT summary FROM errors"), "upload failed: Bearer [REDACTED]");
  auto records = history.recent(1);
  ASSERT_OK(records);
  const ErrorRecord& stored = records->front();
  EXPECT_EQ(stored.summary, "upload failed: Bearer [REDACTED]");
  EXPECT_EQ(stored.log_excerpt, "password=[REDACTED]\n/Users/[USER]/crash.txt");
  // Both the word Bearer and the token are gone and the colon has become an equals sign. The
  // quotes and braces around them survive, so the text is still valid JSON.
  EXPECT_EQ(stored.context_json, R"({"header":"Authorization=[REDACTED] [REDACTED]"})");
}

TEST_F(ErrorHistoryTest, TextsFromOutsideAreBoundNotSpliced) {
  ErrorHistory history = open_history();
  // Pasted into a statement, the quote would end the literal and the rest would drop the table.
  // The text goes through the insert as well as the update's lookup by id.
  const std::string hostile = "x'); DROP TABLE errors; --";
  ErrorRecord record = sample(hostile, hostile);
  record.phase = hostile;
  ASSERT_OK(history.record(record));
  ASSERT_OK(history.update_delivery(hostile, DeliveryStatus::Failed));
  auto records = history.recent(5);
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().report_id, hostile);
  EXPECT_EQ(records->front().phase, hostile);
  EXPECT_EQ(records->front().delivery_status, DeliveryStatus::Failed);
}

TEST_F(ErrorHistoryTest, OpenFailuresNameTheirCause) {
  // A file where the folder should be.
  testing::write_file(m_root / "diagnostics", "not a folder");
  // A plain file holds the folder's name, so the failure comes from the file system and is Io, not
  // Database.
  auto blocked = ErrorHistory::open(db_path());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), LauncherError::Kind::Io);

  // A file that is not a database.
  const fs::path garbage = m_root / "other" / "history.sqlite";
  fs::create_directories(garbage.parent_path());
  testing::write_file(garbage, std::string(4096, 'x'));
  auto unreadable = ErrorHistory::open(garbage);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), LauncherError::Kind::Database);
  EXPECT_EQ(unreadable.error().display(), "file is not a database");
  // A refused file keeps its bytes; it is not replaced by a new database.
  EXPECT_EQ(testing::read_file(garbage), std::string(4096, 'x'));
}

// Four writers, each opening its own connection for every record as the
// launcher's threads do. The total equals the cap, so nothing may be missing.
TEST_F(ErrorHistoryTest, ConcurrentWritersLoseNothingAndNeverSeeBusy) {
  constexpr int k_threads = 4;
  constexpr int k_per_thread = 500;
  std::atomic<int> failures{0};
  std::vector<std::string> first_errors(k_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    // t is taken by value because the loop changes it while threads are starting. The rest is
    // taken by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_per_thread; ++i) {
        // Opening inside the loop makes the creation of the folder and the schema part of the race
        // too.
        auto history = ErrorHistory::open(db_path());
        // Both branches must have one type, so a failed open is turned into a failed result and
        // handled like a failed write.
        auto stored =
            history ? history->record(sample("t" + std::to_string(t) + "-" + std::to_string(i)))
                    : CoreResult<void>(fail(history.error()));
        if (!stored) {
          // fetch_add stands on the left so that it runs for each failure. A thread writes only
          // its own slot of first_errors, so the strings need no lock.
          if (failures.fetch_add(1) == 0 || first_errors[t].empty()) {
            first_errors[t] = stored.error().display();
          }
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Reported ahead of the count, so that a failing run names its cause before the assertion ends
  // the test.
  for (const auto& error : first_errors) {
    EXPECT_EQ(error, "");
  }
  ASSERT_EQ(failures.load(), 0);

  ErrorHistory history = open_history();
  auto records = history.recent(5000);
  ASSERT_OK(records);
  const auto stored = ids(*records);
  // A set drops repeats, so 2000 distinct ids mean that each write is present.
  const std::set<std::string> unique(stored.begin(), stored.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(k_threads * k_per_thread));
}

}  // namespace
}  // namespace quilmora
