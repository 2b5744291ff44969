#pragma once
// The six tables of a team's workspace database (PostgreSQL) as the program
// reads them: names, columns in declared order with their types, the text
// enumerations, the row records, and the readers that decode one result row.
// The program never writes to this database. Pure; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/projects/project_database.hpp"

namespace tw2::projects {

// A failure of the workspace database layer; `message` is the display text
// the commands return ("Type Error: unexpected value for ...").
struct WorkspaceDbError {
  std::string message;
};
template <typename T>
using WorkspaceResult = std::expected<T, WorkspaceDbError>;

enum class UserStatus : std::uint8_t { Invited = 0, Active = 1, Disabled = 2 };
enum class ProjectStatus : std::uint8_t { Active = 0, Archived = 1, Hidden = 2 };
enum class ProjectVisibility : std::uint8_t { Public = 0, Private = 1 };
enum class LocationKind : std::uint8_t { GitHttps = 0, GitSsh = 1, Vossel = 2, LocalPath = 3 };

std::string_view user_status_text(UserStatus status);
std::string_view project_status_text(ProjectStatus status);
std::string_view project_visibility_text(ProjectVisibility visibility);
std::string_view location_kind_text(LocationKind kind);

// Byte-exact matches of the stored texts; any other text is a type error
// "unexpected value for <Enum> enum: <text>" (rendered "Type Error: ...").
WorkspaceResult<UserStatus> parse_user_status(std::string_view text);
WorkspaceResult<ProjectStatus> parse_project_status(std::string_view text);
WorkspaceResult<ProjectVisibility> parse_project_visibility(std::string_view text);
WorkspaceResult<LocationKind> parse_location_kind(std::string_view text);

enum class ColumnType : std::uint8_t { Uuid, String, TextEnum, Timestamp, Boolean };

struct ColumnDef {
  std::string_view name;
  ColumnType type;
  bool optional = false;
  bool unique = false;
};

struct Entity {
  std::string_view table;
  std::span<const ColumnDef> columns;  // declared order, also the SELECT order
  // The column's name at `position`.
  std::string_view column_name(std::size_t position) const { return columns[position].name; }
};

const Entity& users_entity();
const Entity& roles_entity();
const Entity& workspace_members_entity();
const Entity& member_git_emails_entity();
const Entity& server_projects_entity();  // the table "projects"
const Entity& project_locations_entity();

// "name" with inner double quotes doubled.
std::string quote_identifier(std::string_view name);
// "table"."column".
std::string qualified_column(const Entity& entity, std::size_t position);
// SELECT of every column, qualified, in declared order, FROM the table.
std::string select_all_sql(const Entity& entity);

// One result row in the text form of the PostgreSQL protocol, by column
// name; NULL is none.
struct WorkspaceRow {
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> values;
  // Absent when the row has no such column.
  const std::optional<std::string>* find(std::string_view name) const;
};

struct UserRow {
  std::string id, name, email;
  UserStatus status = UserStatus::Invited;
  std::optional<std::string> external_id, avatar_url;
  std::optional<Timestamp> invited_at, activated_at;
  Timestamp created_at, updated_at;
  bool operator==(const UserRow&) const = default;
};
struct RoleRow {
  std::string id, workspace_id, name;
  bool is_default = false, consumes_seat = false;
  Timestamp created_at, updated_at;
  bool operator==(const RoleRow&) const = default;
};
struct WorkspaceMemberRow {
  std::string id, workspace_id, user_id, role_id;
  Timestamp joined_at;
  bool operator==(const WorkspaceMemberRow&) const = default;
};
struct MemberGitEmailRow {
  std::string id, workspace_id, user_id, email;
  Timestamp last_seen_at;
  bool operator==(const MemberGitEmailRow&) const = default;
};
struct ServerProjectRow {
  std::string id, workspace_id, name;
  std::optional<std::string> thumbnail_url;
  ProjectVisibility visibility = ProjectVisibility::Public;
  ProjectStatus project_status = ProjectStatus::Active;
  std::optional<std::string> created_by;
  Timestamp created_at, updated_at;
  bool is_private() const { return visibility == ProjectVisibility::Private; }
  bool operator==(const ServerProjectRow&) const = default;
};
struct ProjectLocationRow {
  std::string id, project_id;
  std::optional<std::string> user_id;
  std::string value;
  LocationKind kind = LocationKind::GitHttps;
  Timestamp created_at;
  bool operator==(const ProjectLocationRow&) const = default;
};

// A NULL in a required column, a missing column or an undecodable value
// fails with a decoding error; an unknown enumeration text with its type error.
WorkspaceResult<UserRow> read_user_row(const WorkspaceRow& row);
WorkspaceResult<RoleRow> read_role_row(const WorkspaceRow& row);
WorkspaceResult<WorkspaceMemberRow> read_workspace_member_row(const WorkspaceRow& row);
WorkspaceResult<MemberGitEmailRow> read_member_git_email_row(const WorkspaceRow& row);
WorkspaceResult<ServerProjectRow> read_server_project_row(const WorkspaceRow& row);
WorkspaceResult<ProjectLocationRow> read_project_location_row(const WorkspaceRow& row);

}  // namespace tw2::projects
