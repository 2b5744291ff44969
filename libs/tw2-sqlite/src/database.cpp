/*
 * Wraps SQLite's C handles in move-only owners and turns its result codes into `std::expected`
 * errors. A `Database` opens the connection and prepares statements; each `Statement` keeps the
 * connection pointer beside its own handle to fetch error texts. Closing uses `sqlite3_close_v2`,
 * which puts off the real close until the last statement is finalised, so the two may be destroyed
 * in either order.
 */
#include "tw2/sqlite/database.hpp"

#include <sqlite3.h>

#include <utility>

namespace tw2::sqlite {

// Extended codes keep the primary code in the low byte: SQLITE_BUSY_RECOVERY is 261, and 261 &
// 0xff is 5, SQLITE_BUSY.
bool Error::busy() const { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }
bool Error::corrupt() const { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }

namespace {
Error error_of(sqlite3* db, int rc) {
  // The connection's message belongs to its newest failure; a code from
  // elsewhere (a bind, an open without a handle) gets the code's own text.
  const bool own = db && (sqlite3_extended_errcode(db) == rc);
  const char* text = own ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The text is copied into the `Error` here, because SQLite may overwrite or free its message on
  // the next call or on close.
  return Error{rc, text ? text : "unknown SQLite error"};
}
}  // namespace

// Nulling the source's pointers keeps the handle with one owner; the source's destructor then
// finalises null, which SQLite ignores.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalise the statement and then keep the dead pointer.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Only the first failed bind is kept, as later ones may just follow from it. Nothing here clears
// it, so later steps keep failing with it.
Statement& Statement::keep_bind_result(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(db_, rc);
  return *this;
}

// The length is passed along, so the view needs no terminator. SQLITE_TRANSIENT makes SQLite copy
// the bytes before the call returns.
Statement& Statement::bind(int index, std::string_view text) {
  return keep_bind_result(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, std::int64_t value) {
  return keep_bind_result(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_null(int index) { return keep_bind_result(sqlite3_bind_null(stmt_, index)); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// A kept bind error returns before SQLite is called, so a statement with a missing value never
// touches the data. After false, SQLite resets the statement by itself, and one more step would
// run it again.
Result<bool> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, sqlite3_extended_errcode(db_)));
}

// An INSERT normally ends on its first step; a SELECT with three rows takes four, the last one
// giving false.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const { return optional_text(column).value_or(std::string()); }

std::optional<std::string> Statement::optional_text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  if (!p) return std::nullopt;
  // The byte count is asked for after the text, so it measures the UTF-8 form, and zeros inside
  // the text are kept.
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::vector<std::uint8_t> Statement::blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  // SQLite gives a null pointer for an empty blob as well, so NULL and an empty blob both read as
  // an empty vector.
  if (!p || n <= 0) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() { sqlite3_close_v2(db_); }

Result<Database> Database::open(const std::filesystem::path& file, Mode mode) {
  sqlite3* db = nullptr;
  const int flags = (mode == Mode::read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
                    SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. It holds the error text, so it is
    // read first and closed afterwards.
    Error error = error_of(db, db ? sqlite3_extended_errcode(db) : rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Result<void> Database::execute(std::string_view fixed_sql) {
  // `sqlite3_exec` needs terminated text, which a view does not promise.
  const std::string sql(fixed_sql);
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, sqlite3_extended_errcode(db_)));
  return {};
}

// Compiles only the first statement in the text; the tail pointer is null, so anything after it is
// not reported.
Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, sqlite3_extended_errcode(db_)));
  }
  // Empty text or a lone comment compiles without error but yields no statement.
  if (!stmt) return std::unexpected(Error{0, "no statement in the SQL text"});
  return Statement(db_, stmt);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

Result<void> Database::check_in_place() const {
  int moved = 0;
  // A file system that cannot tell is taken as unmoved: the check only adds
  // a refusal, it never stands in the way of a write it cannot judge.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved) return {};
  return std::unexpected(Error{SQLITE_READONLY_DBMOVED, "the database file was moved or removed since it was opened"});
}

void Database::limit_work(int operations) {
  // SQLite calls the handler each time a statement's instruction count
  // passes a multiple of `operations`; the first call is already too many.
  sqlite3_progress_handler(db_, operations > 0 ? operations : 1, [](void*) { return 1; }, nullptr);
}

// SQLite takes a negative limit as a query and changes nothing, so values below 1 become 1.
void Database::limit_length(int bytes) { sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, bytes > 0 ? bytes : 1); }

}  // namespace tw2::sqlite
