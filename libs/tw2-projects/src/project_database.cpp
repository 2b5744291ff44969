/*
 * Stores the program's projects in a SQLite table and converts between its rows and ProjectRecord
 * values. ProjectDatabase::open sets up the connection and brings the schema up to date before an
 * object exists; after that the methods hold one mutex for their whole run, so they use the single
 * connection one at a time. Whole projects are read through select_sql and read_row, writes go
 * through run_update, and steps that must succeed together are wrapped in Transaction. The helpers
 * take no lock themselves and rely on the calling method holding it.
 */
#include "tw2/projects/project_database.hpp"

#include <chrono>
#include <set>
#include <thread>

#include "tw2/logging/event.hpp"
#include "tw2/vcs/uuid_text.hpp"

namespace tw2::projects {
namespace {

// The order is a contract with read_row, which fetches by position: id is 0, created_at is 4,
// workspace_id is 7. Moving or inserting a name here means renumbering there.
constexpr std::string_view kColumns = "id, name, path, remote_url, created_at, vcs_type, server_project_id, workspace_id";

// The tail is appended as it stands, so a non-empty one must start with a space, as in " WHERE id
// = ?1".
std::string select_sql(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += " FROM projects";
  sql += tail;
  return sql;
}

SqliteError conversion_error(int column) {
  return {0, "Conversion error from type Text at index: " + std::to_string(column)};
}

// Text that does not parse as a UUID counts as no value, so a damaged link leaves the project
// readable but unlinked.
std::optional<std::string> optional_uuid(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = vcs::parse_uuid_text(*text);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

// Only id and created_at can make a row unreadable; the error then names the column index, 0 or 4.
// A null name or path becomes an empty string, and the remaining columns may stay unset.
SqliteResult<ProjectRecord> read_row(const SqliteStatement& row) {
  auto id_text = row.optional_text(0);
  auto created_text = row.optional_text(4);
  ProjectRecord record;
  auto id = id_text ? vcs::parse_uuid_text(*id_text) : std::unexpected(std::string());
  if (!id) return std::unexpected(conversion_error(0));
  record.id = *id;
  auto created = created_text ? parse_rfc3339(*created_text) : std::nullopt;
  if (!created) return std::unexpected(conversion_error(4));
  record.created_at = *created;
  record.name = row.optional_text(1).value_or("");
  record.path = row.optional_text(2).value_or("");
  record.remote_url = row.optional_text(3);
  auto kind = row.optional_text(5);
  // A null or unknown text matches neither branch and leaves vcs_type unset, which
  // project_record_json later writes as null.
  if (kind == "git") record.vcs_type = vcs::VcsKind::Git;
  else if (kind == "vossel") record.vcs_type = vcs::VcsKind::Vossel;
  record.server_project_id = optional_uuid(row.optional_text(6));
  record.workspace_id = optional_uuid(row.optional_text(7));
  return record;
}

SqliteResult<std::set<std::string>> table_column_names(SqliteDatabase& db) {
  // The table name is fixed here, never outside input.
  auto statement = db.prepare("PRAGMA table_info(projects)");
  if (!statement) return std::unexpected(statement.error());
  std::set<std::string> names;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return names;
    if (auto name = statement->optional_text(1)) names.insert(*name);
  }
}

// Common path for the row writes. Values bind in list order, the first to ?1, and a nullopt is
// stored as NULL. A statement that matches no row still succeeds, so a caller that needs the row
// to exist must check changes() afterwards.
SqliteResult<void> run_update(SqliteDatabase& db, std::string_view sql,
                              std::initializer_list<std::optional<std::string>> values) {
  // A write to a file moved or removed under the program would report
  // success and be gone at the next start.
  if (auto in_place = db.check_in_place(); !in_place) return in_place;
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // SQLite treats an unbound parameter as NULL, so a list that is too short would quietly write
  // NULLs; the counts are compared before anything is bound.
  if (statement->parameter_count() != static_cast<int>(values.size()))
    return std::unexpected(SqliteError{0, "Wrong number of parameters passed to query. Got " +
                                              std::to_string(values.size()) + ", needed " +
                                              std::to_string(statement->parameter_count())});
  int index = 1;
  for (const auto& value : values) statement->bind(index++, value);
  return statement->run();
}

// The returned record is assembled in memory rather than read back, with a new id and the current
// time. The server link columns are left out of the INSERT and start as NULL.
SqliteResult<ProjectRecord> insert_row(SqliteDatabase& db, const std::string& name, const std::string& path,
                                       const std::optional<std::string>& remote_url, bool is_vossel) {
  ProjectRecord record;
  record.id = vcs::new_uuid_v4();
  record.name = name;
  record.path = path;
  record.remote_url = remote_url;
  record.created_at = Timestamp::now();
  record.vcs_type = is_vossel ? vcs::VcsKind::Vossel : vcs::VcsKind::Git;
  auto done = run_update(db,
                         "INSERT INTO projects (id, name, path, remote_url, created_at, vcs_type)\n"
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         {record.id, name, path, remote_url, format_rfc3339(record.created_at, false),
                          std::string(vcs_type_text(*record.vcs_type))});
  if (!done) return std::unexpected(done.error());
  return record;
}

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(SqliteDatabase& db) : db_(db) {}
  SqliteResult<void> begin() {
    // IMMEDIATE takes the write lock at the start, so what is read inside the transaction cannot
    // be changed by another connection before the write that depends on it.
    auto r = db_.execute("BEGIN IMMEDIATE");
    open_ = r.has_value();
    return r;
  }
  SqliteResult<void> commit() {
    auto r = db_.execute("COMMIT");
    // A failed COMMIT can leave the transaction open; open_ then stays true and the destructor
    // rolls back.
    if (r) open_ = false;
    return r;
  }
  ~Transaction() {
    if (open_) (void)db_.execute("ROLLBACK");
  }

