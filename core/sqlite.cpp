/*
 * Wraps SQLite's C calls so that a failed open, prepare, bind or step comes back as a
 * LauncherError instead of a raw result code. A Connection compiles SQL into Statements; a
 * Statement borrows the raw connection handle to fetch error text and owns its compiled statement.
 * Parameters are bound first, then step() runs until it gives false, with columns read after each
 * true. Nothing here calls sqlite3_reset, so new values need a fresh prepare(): SQLite refuses to
 * bind on a statement already stepped.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <climits>

namespace quilmora::sqlite {
namespace {

LauncherError database_error(sqlite3* db) {
  return LauncherError::database(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

LauncherError database_error(int rc) {
  return LauncherError::database(sqlite3_errstr(rc));
}

}  // namespace

void Statement::Release::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

// The text comes from the connection, where SQLite keeps only the latest call's error, so it has
// to be read before any other call on it.
CoreResult<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) {
    return fail(database_error(m_db));
  }
  return {};
}

CoreResult<void> Statement::bind_text(int index, std::string_view value) {
  // The size is passed explicitly because a string_view need not end in a NUL.
  return check_bind(sqlite3_bind_text64(m_statement.get(), index, value.data(), value.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

CoreResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(m_statement.get(), index, value));
}

CoreResult<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(m_statement.get(), index));
}

CoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(m_statement.get());
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return fail(database_error(m_db));
}

CoreResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) {
      return fail(std::move(row).error());
    }
    if (!*row) {
      return {};
    }
  }
}

std::optional<std::string> Statement::column_text(int index) const {
  sqlite3_stmt* statement = m_statement.get();
  // Asked before the value is read, because a conversion by sqlite3_column_text leaves the
  // reported type undefined.
  if (sqlite3_column_type(statement, index) == SQLITE_NULL) {
    return std::nullopt;
  }
  // Text first, then its length: the first call may convert the value to UTF-8, and the second
  // then counts the converted bytes.
  const unsigned char* text = sqlite3_column_text(statement, index);
  const int size = sqlite3_column_bytes(statement, index);
  // A zero-length BLOB also gives a null pointer; it becomes an empty string, distinct from NULL.
  if (text == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::column_int64(int index) const {
  if (sqlite3_column_type(m_statement.get(), index) == SQLITE_NULL) {
    return std::nullopt;
  }
  return sqlite3_column_int64(m_statement.get(), index);
}

CoreResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path,
                                                         int busy_timeout_ms) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Even a failed open may hand back a handle that holds the error text.
  std::unique_ptr<Connection> connection(new Connection(db));
  if (rc != SQLITE_OK) {
    // SQLite gives no handle when it cannot allocate one, and then only rc can supply the text.
    return fail(db != nullptr ? database_error(db) : database_error(rc));
  }
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) {
    return fail(database_error(db));
  }
  return connection;
}

Connection::~Connection() {
  sqlite3_close_v2(m_db);
}

CoreResult<void> Connection::exec(const char* sql) {
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(database_error(m_db));
  }
  return {};
}

CoreResult<Statement> Connection::prepare(std::string_view sql) {
  // sqlite3_prepare_v2 takes an int length, and a negative one would mean "read up to the NUL", so
  // the size is checked before the cast.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(LauncherError::database("statement too long"));
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(statement);
    return fail(database_error(m_db));
  }
  return Statement(m_db, statement);
}

}  // namespace quilmora::sqlite
