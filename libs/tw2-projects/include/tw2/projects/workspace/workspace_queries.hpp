#pragma once
// The read-only queries of the workspace settings views and of the list of
// server projects: one to four SELECT statements each (bound parameters
// only), rows of different tables matched in memory by their ids. Blocking:
// each statement waits for the database. Nothing is cached between calls.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/projects/project_database.hpp"
#include "tw2/projects/workspace/workspace_entities.hpp"

namespace tw2::projects {

// Connections to the workspace database. Thread-safe: every statement gets a
// connection of the pool for its run.
class WorkspaceDb {
 public:
  virtual ~WorkspaceDb() = default;
  // Runs one statement, `params` bound as $1, $2, ... in their text form.
  virtual WorkspaceResult<std::vector<WorkspaceRow>> query(const std::string& sql,
                                                           const std::vector<std::string>& params) = 0;
};

// A pool of `size` PostgreSQL connections (libpq connection string), opened
// now; every session works read-only with UTC ISO timestamps and UTF-8
// text, whatever the server's or role's defaults.
WorkspaceResult<std::shared_ptr<WorkspaceDb>> open_postgres_workspace_db(const std::string& connection,
                                                                         std::size_t size = 4);

inline constexpr std::chrono::seconds kRecentGitEmailWindow{2'592'000};  // 30 days

struct ProjectOwner {
  std::string name;
  std::optional<std::string> avatar_url;
  bool operator==(const ProjectOwner&) const = default;
};
struct SettingsProject {
  std::string id, name;
  std::optional<std::string> thumbnail_url;
  std::string project_status;
  std::optional<ProjectOwner> owner;
  Timestamp created_at, updated_at;
  bool operator==(const SettingsProject&) const = default;
};
struct SettingsMember {
  std::string user_id, name, email;
  std::optional<std::string> avatar_url;
  std::string role_id, role_name;
  std::vector<std::string> git_emails;
  bool operator==(const SettingsMember&) const = default;
};
struct SettingsRole {
  std::string id, name;
  bool is_default = false, consumes_seat = false;
  bool operator==(const SettingsRole&) const = default;
};
struct ServerProjectEntry {
  std::string server_project_id, workspace_id, name, url, kind;
  std::optional<std::string> local_project_id;
  std::string project_status;
  std::optional<std::string> thumbnail_url;
  bool operator==(const ServerProjectEntry&) const = default;
};

// The front end's forms, keys in the documented order, absent values null.
nlohmann::ordered_json settings_project_json(const SettingsProject& project);
nlohmann::ordered_json settings_member_json(const SettingsMember& member);
nlohmann::ordered_json settings_role_json(const SettingsRole& role);
nlohmann::ordered_json server_project_entry_json(const ServerProjectEntry& entry);
template <typename T, typename F>
nlohmann::ordered_json json_array_of(const std::vector<T>& records, F to_json) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

// An empty list runs no statement; a later row with the same id wins.
WorkspaceResult<std::unordered_map<std::string, UserRow>> find_users_by_ids(WorkspaceDb& db,
                                                                            const std::vector<std::string>& ids);
// By name.
WorkspaceResult<std::vector<SettingsRole>> list_settings_roles(WorkspaceDb& db, const std::string& workspace_id);
// By name, then id; the owner is the creator's user row when there is one.
WorkspaceResult<std::vector<SettingsProject>> list_settings_projects(WorkspaceDb& db,
                                                                     const std::string& workspace_id);
// By joining time, then user id; members whose user or role has no row are
// left out; git addresses seen since `now` minus 30 days go to the first
// member row of their user.
WorkspaceResult<std::vector<SettingsMember>> list_settings_members(
    WorkspaceDb& db, const std::string& workspace_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Every server project with a shared remote location (its first one by
// location id), linked to the first local project naming it. A failure to
// read the local projects is that database's error text.
WorkspaceResult<std::vector<ServerProjectEntry>> list_server_projects(WorkspaceDb& db, ProjectDatabase& local);

// Server project id -> workspace id; a later row replaces an earlier one.
std::unordered_map<std::string, std::string> map_projects_to_workspaces(const std::vector<ServerProjectRow>& rows);

}  // namespace tw2::projects
