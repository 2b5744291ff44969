#pragma once
// A thin owner of one SQLite connection and its prepared statements. Values
// reach SQL only through bound parameters; `exec` is for fixed statement
// batches written in the code.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tw2::file_metadata::sqlite {

// SQLite's primary result code and its message.
struct Error {
  int code = 0;
  std::string text;
  bool corrupt() const;  // SQLITE_CORRUPT or SQLITE_NOTADB
  bool busy() const;
};

template <class T>
using Result = std::expected<T, Error>;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Texts are copied by SQLite.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind_optional(int index, const std::optional<std::string>& text);

  // True while a row is ready; false once the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  Result<void> run();

  bool is_null(int column) const;
  std::string text(int column) const;
  std::int64_t int64(int column) const;
  std::vector<std::uint8_t> blob(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Error bind_error_;
  bool bind_failed_ = false;
};

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Read-write, created when missing, URI names allowed, no SQLite mutex
  // (the owner serialises every use). `read_only` opens an existing file only.
  static Result<Database> open(const std::filesystem::path& file, bool read_only = false);

  Result<void> exec(const char* fixed_sql);
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool is_open() const { return db_ != nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Error last_error(int code) const;
  sqlite3* db_ = nullptr;
};

}  // namespace tw2::file_metadata::sqlite
