/*
 * Describes six server tables and decodes their rows, which arrive as text, into typed structs.
 * The column arrays feed the Entity objects, from which select_all_sql and qualified_column build
 * quoted SQL; values in a row are looked up by column name. Each read_ function makes one
 * ColumnReader, assigns the fields through it and ends with finish, which hands over the struct or
 * the first error. Enum columns pass through the text tables, which serve both directions.
 */
#include "tw2/projects/workspace/workspace_entities.hpp"

#include <array>

#include "tw2/vcs/uuid_text.hpp"

namespace tw2::projects {

namespace {
// In these four tables an entry's position is the enum's numeric value: the _text functions index
// by it and parse_enum casts it back. Reordering or inserting an entry without the same change to
// the enum silently changes what stored text means.
constexpr std::array<std::string_view, 3> kUserStatusTexts{"invited", "active", "disabled"};
constexpr std::array<std::string_view, 3> kProjectStatusTexts{"active", "archived", "hidden"};
constexpr std::array<std::string_view, 2> kVisibilityTexts{"public", "private"};
constexpr std::array<std::string_view, 4> kLocationKindTexts{"git_https", "git_ssh", "vossel", "local_path"};

template <typename E, std::size_t N>
WorkspaceResult<E> parse_enum(const std::array<std::string_view, N>& texts, std::string_view name,
                              std::string_view text) {
  // Matching is exact, including case, so "Active" is refused. For UserStatus, "disabled" is found
  // at index 2 and comes back as the enumerator with value 2.
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::unexpected(WorkspaceDbError{"Type Error: unexpected value for " + std::string(name) +
                                          " enum: " + std::string(text)});
}

using CT = ColumnType;
// Order matters: select_all_sql lists the columns in this order, and the queries address some of
// them by position. In all six arrays the columns whose first flag is true are the ones the row
// readers fetch with an opt_ method, so null is accepted there; change the two together.
constexpr std::array<ColumnDef, 10> kUserColumns{{{"id", CT::Uuid},
                                                  {"name", CT::String},
                                                  {"email", CT::String, false, true},
                                                  {"status", CT::TextEnum},
                                                  {"external_id", CT::String, true, true},
                                                  {"avatar_url", CT::String, true},
                                                  {"invited_at", CT::Timestamp, true},
                                                  {"activated_at", CT::Timestamp, true},
                                                  {"created_at", CT::Timestamp},
                                                  {"updated_at", CT::Timestamp}}};
constexpr std::array<ColumnDef, 7> kRoleColumns{{{"id", CT::Uuid},
                                                 {"workspace_id", CT::Uuid},
                                                 {"name", CT::String},
                                                 {"is_default", CT::Boolean},
                                                 {"consumes_seat", CT::Boolean},
                                                 {"created_at", CT::Timestamp},
                                                 {"updated_at", CT::Timestamp}}};
constexpr std::array<ColumnDef, 5> kMemberColumns{{{"id", CT::Uuid},
                                                   {"workspace_id", CT::Uuid},
                                                   {"user_id", CT::Uuid},
                                                   {"role_id", CT::Uuid},
                                                   {"joined_at", CT::Timestamp}}};
constexpr std::array<ColumnDef, 5> kEmailColumns{{{"id", CT::Uuid},
                                                  {"workspace_id", CT::Uuid},
                                                  {"user_id", CT::Uuid},
                                                  {"email", CT::String},
                                                  {"last_seen_at", CT::Timestamp}}};
constexpr std::array<ColumnDef, 9> kProjectColumns{{{"id", CT::Uuid},
                                                    {"workspace_id", CT::Uuid},
                                                    {"name", CT::String},
                                                    {"thumbnail_url", CT::String, true},
                                                    {"visibility", CT::TextEnum},
                                                    {"project_status", CT::TextEnum},
                                                    {"created_by", CT::Uuid, true},
                                                    {"created_at", CT::Timestamp},
                                                    {"updated_at", CT::Timestamp}}};
// A null user_id is valid here, and list_server_projects selects exactly such rows.
constexpr std::array<ColumnDef, 6> kLocationColumns{{{"id", CT::Uuid},
                                                     {"project_id", CT::Uuid},
                                                     {"user_id", CT::Uuid, true},
                                                     {"value", CT::String},
                                                     {"kind", CT::TextEnum},
                                                     {"created_at", CT::Timestamp}}};

WorkspaceDbError decode_error(std::string_view column, std::string_view reason) {
  return WorkspaceDbError{"error deserializing column \"" + std::string(column) + "\": " + std::string(reason)};
}

// Reads one row's columns by name; the first failure sticks.
class ColumnReader {
 public:
  // Keeps a reference, so the row must outlive the reader. Callers need not test anything between
  // reads: after a failure the remaining calls return empty or default values, and finish discards
  // the half-filled struct.
  explicit ColumnReader(const WorkspaceRow& row) : row_(row) {}

