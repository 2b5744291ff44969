#pragma once
// The program's one owner of SQLite connections and their prepared
// statements (the project database and the preview cache both stand on it).
//
// Values reach SQL only through bound parameters; `execute` is for fixed
// statement batches written in the code. A connection is opened serialised,
// and its owners still hold a lock of their own around each use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tw2::sqlite {

struct Error {
  int code = 0;         // SQLite's extended result code; 0 for a fault of the caller's own
  std::string message;  // the library's text for the failure
  bool busy() const;     // SQLITE_BUSY or SQLITE_LOCKED
  bool corrupt() const;  // SQLITE_CORRUPT or SQLITE_NOTADB
};

template <class T>
using Result = std::expected<T, Error>;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1; texts are copied. A failed bind is kept and
  // returned by the next step or run, so binds can be chained.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::optional<std::string>& text);  // none binds NULL
  Statement& bind_null(int index);
  int parameter_count() const;

  // True while a row is ready; false once the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  Result<void> run();

  // Columns of the current row count from 0.
  bool is_null(int column) const;
  std::string text(int column) const;                     // NULL reads as ""
  std::optional<std::string> optional_text(int column) const;  // NULL reads as none
  std::int64_t int64(int column) const;
  std::vector<std::uint8_t> blob(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement& keep_bind_result(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<Error> bind_error_;
};

class Database {
 public:
  Database() = default;  // no connection until one is moved in
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  enum class Mode : std::uint8_t { read_write_create, read_only };
  // A plain file name: URI names are not read, so no character of a folder
  // name can add open parameters. `read_only` opens an existing file only.
  static Result<Database> open(const std::filesystem::path& file, Mode mode = Mode::read_write_create);

  // Runs fixed SQL (one statement or several separated by ";").
  Result<void> execute(std::string_view fixed_sql);
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Fails (SQLITE_READONLY_DBMOVED) once the opened file no longer stands at
  // its path: moved, removed, or its folder removed. SQLite still writes to
  // such a file and reports success, and no later open will ever read it.
  Result<void> check_in_place() const;
  // From now on a statement is stopped, its step failing with
  // SQLITE_INTERRUPT ("interrupted"), once it has run about `operations`
  // virtual-machine instructions: a database from outside may hold views
  // that never end.
  void limit_work(int operations);
  // From now on a statement fails with SQLITE_TOOBIG ("string or blob too
  // big") once a text or blob, stored or computed, would pass `bytes`: a
  // database from outside may compute values far larger than itself.
  void limit_length(int bytes);
  bool is_open() const { return db_ != nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace tw2::sqlite
