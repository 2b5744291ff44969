/*
 * Wraps an SQLite connection and its compiled statements so that handles are released by
 * destructors and failures come back as values. A connection compiles SQL into a statement; the
 * caller binds parameters, steps through rows and reads columns of the current row. Bind calls
 * chain and report nothing themselves: the first failure is stored and surfaces at the next step.
 * Error text is read from the connection, so it has to be fetched before another call replaces it.
 */
#include "cache/sqlite_db.hpp"

#include <sqlite3.h>

#include <utility>

namespace tw2::file_metadata::sqlite {

// The primary code sits in the low byte, so an extended code matches too: 267 & 0xff is 11,
// SQLITE_CORRUPT.
bool Error::corrupt() const { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }
bool Error::busy() const { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

// Nulling the source leaves its destructor nothing to finalize, so the handle is released once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)),
      bind_failed_(other.bind_failed_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test, a self-move would finalize the handle and then keep the dangling pointer.
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
    bind_failed_ = other.bind_failed_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {
// With no connection, as when open could not allocate one, the text comes from the code alone.
Error error_of(sqlite3* db, int code) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error{code, text ? text : sqlite3_errstr(code)};
}
}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  // Later failures in a chain don't overwrite the first one, which is nearest the cause.
  if (rc != SQLITE_OK && !bind_failed_) bind_failed_ = true, bind_error_ = error_of(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && !bind_failed_) bind_failed_ = true, bind_error_ = error_of(db_, rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && !bind_failed_) bind_failed_ = true, bind_error_ = error_of(db_, rc);
  return *this;
}

Statement& Statement::bind_optional(int index, const std::optional<std::string>& text) {
  // An empty string is still bound as text; only an absent value becomes NULL.
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<bool> Statement::step() {
  // Stops a statement with a failed parameter from running with that parameter left NULL.
  if (bind_failed_) return std::unexpected(bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  // The length is asked for after sqlite3_column_text, which may convert the value; it also keeps
  // embedded zero bytes. NULL reads as an empty string, so is_null tells the two apart.
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // close_v2 defers the real close while statements are still unfinalized, so a Statement may be
    // destroyed after its Database.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Result<Database> Database::open(const std::filesystem::path& file, bool read_only) {
  sqlite3* db = nullptr;
  const int flags = (read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
                    SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // A plain path (not "file:") keeps URI parameters out of reach of whatever
  // characters the folder name holds.
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle. Its message must be copied before the close
    // frees it.
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 0);
  return Database(db);
}

Result<void> Database::exec(const char* fixed_sql) {
  // Statements in the batch run in order and stop at the first error; earlier ones stay in effect
  // unless the batch opens its own transaction.
  const int rc = sqlite3_exec(db_, fixed_sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles the first statement in the text; the null tail argument means anything after it goes
  // unnoticed.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

std::int64_t Database::changes() const { return sqlite3_changes(db_); }

Error Database::last_error(int code) const { return error_of(db_, code); }

}  // namespace tw2::file_metadata::sqlite

namespace tw2::file_metadata::sqlite {
std::vector<std::uint8_t> Statement::blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty vector.
  if (!p || n <= 0) return {};
  return std::vector<std::uint8_t>(p, p + n);
}
}  // namespace tw2::file_metadata::sqlite