 private:
  SqliteDatabase& db_;
  bool open_ = false;
};

}  // namespace

std::string_view vcs_type_text(vcs::VcsKind kind) { return kind == vcs::VcsKind::Vossel ? "vossel" : "git"; }

// Keys come out in the order they are assigned, and absent values are written as null rather than
// left out, so each project gives the same eight keys.
nlohmann::ordered_json project_record_json(const ProjectRecord& r) {
  nlohmann::ordered_json j;
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  j["id"] = r.id;
  j["name"] = r.name;
  j["path"] = r.path;
  j["remote_url"] = opt(r.remote_url);
  j["created_at"] = format_rfc3339(r.created_at, true);
  j["vcs_type"] = r.vcs_type ? nlohmann::ordered_json(std::string(vcs_type_text(*r.vcs_type))) : nullptr;
  j["server_project_id"] = opt(r.server_project_id);
  j["workspace_id"] = opt(r.workspace_id);
  return j;
}

// upsert_project_by_path compares paths in this form but stores them as given. Backslashes become
// slashes and trailing slashes go, so "C:\work\app\" gives "C:/work/app". Letter case and ".."
// parts are left alone.
std::string normalize_project_path(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // A path made only of slashes would trim to nothing; "/" therefore stays "/".
  return trimmed.empty() ? text : trimmed;
}

namespace {

// The tables of the current layout, older layouts brought up to it.
SqliteResult<void> migrate_projects_schema(SqliteDatabase& db) {
  // IF NOT EXISTS leaves an older table as it is, which is why the later columns are checked for
  // below. On a new table those checks find nothing to change.
  auto create = db.execute(
      "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, "
      "remote_url TEXT, created_at TEXT NOT NULL, vcs_type TEXT, server_project_id TEXT, workspace_id TEXT)");
  if (!create) return std::unexpected(create.error());
  auto columns = table_column_names(db);
  if (!columns) return std::unexpected(columns.error());
  if (columns->contains("git_url") && !columns->contains("remote_url"))
    if (auto r = db.execute("ALTER TABLE projects RENAME COLUMN git_url TO remote_url"); !r)
      return std::unexpected(r.error());
  columns = table_column_names(db);
  if (!columns) return std::unexpected(columns.error());
  if (!columns->contains("vcs_type"))
    if (auto r = db.execute("ALTER TABLE projects ADD COLUMN vcs_type TEXT"); !r) return std::unexpected(r.error());
  columns = table_column_names(db);
  if (!columns) return std::unexpected(columns.error());
  if (!columns->contains("server_project_id"))
    if (auto r = db.execute("ALTER TABLE projects ADD COLUMN server_project_id TEXT"); !r)
      return std::unexpected(r.error());
  if (!columns->contains("workspace_id"))
    if (auto r = db.execute("ALTER TABLE projects ADD COLUMN workspace_id TEXT"); !r)
      return std::unexpected(r.error());
  auto events = db.execute(
      "CREATE TABLE IF NOT EXISTS tw_events (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
      "ids TEXT NOT NULL, at TEXT NOT NULL)");
  if (!events) return std::unexpected(events.error());
  return {};
}

}  // namespace

