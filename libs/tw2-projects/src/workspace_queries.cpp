/*
 * Runs read queries on the workspace database, shapes the rows into settings and project lists,
 * and turns list entries into JSON. The list functions build their SQL from the Entity
 * descriptions, bind values as numbered parameters and decode rows through run_rows; related
 * tables are fetched by separate queries and joined in memory by id. A failed query or undecodable
 * row ends the call with an error, whereas a missing related row only drops the entry or leaves a
 * field unset. list_server_projects also reads the local project database to link entries to local
 * projects.
 */
#include "tw2/projects/workspace/workspace_queries.hpp"

#include <algorithm>
#include <unordered_set>

namespace tw2::projects {

using nlohmann::ordered_json;

namespace {
// A missing value is written as null, so the key still appears in the object.
ordered_json text_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
std::string json_time(const Timestamp& t) { return format_rfc3339(t, true); }

// The param number is the 1-based position in the params vector given to run_rows: roles with
// column 1 and param 1 gives "roles"."workspace_id" = $1.
std::string where_equals(const Entity& e, std::size_t column, int param) {
  return qualified_column(e, column) + " = $" + std::to_string(param);
}
// Needs at least one column, since an empty list would leave a bare ORDER BY. The order of the
// columns is their sort priority.
std::string order_by(const Entity& e, std::initializer_list<std::size_t> columns) {
  std::string out = " ORDER BY ";
  bool first = true;
  for (auto c : columns) {
    out += (first ? "" : ", ") + qualified_column(e, c) + " ASC";
    first = false;
  }
  return out;
}

template <typename Row>
WorkspaceResult<std::vector<Row>> run_rows(WorkspaceDb& db, const std::string& sql,
                                           const std::vector<std::string>& params,
                                           WorkspaceResult<Row> (*read)(const WorkspaceRow&)) {
  auto rows = db.query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Row> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto decoded = read(row);
    // One undecodable row fails the whole query: no partial lists.
    if (!decoded) return std::unexpected(decoded.error());
    out.push_back(std::move(*decoded));
  }
  return out;
}

// Column positions in declared order.
namespace col {
// These must follow the column arrays in workspace_entities.cpp. If a column is inserted there and
// the numbers stay, the code still compiles, but the queries filter or sort on the wrong column.
constexpr std::size_t kRoleWorkspace = 1, kRoleName = 2;
constexpr std::size_t kProjectId = 0, kProjectWorkspace = 1, kProjectName = 2;
constexpr std::size_t kMemberWorkspace = 1, kMemberUser = 2, kMemberJoined = 4;
constexpr std::size_t kEmailWorkspace = 1, kEmailAddress = 3, kEmailSeen = 4;
constexpr std::size_t kLocationId = 0, kLocationUser = 2;
constexpr std::size_t kUserId = 0;
}  // namespace col
}  // namespace

ordered_json settings_project_json(const SettingsProject& p) {
  // ordered_json keeps keys in the order of insertion, so the order of the assignments is the
  // order of the output.
  ordered_json out;
  out["id"] = p.id;
  out["name"] = p.name;
  out["thumbnail_url"] = text_or_null(p.thumbnail_url);
  out["project_status"] = p.project_status;
  if (p.owner) {
    ordered_json owner;
    owner["name"] = p.owner->name;
    owner["avatar_url"] = text_or_null(p.owner->avatar_url);
    out["owner"] = std::move(owner);
  } else {
    out["owner"] = nullptr;
  }
  out["created_at"] = json_time(p.created_at);
  out["updated_at"] = json_time(p.updated_at);
  return out;
}

ordered_json settings_member_json(const SettingsMember& m) {
  ordered_json out;
  out["user_id"] = m.user_id;
  out["name"] = m.name;
  out["email"] = m.email;
  out["avatar_url"] = text_or_null(m.avatar_url);
  out["role_id"] = m.role_id;
  out["role_name"] = m.role_name;
  // A member without recent addresses gets an empty array, not null.
  out["git_emails"] = m.git_emails;
  return out;
}

