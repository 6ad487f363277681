#pragma once
// A thin RAII layer over SQLite: one move-only handle per C type, and the one
// place where SQLite's errors become LauncherError::Database (with SQLite's
// own text).
//
// A Connection and its Statements belong to one thread at a time. Statements
// must be destroyed before their Connection; the connection is closed with
// sqlite3_close_v2, so a forgotten statement delays the close rather than
// leaking the file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/launcher_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quilmora::sqlite {

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement() = default;

  // Parameters are numbered from 1, as in SQL ("?1"). Text is copied.
  CoreResult<void> bind_text(int index, std::string_view value);
  CoreResult<void> bind_int64(int index, std::int64_t value);
  CoreResult<void> bind_null(int index);

  // Runs to the next row: true when a row is ready to read, false when done.
  CoreResult<bool> step();
  // Steps to the end, for statements that return no rows.
  CoreResult<void> run();

  // Columns are numbered from 0. NULL gives std::nullopt.
  std::optional<std::string> column_text(int index) const;
  std::optional<std::int64_t> column_int64(int index) const;

 private:
  friend class Connection;
  struct Release {
    void operator()(sqlite3_stmt* statement) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* statement) : m_db(db), m_statement(statement) {}
  CoreResult<void> check_bind(int rc) const;

  sqlite3* m_db;
  std::unique_ptr<sqlite3_stmt, Release> m_statement;
};

class Connection {
 public:
  // Opens `path` read-write, creating the file if missing, with a busy wait of
  // `busy_timeout_ms` for locks held by other connections.
  static CoreResult<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                      int busy_timeout_ms);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters (fixed SQL only).
  CoreResult<void> exec(const char* sql);
  // Compiles one statement; bind its parameters, never splice values in.
  CoreResult<Statement> prepare(std::string_view sql);

 private:
  explicit Connection(sqlite3* db) : m_db(db) {}
  sqlite3* m_db;
};

}  // namespace quilmora::sqlite