// Order matters: the journal mode cannot be switched to WAL inside a transaction, so that happens
// before BEGIN, and the object is created only after the migration has committed. An early return
// closes the connection through the SqliteDatabase destructor.
SqliteResult<std::shared_ptr<ProjectDatabase>> ProjectDatabase::open(const std::filesystem::path& path) {
  auto db = SqliteDatabase::open(path);
  if (!db) return std::unexpected(db.error());
  // Another process of the program may hold the file for a moment.
  auto started = std::chrono::steady_clock::now();
  // The wait doubles from 1 ms through 2, 4, 8, 16 and 32, then stays at 50 because 64 is capped.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto wal = db->execute("PRAGMA journal_mode=WAL;");
    if (wal) break;
    // Only a busy or locked error is retried. The time is checked after a failed attempt, so at
    // least one attempt is made and the retries end soon after five seconds.
    if (!wal.error().busy() || std::chrono::steady_clock::now() - started >= std::chrono::seconds(5))
      return std::unexpected(wal.error());
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // Statements from another process wait instead of failing at once.
  if (auto t = db->execute("PRAGMA busy_timeout=5000;"); !t) return std::unexpected(t.error());
  // Two processes starting at once must not both migrate: the schema is
  // read and changed inside one write transaction (the second waits for the
  // first and then finds nothing left to do).
  if (auto begin = db->execute("BEGIN IMMEDIATE"); !begin) return std::unexpected(begin.error());
  auto migrated = migrate_projects_schema(*db);
  if (!migrated) {
    (void)db->execute("ROLLBACK");
    return std::unexpected(migrated.error());
  }
  if (auto commit = db->execute("COMMIT"); !commit) {
    (void)db->execute("ROLLBACK");
    return std::unexpected(commit.error());
  }
  return std::make_shared<ProjectDatabase>(std::move(*db));
}

SqliteResult<std::vector<ProjectRecord>> ProjectDatabase::list_project_rows() {
  std::lock_guard lock(mutex_);
  auto statement = db_.prepare(select_sql(" ORDER BY name ASC"));
  if (!statement) return std::unexpected(statement.error());
  std::vector<ProjectRecord> rows;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return rows;
    auto row = read_row(*statement);
    // One damaged row must not hide every other project.
    if (!row) {
      logging::log(logging::Level::Warn, "app", "skipping an unreadable project row",
                   {{"error", row.error().message}});
      continue;
    }
    rows.push_back(std::move(*row));
  }
}

// A missing id is a success holding an empty optional. A damaged row is an error here, unlike in
// list_project_rows, which skips it.
SqliteResult<std::optional<ProjectRecord>> ProjectDatabase::get_project_by_id(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto statement = db_.prepare(select_sql(" WHERE id = ?1"));
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::string_view(id));
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::optional<ProjectRecord>();
  auto row = read_row(*statement);
  if (!row) return std::unexpected(row.error());
  return std::optional(std::move(*row));
}

SqliteResult<ProjectRecord> ProjectDatabase::insert_project(const std::string& name, const std::string& path,
                                                            const std::optional<std::string>& remote_url,
                                                            bool is_vossel) {
  // No search for an equal path is made, so a second call with the same path adds a second row.
  std::lock_guard lock(mutex_);
  return insert_row(db_, name, path, remote_url, is_vossel);
}

SqliteResult<ProjectRecord> ProjectDatabase::upsert_project_by_path(const std::string& name, const std::string& path,
                                                                    const std::optional<std::string>& remote_url,
                                                                    bool is_vossel) {
  std::lock_guard lock(mutex_);
  // Declared after the lock, so it is destroyed first and a rollback still runs with the mutex
  // held. Scan and write share the transaction, so two processes adding the same path cannot both
  // find no match.
  Transaction tx(db_);
  if (auto b = tx.begin(); !b) return std::unexpected(b.error());
  std::string wanted = normalize_project_path(path);
  std::optional<ProjectRecord> match;
  {
    auto statement = db_.prepare(select_sql(""));
    if (!statement) return std::unexpected(statement.error());
    for (;;) {
      auto step = statement->step();
      if (!step) return std::unexpected(step.error());
      if (!*step) break;
      auto row = read_row(*statement);
      // A damaged row is no match; it must not stop adding another project.
      if (!row) {
        logging::log(logging::Level::Warn, "app", "skipping an unreadable project row",
                     {{"error", row.error().message}});
        continue;
      }
      // Projects linked to a server are left untouched: if the only row for "/work/app" has a
      // server_project_id, a new unlinked row is added beside it.
      if (row->server_project_id || row->path.empty()) continue;
      // The comparison is done here rather than in SQL because stored paths keep their original
      // spelling; a stored "C:\work\app\" must match "C:/work/app".
      if (normalize_project_path(row->path) == wanted) {
        match = std::move(*row);
        break;
      }
    }
  }
  ProjectRecord result;
  if (!match) {
    auto inserted = insert_row(db_, name, path, remote_url, is_vossel);
    if (!inserted) return std::unexpected(inserted.error());
    result = std::move(*inserted);
  } else {
    auto kind = is_vossel ? vcs::VcsKind::Vossel : vcs::VcsKind::Git;
    // id, path and created_at keep their stored values, so the path's earlier spelling survives.
    // The same three changes are then made to the record in memory, saving a second read.
    auto done = run_update(db_, "UPDATE projects SET name = ?1, remote_url = ?2, vcs_type = ?3 WHERE id = ?4",
                           {name, remote_url, std::string(vcs_type_text(kind)), match->id});
    if (!done) return std::unexpected(done.error());
    result = std::move(*match);
    result.name = name;
    result.remote_url = remote_url;
    result.vcs_type = kind;
  }
  if (auto c = tx.commit(); !c) return std::unexpected(c.error());
  return result;
}