  // An empty result has two meanings: a null column, with error_ unset, or a failure, with error_
  // set. The methods below test error_ to tell them apart. A column absent from the row is an
  // error even where null would be allowed.
  std::optional<std::string> opt_text(std::string_view name) {
    if (error_) return std::nullopt;
    const auto* value = row_.find(name);
    if (!value) {
      error_ = WorkspaceDbError{"invalid column \"" + std::string(name) + "\""};
      return std::nullopt;
    }
    return *value;
  }
  std::string text(std::string_view name) {
    auto v = opt_text(name);
    // Null becomes an error here, but only when none is recorded yet, so that an earlier failure
    // keeps its message.
    if (!v && !error_) error_ = decode_error(name, "unexpected null value");
    return v.value_or(std::string());
  }
  std::optional<std::string> opt_uuid(std::string_view name) {
    auto v = opt_text(name);
    if (!v) return std::nullopt;
    // The result is the parser's form of the id, not the raw column text. Ids later serve as map
    // keys, so uuid columns should all be read this way to compare alike.
    auto parsed = vcs::parse_uuid_text(*v);
    if (!parsed) {
      error_ = decode_error(name, parsed.error());
      return std::nullopt;
    }
    return *parsed;
  }
  std::string uuid(std::string_view name) {
    auto v = opt_uuid(name);
    if (!v && !error_) error_ = decode_error(name, "unexpected null value");
    return v.value_or(std::string());
  }
  bool boolean(std::string_view name) {
    auto v = text(name);
    // Without this return, the empty placeholder of a failed read would reach the comparison below
    // and replace the first error with "not a boolean".
    if (error_) return false;
    if (v == "t" || v == "true") return true;
    // Both the short and the long spelling are accepted, in lower case only; other text, such as
    // "1", is an error.
    if (v != "f" && v != "false") error_ = decode_error(name, "not a boolean: " + v);
    return false;
  }
  // Null gives an empty result without an error, while unreadable text is recorded as one; time
  // relies on that difference.
  std::optional<Timestamp> opt_time(std::string_view name) {
    auto v = opt_text(name);
    if (!v) return std::nullopt;
    auto parsed = parse_server_time(*v);
    if (!parsed) error_ = decode_error(name, "not a timestamp with time zone: " + *v);
    return parsed;
  }
  Timestamp time(std::string_view name) {
    auto v = opt_time(name);
    if (!v && !error_) error_ = decode_error(name, "unexpected null value");
    return v.value_or(Timestamp{});
  }
  // The enum type follows from the parse function passed in. That function's error is stored as it
  // is, so the message names the enum, not the column.
  template <typename E>
  E enumeration(std::string_view name, WorkspaceResult<E> (*parse)(std::string_view)) {
    auto v = text(name);
    if (error_) return E{};
    auto parsed = parse(v);
    if (!parsed) {
      error_ = parsed.error();
      return E{};
    }
    return *parsed;
  }
  template <typename T>
  WorkspaceResult<T> finish(T value) {
    // This is where a recorded error surfaces; a row reader that skipped it would return defaults
    // as if they were data.
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  // The server's text form ("2025-03-01 10:20:30.123456+00"), or RFC 3339.
  static std::optional<Timestamp> parse_server_time(std::string text) {
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    // Position 10 separates date from time, so a sign counts as an offset only beyond it and the
    // date's hyphens are ignored. In "2025-03-01 10:20:30.123456+00" the sign is at 26 of 29
    // characters, which leaves the three of "+00", and ":00" is added because parse_rfc3339
    // demands offset minutes. "+05:30" leaves six characters and stays as it is.
    const auto sign = text.find_last_of("+-");
    if (sign != std::string::npos && sign > 10 && text.size() - sign == 3) text += ":00";
    return parse_rfc3339(text);
  }
  const WorkspaceRow& row_;
  std::optional<WorkspaceDbError> error_;
};
}  // namespace

// The value indexes the table directly, here and in the three functions below, so it must be a
// declared enumerator.
std::string_view user_status_text(UserStatus s) { return kUserStatusTexts[static_cast<std::size_t>(s)]; }
std::string_view project_status_text(ProjectStatus s) { return kProjectStatusTexts[static_cast<std::size_t>(s)]; }
std::string_view project_visibility_text(ProjectVisibility v) { return kVisibilityTexts[static_cast<std::size_t>(v)]; }
std::string_view location_kind_text(LocationKind k) { return kLocationKindTexts[static_cast<std::size_t>(k)]; }

WorkspaceResult<UserStatus> parse_user_status(std::string_view t) {
  return parse_enum<UserStatus>(kUserStatusTexts, "UserStatus", t);
}
WorkspaceResult<ProjectStatus> parse_project_status(std::string_view t) {
  return parse_enum<ProjectStatus>(kProjectStatusTexts, "ProjectStatus", t);
}
WorkspaceResult<ProjectVisibility> parse_project_visibility(std::string_view t) {
  return parse_enum<ProjectVisibility>(kVisibilityTexts, "ProjectVisibility", t);
}
WorkspaceResult<LocationKind> parse_location_kind(std::string_view t) {
  return parse_enum<LocationKind>(kLocationKindTexts, "LocationKind", t);
}

// This and the accessors below build their Entity on first use and return the same object on later
// calls, so callers may hold the reference.
const Entity& users_entity() {
  static const Entity e{"users", kUserColumns};
  return e;
}
const Entity& roles_entity() {
  static const Entity e{"roles", kRoleColumns};
  return e;
}
const Entity& workspace_members_entity() {
  static const Entity e{"workspace_members", kMemberColumns};
  return e;
}
const Entity& member_git_emails_entity() {
  static const Entity e{"member_git_emails", kEmailColumns};
  return e;
}
// The table name is "projects", without the prefix in the function's name.
const Entity& server_projects_entity() {
  static const Entity e{"projects", kProjectColumns};
  return e;
}
const Entity& project_locations_entity() {
  static const Entity e{"project_locations", kLocationColumns};
  return e;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A quote inside the name is doubled, as SQL requires, so that it cannot end the identifier:
    // a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Position is an index into the entity's column array: users with 0 gives "users"."id".
std::string qualified_column(const Entity& entity, std::size_t position) {
  return quote_identifier(entity.table) + "." + quote_identifier(entity.column_name(position));
}

// The text ends right after the table name, so callers append WHERE and ORDER BY pieces that start
// with a space.
std::string select_all_sql(const Entity& entity) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < entity.columns.size(); ++i) sql += (i ? ", " : "") + qualified_column(entity, i);
  return sql + " FROM " + quote_identifier(entity.table);
}

// Returns nullptr for a name the row lacks, and a pointer to an empty optional for a null value.
// If a name occurs twice the first wins, and a name without a matching value counts as absent. The
// pointer refers into values, so it lasts only while the row is left unchanged.
const std::optional<std::string>* WorkspaceRow::find(std::string_view name) const {
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (names[i] == name) return &values[i];
  return nullptr;
}

WorkspaceResult<UserRow> read_user_row(const WorkspaceRow& row) {
  ColumnReader r(row);
  UserRow u;
  // Fields are read in column order, so a row with several bad columns reports the first of them.
  // The opt_ reads let null through; a null in another field fails the row.
  u.id = r.uuid("id");
  u.name = r.text("name");
  u.email = r.text("email");
  u.status = r.enumeration("status", &parse_user_status);
  u.external_id = r.opt_text("external_id");
  u.avatar_url = r.opt_text("avatar_url");
  u.invited_at = r.opt_time("invited_at");
  u.activated_at = r.opt_time("activated_at");
  u.created_at = r.time("created_at");
  u.updated_at = r.time("updated_at");
  return r.finish(std::move(u));
}

WorkspaceResult<RoleRow> read_role_row(const WorkspaceRow& row) {
  ColumnReader r(row);
  RoleRow o;
  o.id = r.uuid("id");
  o.workspace_id = r.uuid("workspace_id");
  o.name = r.text("name");
  o.is_default = r.boolean("is_default");
  o.consumes_seat = r.boolean("consumes_seat");
  o.created_at = r.time("created_at");
  o.updated_at = r.time("updated_at");
  return r.finish(std::move(o));
}

// None of these columns may be null, so a single null makes the member undecodable, and with it
// the whole list that run_rows builds.
WorkspaceResult<WorkspaceMemberRow> read_workspace_member_row(const WorkspaceRow& row) {
  ColumnReader r(row);
  WorkspaceMemberRow m;
  m.id = r.uuid("id");
  m.workspace_id = r.uuid("workspace_id");
  m.user_id = r.uuid("user_id");
  m.role_id = r.uuid("role_id");
  m.joined_at = r.time("joined_at");
  return r.finish(std::move(m));
}

WorkspaceResult<MemberGitEmailRow> read_member_git_email_row(const WorkspaceRow& row) {
  ColumnReader r(row);
  MemberGitEmailRow m;
  m.id = r.uuid("id");
  m.workspace_id = r.uuid("workspace_id");
  m.user_id = r.uuid("user_id");
  m.email = r.text("email");
  m.last_seen_at = r.time("last_seen_at");
  return r.finish(std::move(m));
}

WorkspaceResult<ServerProjectRow> read_server_project_row(const WorkspaceRow& row) {
  ColumnReader r(row);
  ServerProjectRow p;
  p.id = r.uuid("id");
  p.workspace_id = r.uuid("workspace_id");
  p.name = r.text("name");
  p.thumbnail_url = r.opt_text("thumbnail_url");
  p.visibility = r.enumeration("visibility", &parse_project_visibility);
  p.project_status = r.enumeration("project_status", &parse_project_status);
  // Null means no creator is recorded; list_settings_projects then leaves the owner unset.
  p.created_by = r.opt_uuid("created_by");
  p.created_at = r.time("created_at");
  p.updated_at = r.time("updated_at");
  return r.finish(std::move(p));
}

WorkspaceResult<ProjectLocationRow> read_project_location_row(const WorkspaceRow& row) {
  ColumnReader r(row);
  ProjectLocationRow l;
  l.id = r.uuid("id");
  l.project_id = r.uuid("project_id");
  l.user_id = r.opt_uuid("user_id");
  l.value = r.text("value");
  // An unknown kind fails the row instead of falling back to a default, so a new kind on the
  // server first needs an entry in kLocationKindTexts and in the enum.
  l.kind = r.enumeration("kind", &parse_location_kind);
  l.created_at = r.time("created_at");
  return r.finish(std::move(l));
}

}  // namespace tw2::projects