ordered_json settings_role_json(const SettingsRole& r) {
  ordered_json out;
  out["id"] = r.id;
  out["name"] = r.name;
  out["is_default"] = r.is_default;
  out["consumes_seat"] = r.consumes_seat;
  return out;
}

ordered_json server_project_entry_json(const ServerProjectEntry& e) {
  ordered_json out;
  out["server_project_id"] = e.server_project_id;
  out["workspace_id"] = e.workspace_id;
  out["name"] = e.name;
  out["url"] = e.url;
  out["kind"] = e.kind;
  out["local_project_id"] = text_or_null(e.local_project_id);
  out["project_status"] = e.project_status;
  out["thumbnail_url"] = text_or_null(e.thumbnail_url);
  return out;
}

WorkspaceResult<std::unordered_map<std::string, UserRow>> find_users_by_ids(WorkspaceDb& db,
                                                                            const std::vector<std::string>& ids) {
  std::unordered_map<std::string, UserRow> out;
  // Without ids the condition would read "IN ()", which is not valid standard SQL, so no query is
  // sent.
  if (ids.empty()) return out;
  const auto& e = users_entity();
  std::string sql = select_all_sql(e) + " WHERE " + qualified_column(e, col::kUserId) + " IN (";
  // Three ids give $1, $2, $3, bound in the order of ids. A repeated id takes another parameter
  // but adds no row. An id with no user is simply absent from the map, so callers look it up with
  // find and handle a miss.
  for (std::size_t i = 0; i < ids.size(); ++i) sql += (i ? ", $" : "$") + std::to_string(i + 1);
  sql += ")";
  auto rows = run_rows<UserRow>(db, sql, ids, &read_user_row);
  if (!rows) return std::unexpected(rows.error());
  for (auto& u : *rows) {
    // Copied first, because moving u takes its id along.
    std::string id = u.id;
    out.insert_or_assign(std::move(id), std::move(u));
  }
  return out;
}

// list_settings_members also takes its role names from here, so a filter added to this query would
// drop the members whose role it hides.
WorkspaceResult<std::vector<SettingsRole>> list_settings_roles(WorkspaceDb& db, const std::string& workspace_id) {
  const auto& e = roles_entity();
  const std::string sql =
      select_all_sql(e) + " WHERE " + where_equals(e, col::kRoleWorkspace, 1) + order_by(e, {col::kRoleName});
  auto rows = run_rows<RoleRow>(db, sql, {workspace_id}, &read_role_row);
  if (!rows) return std::unexpected(rows.error());
  std::vector<SettingsRole> out;
  for (auto& r : *rows) out.push_back({std::move(r.id), std::move(r.name), r.is_default, r.consumes_seat});
  return out;
}

WorkspaceResult<std::vector<SettingsProject>> list_settings_projects(WorkspaceDb& db,
                                                                     const std::string& workspace_id) {
  const auto& e = server_projects_entity();
  // The id breaks ties between projects of the same name, which keeps their order stable. Status
  // is reported but not filtered on, so archived and hidden projects are listed too.
  const std::string sql = select_all_sql(e) + " WHERE " + where_equals(e, col::kProjectWorkspace, 1) +
                          order_by(e, {col::kProjectName, col::kProjectId});
  auto rows = run_rows<ServerProjectRow>(db, sql, {workspace_id}, &read_server_project_row);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> creators;
  for (const auto& p : *rows)
    if (p.created_by) creators.push_back(*p.created_by);
  // One query fetches the creators of all projects instead of one query per project; a user who
  // created several is listed several times in creators, which find_users_by_ids tolerates.
  auto users = find_users_by_ids(db, creators);
  if (!users) return std::unexpected(users.error());
  std::vector<SettingsProject> out;
  for (auto& p : *rows) {
    SettingsProject s;
    s.id = std::move(p.id);
    s.name = std::move(p.name);
    s.thumbnail_url = std::move(p.thumbnail_url);
    s.project_status = std::string(project_status_text(p.project_status));
    // The owner stays unset both when no creator is recorded and when no user row matches; the
    // project is listed either way.
    if (p.created_by)
      if (auto it = users->find(*p.created_by); it != users->end())
        s.owner = ProjectOwner{it->second.name, it->second.avatar_url};
    s.created_at = p.created_at;
    s.updated_at = p.updated_at;
    out.push_back(std::move(s));
  }
  return out;
}

