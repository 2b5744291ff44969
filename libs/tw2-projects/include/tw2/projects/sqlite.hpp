#pragma once
// A thin owner of one SQLite connection and its prepared statements.
//
// Only prepared statements with bound parameters run through it: no SQL text
// is ever assembled from values. Not thread-safe by itself; the owner of a
// `SqliteDatabase` serialises its use (the project database holds a mutex).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tw2::projects {

struct SqliteError {
  int code = 0;         // SQLite's extended result code; 0 for a conversion fault of ours
  std::string message;  // the library's text for the failure
  bool busy() const;    // SQLITE_BUSY or SQLITE_LOCKED
};

template <typename T>
using SqliteResult = std::expected<T, SqliteError>;

class SqliteStatement;

class SqliteDatabase {
 public:
  // Opens `path` read-write, creating the file when missing.
  static SqliteResult<SqliteDatabase> open(const std::filesystem::path& path);
  SqliteDatabase(SqliteDatabase&&) noexcept;
  SqliteDatabase& operator=(SqliteDatabase&&) noexcept;
  ~SqliteDatabase();

  // Compiles one statement; its parameters are bound by position (?1, ?2, ...).
  SqliteResult<SqliteStatement> prepare(std::string_view sql);
  // Runs one statement that takes no parameters and returns no rows.
  SqliteResult<void> execute(std::string_view sql);
  // Rows changed by the newest INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

 private:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  SqliteError last_error() const;
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&&) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) noexcept;
  ~SqliteStatement();

  // Parameters count from 1. Texts are copied by SQLite.
  SqliteResult<void> bind(int index, std::string_view text);
  SqliteResult<void> bind(int index, const std::optional<std::string>& text);  // none binds NULL
  SqliteResult<void> bind(int index, std::int64_t value);

  // Advances to the next row: true when a row is there, false when done.
  SqliteResult<bool> step();
  // Runs a statement that returns no rows to its end.
  SqliteResult<void> run();

  // Columns of the current row count from 0. NULL reads as none.
  std::optional<std::string> column_text(int index) const;
  std::int64_t column_int(int index) const;
  int parameter_count() const;

 private:
  friend class SqliteDatabase;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError error(int code) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace tw2::projects
