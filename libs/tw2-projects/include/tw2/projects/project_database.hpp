#pragma once
// The local list of projects: `projects.db` in the data folder's "db" folder.
//
// One connection serves the whole program behind `ProjectDatabase`'s mutex;
// every operation holds it from its first statement to its last, so the scan
// and write of `upsert_project_by_path` cannot interleave with another
// operation of this process (and "BEGIN IMMEDIATE" keeps other processes out).
// Operations block the calling thread. Errors are the SQLite error values;
// their `message` is the text the commands reply.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/projects/sqlite.hpp"
#include "tw2/vcs/vcs_kind.hpp"

namespace tw2::projects {

// A UTC instant with nanoseconds.
struct Timestamp {
  std::int64_t seconds = 0;     // since the Unix epoch
  std::uint32_t nanos = 0;      // 0 to 999999999
  auto operator<=>(const Timestamp&) const = default;
  static Timestamp now();
};

// RFC 3339 text: "2025-03-01T10:20:30.123456+00:00" (database form) or with
// "Z" (JSON form); the fraction is 3, 6 or 9 digits, the shortest exact one,
// and left out at a whole second.
std::string format_rfc3339(const Timestamp& t, bool zulu);
// Any offset accepted and converted to UTC; nothing for malformed text.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

struct ProjectRecord {
  std::string id;  // canonical UUID text
  std::string name;
  std::string path;  // as given; empty when the folder is no longer known
  std::optional<std::string> remote_url;
  Timestamp created_at;
  std::optional<vcs::VcsKind> vcs_type;
  std::optional<std::string> server_project_id;  // canonical UUID text
  std::optional<std::string> workspace_id;       // canonical UUID text
};

// "git" or "vossel".
std::string_view vcs_type_text(vcs::VcsKind kind);

// The front end's form: the eight keys in order, absent values as null.
nlohmann::ordered_json project_record_json(const ProjectRecord& record);

class ProjectDatabase {
 public:
  // Opens (creating) the file, switches it to WAL (waiting up to 5 s while
  // another process holds it busy), creates and migrates the tables.
  static SqliteResult<std::shared_ptr<ProjectDatabase>> open(const std::filesystem::path& path);

  // All rows by name (byte order). A row whose id or creation time cannot
  // be read is left out and logged instead of failing the whole list.
  SqliteResult<std::vector<ProjectRecord>> list_project_rows();
  // None when no row has the id; a damaged row fails.
  SqliteResult<std::optional<ProjectRecord>> get_project_by_id(const std::string& id);
  SqliteResult<ProjectRecord> insert_project(const std::string& name, const std::string& path,
                                             const std::optional<std::string>& remote_url, bool is_vossel);
  // Reuses the row of a local project (no server link) whose normalised path
  // equals the normalised `path`, updating name, remote and kind; else inserts.
  SqliteResult<ProjectRecord> upsert_project_by_path(const std::string& name, const std::string& path,
                                                     const std::optional<std::string>& remote_url, bool is_vossel);
  // Fails with "Query returned no rows" when no row has the id.
  SqliteResult<void> set_project_server_link(const std::string& id, const std::string& server_project_id,
                                             const std::string& workspace_id);
  SqliteResult<void> set_project_vcs_type(const std::string& id, bool is_vossel);
  SqliteResult<void> set_project_path(const std::string& id, const std::string& path);
  // Path and kind in one transaction: both change or neither.
  SqliteResult<void> set_project_path_and_vcs_type(const std::string& id, const std::string& path, bool is_vossel);
  SqliteResult<void> update_project_name(const std::string& id, const std::string& name);
  SqliteResult<void> update_project_remote_url(const std::string& id, const std::optional<std::string>& remote_url);
  SqliteResult<void> delete_project_row(const std::string& id);
  SqliteResult<std::vector<std::string>> list_linked_server_project_ids(const std::string& workspace_id);

  explicit ProjectDatabase(SqliteDatabase db) : db_(std::move(db)) {}

 private:
  std::mutex mutex_;  // guards db_; no other lock is taken while it is held
  SqliteDatabase db_;
};

// Backslashes become "/", trailing "/" go; a text of only slashes stays whole.
std::string normalize_project_path(std::string_view path);

}  // namespace tw2::projects