// Combines members, users, recent git addresses and roles. The time is passed in, so the address
// window is measured back from the caller's value and not from a clock read here.
WorkspaceResult<std::vector<SettingsMember>> list_settings_members(WorkspaceDb& db, const std::string& workspace_id,
                                                                   std::chrono::system_clock::time_point now) {
  const auto& m = workspace_members_entity();
  // Members come in order of joining, with user_id as the tie-break, and the output keeps that
  // order.
  const std::string members_sql = select_all_sql(m) + " WHERE " + where_equals(m, col::kMemberWorkspace, 1) +
                                  order_by(m, {col::kMemberJoined, col::kMemberUser});
  auto members = run_rows<WorkspaceMemberRow>(db, members_sql, {workspace_id}, &read_workspace_member_row);
  if (!members) return std::unexpected(members.error());
  std::vector<std::string> user_ids;
  for (const auto& row : *members) user_ids.push_back(row.user_id);
  auto users = find_users_by_ids(db, user_ids);
  if (!users) return std::unexpected(users.error());

  const auto since = now - kRecentGitEmailWindow;
  const auto since_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  Timestamp since_ts{since_ns / 1'000'000'000, static_cast<std::uint32_t>(since_ns % 1'000'000'000)};
  // Division rounds toward zero, so before 1970 the remainder is negative. Borrowing one second
  // brings nanos back into 0 to 999999999, as Timestamp::now does.
  if (since_ns % 1'000'000'000 < 0) {
    since_ts.seconds -= 1;
    since_ts.nanos = static_cast<std::uint32_t>(since_ns % 1'000'000'000 + 1'000'000'000);
  }
  // The server keeps microseconds and rounds a finer bound to the nearest
  // one, which could admit an address seen just before the window opens;
  // rounded up, ">=" on stored microseconds is exact.
  if (since_ts.nanos % 1000 != 0) {
    // Nanos 123456001 becomes 123457000. From 999999001 upward the sum reaches a full second,
    // which the next test carries into seconds.
    since_ts.nanos += 1000 - since_ts.nanos % 1000;
    if (since_ts.nanos == 1'000'000'000) {
      since_ts.seconds += 1;
      since_ts.nanos = 0;
    }
  }
  const auto& g = member_git_emails_entity();
  const std::string emails_sql = select_all_sql(g) + " WHERE " + where_equals(g, col::kEmailWorkspace, 1) + " AND " +
                                 qualified_column(g, col::kEmailSeen) + " >= $2" + order_by(g, {col::kEmailAddress});
  auto emails =
      run_rows<MemberGitEmailRow>(db, emails_sql, {workspace_id, format_rfc3339(since_ts, true)}, &read_member_git_email_row);
  if (!emails) return std::unexpected(emails.error());
  std::unordered_map<std::string, std::vector<std::string>> by_user;
  // The query sorts by address, so each user's list is in address order without sorting here.
  for (auto& row : *emails) by_user[row.user_id].push_back(std::move(row.email));

  auto roles = list_settings_roles(db, workspace_id);
  if (!roles) return std::unexpected(roles.error());
  std::unordered_map<std::string, std::string> role_names;
  for (auto& r : *roles) role_names.insert_or_assign(r.id, r.name);

  std::vector<SettingsMember> out;
  for (auto& row : *members) {
    auto user = users->find(row.user_id);
    // A member is left out when its user row is missing or, below, when its role is not among this
    // workspace's roles; neither case is an error.
    if (user == users->end()) continue;
    auto role = role_names.find(row.role_id);
    if (role == role_names.end()) continue;
    SettingsMember s;
    s.user_id = row.user_id;
    s.name = user->second.name;
    s.email = user->second.email;
    s.avatar_url = user->second.avatar_url;
    s.role_id = row.role_id;
    s.role_name = role->second;
    // Taken out: a second member row of the same user gets an empty list.
    if (auto addresses = by_user.find(row.user_id); addresses != by_user.end())
      s.git_emails = std::exchange(addresses->second, {});
    out.push_back(std::move(s));
  }
  return out;
}