SqliteResult<void> ProjectDatabase::set_project_server_link(const std::string& id, const std::string& server_project_id,
                                                            const std::string& workspace_id) {
  std::lock_guard lock(mutex_);
  auto done = run_update(db_, "UPDATE projects SET server_project_id = ?1, workspace_id = ?2 WHERE id = ?3",
                         {server_project_id, workspace_id, id});
  if (!done) return done;
  // run_update also succeeds when no row has this id, so the count tells the cases apart. It
  // describes the connection's latest write, which the held mutex keeps another thread from
  // replacing.
  if (db_.changes() == 0) return std::unexpected(SqliteError{0, "Query returned no rows"});
  return {};
}

SqliteResult<void> ProjectDatabase::set_project_vcs_type(const std::string& id, bool is_vossel) {
  std::lock_guard lock(mutex_);
  return run_update(db_, "UPDATE projects SET vcs_type = ?1 WHERE id = ?2",
                    {std::string(is_vossel ? "vossel" : "git"), id});
}

SqliteResult<void> ProjectDatabase::set_project_path(const std::string& id, const std::string& path) {
  std::lock_guard lock(mutex_);
  return run_update(db_, "UPDATE projects SET path = ?1 WHERE id = ?2", {path, id});
}

SqliteResult<void> ProjectDatabase::set_project_path_and_vcs_type(const std::string& id, const std::string& path,
                                                                  bool is_vossel) {
  std::lock_guard lock(mutex_);
  // Both columns change or neither does: an early return below leaves the transaction uncommitted
  // and its destructor rolls back the path.
  Transaction tx(db_);
  if (auto b = tx.begin(); !b) return b;
  if (auto r = run_update(db_, "UPDATE projects SET path = ?1 WHERE id = ?2", {path, id}); !r) return r;
  if (auto r = run_update(db_, "UPDATE projects SET vcs_type = ?1 WHERE id = ?2",
                          {std::string(is_vossel ? "vossel" : "git"), id});
      !r)
    return r;
  return tx.commit();
}

SqliteResult<void> ProjectDatabase::update_project_name(const std::string& id, const std::string& name) {
  std::lock_guard lock(mutex_);
  return run_update(db_, "UPDATE projects SET name = ?1 WHERE id = ?2", {name, id});
}

SqliteResult<void> ProjectDatabase::update_project_remote_url(const std::string& id,
                                                              const std::optional<std::string>& remote_url) {
  std::lock_guard lock(mutex_);
  return run_update(db_, "UPDATE projects SET remote_url = ?1 WHERE id = ?2", {remote_url, id});
}

SqliteResult<void> ProjectDatabase::delete_project_row(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Deleting an id that does not exist reports success.
  return run_update(db_, "DELETE FROM projects WHERE id = ?1", {id});
}

SqliteResult<std::vector<std::string>> ProjectDatabase::list_linked_server_project_ids(
    const std::string& workspace_id) {
  std::lock_guard lock(mutex_);
  // Two local projects linked to the same server project yield its id once. The ids are returned
  // as stored, without the UUID check read_row applies.
  auto statement = db_.prepare(
      "SELECT DISTINCT server_project_id FROM projects WHERE workspace_id = ?1 AND server_project_id IS NOT NULL");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, std::string_view(workspace_id));
  std::vector<std::string> ids;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return ids;
    if (auto id = statement->optional_text(0)) ids.push_back(*id);
  }
}

}  // namespace tw2::projects