std::unordered_map<std::string, std::string> map_projects_to_workspaces(const std::vector<ServerProjectRow>& rows) {
  std::unordered_map<std::string, std::string> out;
  // If an id occurs twice, the later row wins.
  for (const auto& r : rows) out.insert_or_assign(r.id, r.workspace_id);
  return out;
}

WorkspaceResult<std::vector<ServerProjectEntry>> list_server_projects(WorkspaceDb& db, ProjectDatabase& local) {
  // The projects query has no WHERE, so projects of all workspaces and statuses are candidates.
  // What narrows the result is the location: a project needs at least one that has no user_id and
  // is not a local path.
  const auto& p = server_projects_entity();
  auto projects =
      run_rows<ServerProjectRow>(db, select_all_sql(p) + order_by(p, {col::kProjectId}), {}, &read_server_project_row);
  if (!projects) return std::unexpected(projects.error());
  const auto& l = project_locations_entity();
  const std::string locations_sql =
      select_all_sql(l) + " WHERE " + qualified_column(l, col::kLocationUser) + " IS NULL" + order_by(l, {col::kLocationId});
  auto locations = run_rows<ProjectLocationRow>(db, locations_sql, {}, &read_project_location_row);
  if (!locations) return std::unexpected(locations.error());
  auto rows = local.list_project_rows();
  // The local database's error is rewrapped as a WorkspaceDbError, which carries over only its
  // message.
  if (!rows) return std::unexpected(WorkspaceDbError{rows.error().message});

  std::unordered_map<std::string, std::string> linked;
  // try_emplace keeps the first local project linked to a server project; later ones do not
  // replace it.
  for (const auto& r : *rows)
    if (r.server_project_id) linked.try_emplace(*r.server_project_id, r.id);
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> remotes;
  for (auto& loc : *locations) {
    if (loc.kind == LocationKind::LocalPath) continue;
    // Locations arrive sorted by id, so the first entry of each list is the remote with the lowest
    // id, and that one supplies url and kind below. With git_ssh at the lowest id and git_https
    // after it, the entry shows the ssh location.
    auto& list = remotes[loc.project_id];
    // The value is moved only after the comparison; a repeated value is dropped and keeps the kind
    // of its first row.
    if (std::none_of(list.begin(), list.end(), [&](const auto& pair) { return pair.first == loc.value; }))
      list.emplace_back(std::move(loc.value), std::string(location_kind_text(loc.kind)));
  }
  std::vector<ServerProjectEntry> out;
  for (auto& project : *projects) {
    auto it = remotes.find(project.id);
    // Projects without a usable remote have no list in the map and are left out.
    if (it == remotes.end() || it->second.empty()) continue;
    ServerProjectEntry e;
    // The id is copied, not moved, because the lookup in linked still needs it.
    e.server_project_id = project.id;
    e.workspace_id = std::move(project.workspace_id);
    e.name = std::move(project.name);
    e.url = it->second.front().first;
    e.kind = it->second.front().second;
    // Stays unset when no local project is linked, which server_project_entry_json writes as null.
    if (auto l2 = linked.find(project.id); l2 != linked.end()) e.local_project_id = l2->second;
    e.project_status = std::string(project_status_text(project.project_status));
    e.thumbnail_url = std::move(project.thumbnail_url);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tw2::projects
