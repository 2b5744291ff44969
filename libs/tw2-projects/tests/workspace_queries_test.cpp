/*
 * Runs the workspace queries against a real Postgres server and checks the records, their JSON
 * text and which tables were read. Each fixture test gets its own schema, fills it with plain SQL
 * and then queries through a wrapper that notes the table of each statement. Because the setup SQL
 * bypasses that wrapper, the recorded list holds only what the code under test asked for. The last
 * test needs no server: it feeds hand-made rows to the readers.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "postgres_server.hpp"
#include "tw2/projects/workspace/workspace_queries.hpp"
#include "tw2/testing/temp_dir.hpp"

namespace tw2::projects {
namespace {

using Strings = std::vector<std::string>;

// There are no foreign keys and no checks on the text columns, so tests can store a creator
// without a user row or a status that no enumeration knows. The inserts name no columns, so
// reordering or adding a column here means changing the matching INSERT statements.
constexpr const char* kSchema = R"sql(
CREATE TABLE users (id uuid PRIMARY KEY, name text NOT NULL, email text NOT NULL UNIQUE, status text NOT NULL,
  external_id text UNIQUE, avatar_url text, invited_at timestamptz, activated_at timestamptz,
  created_at timestamptz NOT NULL, updated_at timestamptz NOT NULL);
CREATE TABLE roles (id uuid PRIMARY KEY, workspace_id uuid NOT NULL, name text NOT NULL, is_default boolean NOT NULL,
  consumes_seat boolean NOT NULL, created_at timestamptz NOT NULL, updated_at timestamptz NOT NULL);
CREATE TABLE workspace_members (id uuid PRIMARY KEY, workspace_id uuid NOT NULL, user_id uuid NOT NULL,
  role_id uuid NOT NULL, joined_at timestamptz NOT NULL);
CREATE TABLE member_git_emails (id uuid PRIMARY KEY, workspace_id uuid NOT NULL, user_id uuid NOT NULL,
  email text NOT NULL, last_seen_at timestamptz NOT NULL);
CREATE TABLE projects (id uuid PRIMARY KEY, workspace_id uuid NOT NULL, name text NOT NULL, thumbnail_url text,
  visibility text NOT NULL, project_status text NOT NULL, created_by uuid, created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL);
CREATE TABLE project_locations (id uuid PRIMARY KEY, project_id uuid NOT NULL, user_id uuid, value text NOT NULL,
  kind text NOT NULL, created_at timestamptz NOT NULL);
)sql";

constexpr const char* kWs = "a0000000-0000-0000-0000-000000000001";
// Carries its own SQL quotes, so it is pasted into statements without q().
constexpr const char* kT = "'2025-03-01 10:20:30.123+00'";

// Builds readable ids from a group character and a number: uuid('3', 2) gives
// 30000000-0000-0000-0000-000000000002. The fixtures use 1 for users, 2 for roles, 3 for projects,
// 4 for memberships, 5 for addresses and 6 for locations. The result has 36 characters, which fits
// the buffer with its terminator.
std::string uuid(char group, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c0000000-0000-0000-0000-%012d", group, n);
  return buf;
}
// Adds quotes without escaping, so the text passed in must not contain a single quote.
std::string q(const std::string& text) { return "'" + text + "'"; }

// Counts the statements that reach the database.
struct CountingDb final : WorkspaceDb {
  explicit CountingDb(std::shared_ptr<WorkspaceDb> db) : inner(std::move(db)) {}
  WorkspaceResult<std::vector<WorkspaceRow>> query(const std::string& sql, const std::vector<std::string>& p) override {
    // Takes the word after the first " FROM ", with its double quotes, so a statement on roles is
    // stored as "roles" in quotes. If no space follows the table name, the count becomes very
    // large and substr stops at the end of the text. The statement must contain " FROM ".
    statements.push_back(sql.substr(sql.find(" FROM ") + 6, sql.find(' ', sql.find(" FROM ") + 6) - sql.find(" FROM ") - 6));
    return inner->query(sql, p);
  }
  std::shared_ptr<WorkspaceDb> inner;
  Strings statements;  // the table each statement read
};

class WorkspaceQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema is named after the running test, for example ws_rolesbyname, which keeps tests
    // from seeing each other's rows. Postgres cuts identifiers at 63 bytes by default, so very
    // long test names could end up sharing a schema.
    schema_ = std::string("ws_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Postgres folds unquoted names to lower case, so a lower-case name is the same schema with or
    // without quotes. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    for (auto& c : schema_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    connection_ = test::postgres_schema_connection(schema_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // db_.
    ASSERT_FALSE(connection_.empty());
    test::postgres_exec(schema_, kSchema);
    auto db = open_postgres_workspace_db(connection_, 2);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::make_unique<CountingDb>(*db);
  }
  void sql(const std::string& text) { test::postgres_exec(schema_, text); }
  // The status is quoted here, but the avatar is inserted as raw SQL: pass NULL or a literal that
  // already has its quotes. The e-mail is derived from n, which keeps it unique as the table
  // demands.
  void user(int n, const std::string& status = "active", const std::string& avatar = "NULL") {
    sql("INSERT INTO users VALUES (" + q(uuid('1', n)) + ", 'User " + std::to_string(n) + "', 'u" + std::to_string(n) +
        "@example.com', " + q(status) + ", NULL, " + avatar + ", NULL, NULL, " + kT + ", " + kT + ")");
  }
  // As with the avatar of a user, created_by is raw SQL, so callers wrap an id in q() or leave it
  // as NULL.
  void project(int n, const std::string& name, const std::string& created_by = "NULL",
               const std::string& visibility = "private", const std::string& status = "active") {
    sql("INSERT INTO projects VALUES (" + q(uuid('3', n)) + ", " + q(kWs) + ", " + q(name) + ", NULL, " +
        q(visibility) + ", " + q(status) + ", " + created_by + ", " + kT + ", " + kT + ")");
  }
  std::string schema_, connection_;
  std::unique_ptr<CountingDb> db_;
};

TEST_F(WorkspaceQueriesTest, RolesByName) {
  // Owner goes in before Artist so that insertion order and name order differ. The third role
  // belongs to another workspace and must not be listed.
  sql("INSERT INTO roles VALUES (" + q(uuid('2', 1)) + ", " + q(kWs) + ", 'Owner', false, true, " + kT + ", " + kT +
      "), (" + q(uuid('2', 2)) + ", " + q(kWs) + ", 'Artist', true, false, " + kT + ", " + kT + "), (" +
      q(uuid('2', 3)) + ", " + q(uuid('a', 9)) + ", 'Elsewhere', true, true, " + kT + ", " + kT + ")");
  auto roles = list_settings_roles(*db_, kWs);
  ASSERT_TRUE(roles) << roles.error().message;
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ(settings_role_json((*roles)[0]).dump(),
            R"({"id":")" + uuid('2', 2) + R"(","name":"Artist","is_default":true,"consumes_seat":false})");
  EXPECT_EQ((*roles)[1].name, "Owner");
}

// A server or role whose session defaults differ (date style, client
// encoding) still yields the same records.
TEST_F(WorkspaceQueriesTest, ServerSessionDefaultsDoNotChangeTheRecords) {
  // The accented letter is encoded differently in UTF-8 and LATIN1, so a session that kept the
  // LATIN1 setting would change the name.
  project(1, "R\u00e9gie");
  ASSERT_TRUE(connection_.ends_with("'"));
  // The connection text ends with the closing quote of its options value. Dropping that quote lets
  // a further -c setting be added inside the value before it is closed again; client_encoding is a
  // separate keyword and goes after the quote.
  const std::string options = connection_.substr(0, connection_.size() - 1);
  for (const std::string& connection : {options + " -cDateStyle=SQL,DMY'", options + " -cDateStyle=German'",
                                        options + " -cDateStyle=Postgres'", connection_ + " client_encoding=LATIN1"}) {
    auto db = open_postgres_workspace_db(connection, 1);
    ASSERT_TRUE(db) << db.error().message;
    auto projects = list_settings_projects(**db, kWs);
    // Reports the failure and moves on, so that the remaining session settings are still tried and
    // no missing element is indexed.
    if (!projects || projects->size() != 1) {
      ADD_FAILURE() << connection << ": " << (projects ? "not one project" : projects.error().message);
      continue;
    }
    EXPECT_EQ((*projects)[0].name, "R\u00e9gie") << connection;
    EXPECT_EQ(format_rfc3339((*projects)[0].updated_at, true), "2025-03-01T10:20:30.123Z") << connection;
  }
}

TEST_F(WorkspaceQueriesTest, ProjectsWithAndWithoutOwners) {
  user(1, "active", "'https://a/1.png'");
  // Project 2 is inserted before project 1 under the same name, so only a tie-break on id can put
  // project 1 first.
  project(2, "Same", q(uuid('1', 1)));
  project(1, "Same");
  project(3, "Alpha", q(uuid('1', 99)), "public", "archived");
  auto projects = list_settings_projects(*db_, kWs);
  ASSERT_TRUE(projects) << projects.error().message;
  ASSERT_EQ(projects->size(), 3u);
  EXPECT_EQ((*projects)[0].name, "Alpha");
  EXPECT_EQ((*projects)[0].project_status, "archived");
  EXPECT_FALSE((*projects)[0].owner);  // the creator has no row
  EXPECT_EQ((*projects)[1].id, uuid('3', 1));  // equal names by id
  EXPECT_FALSE((*projects)[1].owner);
  EXPECT_EQ((*projects)[2].owner, (ProjectOwner{"User 1", "https://a/1.png"}));
  EXPECT_EQ(settings_project_json((*projects)[2]).dump(),
            R"({"id":")" + uuid('3', 2) +
                R"(","name":"Same","thumbnail_url":null,"project_status":"active","owner":{"name":"User 1","avatar_url":"https://a/1.png"},"created_at":"2025-03-01T10:20:30.123Z","updated_at":"2025-03-01T10:20:30.123Z"})");
  // Two projects name a creator, yet users is read once: the owners are fetched together after the
  // projects, not one query per project.
  EXPECT_EQ(db_->statements, (Strings{"\"projects\"", "\"users\""}));
}

TEST_F(WorkspaceQueriesTest, ProjectsWithoutCreatorsReadNoUsers) {
  project(1, "Only");
  ASSERT_TRUE(list_settings_projects(*db_, kWs));
  // With no creator to look up, the second statement is skipped altogether.
  EXPECT_EQ(db_->statements, (Strings{"\"projects\""}));
}

TEST_F(WorkspaceQueriesTest, MembersWithRolesUsersAndRecentAddresses) {
  user(1);
  user(2);
  sql("INSERT INTO roles VALUES (" + q(uuid('2', 1)) + ", " + q(kWs) + ", 'Artist', true, false, " + kT + ", " + kT + ")");
  auto member = [&](int n, int user_n, int role_n, const std::string& joined) {
    sql("INSERT INTO workspace_members VALUES (" + q(uuid('4', n)) + ", " + q(kWs) + ", " + q(uuid('1', user_n)) +
        ", " + q(uuid('2', role_n)) + ", " + q(joined) + ")");
  };
  member(1, 1, 1, "2025-01-01 00:00:00+00");
  member(2, 1, 1, "2025-01-02 00:00:00+00");  // the same user again
  member(3, 2, 7, "2025-01-03 00:00:00+00");  // a role that is not the workspace's
  member(4, 9, 1, "2025-01-04 00:00:00+00");  // a user without a row
  auto email = [&](int n, const std::string& address, const std::string& seen) {
    sql("INSERT INTO member_git_emails VALUES (" + q(uuid('5', n)) + ", " + q(kWs) + ", " + q(uuid('1', 1)) + ", " +
        q(address) + ", " + q(seen) + ")");
  };
  email(1, "z@example.com", "2025-06-01 00:00:00+00");  // exactly 30 days before now
  email(2, "a@example.com", "2025-06-15 00:00:00+00");
  email(3, "old@example.com", "2025-05-31 23:59:59+00");  // one second too early
  // June has 30 days, so 30 days before midnight on 1 July is midnight on 1 June. The address seen
  // at that instant is kept, which makes the lower bound inclusive.
  const auto now = std::chrono::sys_days{std::chrono::year{2025} / 7 / 1};
  auto members = list_settings_members(*db_, kWs, now);
  ASSERT_TRUE(members) << members.error().message;
  // Of four memberships two remain: the one whose role is not found and the one whose user has no
  // row are both dropped without an error.
  ASSERT_EQ(members->size(), 2u);
  // Addresses are ordered by their text: a@ comes first although it has the higher id. They appear
  // only on the first row of a repeated user, so the second row has an empty list.
  EXPECT_EQ((*members)[0].git_emails, (Strings{"a@example.com", "z@example.com"}));
  EXPECT_EQ((*members)[1].git_emails, Strings{});
  EXPECT_EQ(settings_member_json((*members)[1]).dump(),
            R"({"user_id":")" + uuid('1', 1) + R"(","name":"User 1","email":"u1@example.com","avatar_url":null,"role_id":")" +
                uuid('2', 1) + R"(","role_name":"Artist","git_emails":[]})");
}

// Postgres stores timestamps in whole microseconds, while the clock value may be finer. The start
// of the window must not be cut down to a microsecond, or an address seen just before it would be
// let in.
TEST_F(WorkspaceQueriesTest, TheAddressWindowOpensAtTheExactInstantBelowASecond) {
  user(1);
  sql("INSERT INTO roles VALUES (" + q(uuid('2', 1)) + ", " + q(kWs) + ", 'Artist', true, false, " + kT + ", " + kT + ")");
  sql("INSERT INTO workspace_members VALUES (" + q(uuid('4', 1)) + ", " + q(kWs) + ", " + q(uuid('1', 1)) + ", " +
      q(uuid('2', 1)) + ", '2025-01-01 00:00:00+00')");
  auto email = [&](int n, const std::string& address, const std::string& seen) {
    sql("INSERT INTO member_git_emails VALUES (" + q(uuid('5', n)) + ", " + q(kWs) + ", " + q(uuid('1', 1)) + ", " +
        q(address) + ", " + q(seen) + ")");
  };
  email(1, "at-second@example.com", "2025-06-01 00:00:00+00");
  email(2, "one-micro@example.com", "2025-06-01 00:00:00.000001+00");
  email(3, "two-micros@example.com", "2025-06-01 00:00:00.000002+00");
  const auto day = std::chrono::sys_days{std::chrono::year{2025} / 7 / 1};
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Case {
    std::chrono::system_clock::time_point now;
    Strings expected;
  };
  // Each case moves the start of the window to 1 June plus the same offset. At 400 ns the address
  // seen on the second is already too old, so the effective bound is 1 microsecond. At 1500 ns the
  // bound lies between the last two addresses, and only the one at 2 microseconds remains.
  const Case cases[] = {
      {day + nanoseconds(400), {"one-micro@example.com", "two-micros@example.com"}},  // 400 ns after the second
      {day + nanoseconds(1'500), {"two-micros@example.com"}},
      {day + microseconds(1), {"one-micro@example.com", "two-micros@example.com"}},  // equal to the bound
      {day, {"at-second@example.com", "one-micro@example.com", "two-micros@example.com"}},
  };
  for (const auto& c : cases) {
    auto members = list_settings_members(*db_, kWs, c.now);
    ASSERT_TRUE(members) << members.error().message;
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ((*members)[0].git_emails, c.expected) << c.now.time_since_epoch().count();
  }
}

TEST_F(WorkspaceQueriesTest, AnEmptyWorkspaceStillReadsAddressesAndRoles) {
  auto members = list_settings_members(*db_, kWs);
  ASSERT_TRUE(members) << members.error().message;
  EXPECT_TRUE(members->empty());
  // The first three reads happen even without members; only the read of users depends on having
  // ids, so it is absent here.
  EXPECT_EQ(db_->statements, (Strings{"\"workspace_members\"", "\"member_git_emails\"", "\"roles\""}));
}

TEST_F(WorkspaceQueriesTest, ServerProjectsNeedASharedRemoteAndNameTheirFirstLocalLink) {
  project(1, "Shared");
  project(2, "Only local path");
  project(3, "Only personal");
  auto location = [&](int n, int project_n, const std::string& user, const std::string& value, const std::string& kind) {
    sql("INSERT INTO project_locations VALUES (" + q(uuid('6', n)) + ", " + q(uuid('3', project_n)) + ", " + user +
        ", " + q(value) + ", " + q(kind) + ", " + kT + ")");
  };
  // Both locations of project 1 have the same creation time and the row with the higher id is
  // inserted first, so neither time nor insertion order can explain the choice of kind.
  location(2, 1, "NULL", "vossel://host/repo", "git_https");
  location(1, 1, "NULL", "vossel://host/repo", "vossel");  // earlier by id: its kind wins
  location(3, 2, "NULL", "/Users/me/x", "local_path");
  // This location belongs to one user, so it does not count as shared even though it is a remote
  // URL. Project 2 fails the other condition: its location is shared but only a local path.
  location(4, 3, q(uuid('1', 1)), "https://git/x.git", "git_https");

  tw2::testing::TempDir dir;
  auto local = ProjectDatabase::open(dir.path() / "projects.db");
  ASSERT_TRUE(local);
  // Both local projects are linked to the same server project, and b-second is inserted first.
  // This separates the listing order, which decides the link, from the insertion order.
  for (const char* name : {"b-second", "a-first"}) {
    auto row = (*local)->insert_project(name, std::string("/p/") + name, std::nullopt, true);
    ASSERT_TRUE(row);
    ASSERT_TRUE((*local)->set_project_server_link(row->id, uuid('3', 1), kWs));
  }
  auto entries = list_server_projects(*db_, **local);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = entries->front();
  EXPECT_EQ(e.url, "vossel://host/repo");
  EXPECT_EQ(e.kind, "vossel");
  auto rows = (*local)->list_project_rows();
  ASSERT_TRUE(rows);
  EXPECT_EQ(e.local_project_id, rows->front().id);  // "a-first" lists first
  EXPECT_EQ(server_project_entry_json(e).dump(),
            R"({"server_project_id":")" + uuid('3', 1) + R"(","workspace_id":")" + kWs +
                R"(","name":"Shared","url":"vossel://host/repo","kind":"vossel","local_project_id":")" +
                rows->front().id + R"(","project_status":"active","thumbnail_url":null})");
}

TEST_F(WorkspaceQueriesTest, AnUnknownEnumerationTextFailsTheWholeQuery) {
  // Enumeration text is matched exactly, so the capital letter alone makes this status unknown.
  user(1, "Active");
  auto users = find_users_by_ids(*db_, {uuid('1', 1)});
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().message, "Type Error: unexpected value for UserStatus enum: Active");
  project(1, "Good");
  project(2, "Bad", "NULL", "secret");
  // The readable project Good is not returned either: one bad row turns the whole result into an
  // error instead of a shorter list.
  auto projects = list_settings_projects(*db_, kWs);
  ASSERT_FALSE(projects);
  EXPECT_EQ(projects.error().message, "Type Error: unexpected value for ProjectVisibility enum: secret");
}

TEST_F(WorkspaceQueriesTest, NoIdsReadNoUsers) {
  auto users = find_users_by_ids(*db_, {});
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
  // An empty id list is answered without sending a statement.
  EXPECT_TRUE(db_->statements.empty());
}

TEST(WorkspaceEntities, StatementsAndRowReaders) {
  EXPECT_EQ(select_all_sql(roles_entity()),
            "SELECT \"roles\".\"id\", \"roles\".\"workspace_id\", \"roles\".\"name\", \"roles\".\"is_default\", "
            "\"roles\".\"consumes_seat\", \"roles\".\"created_at\", \"roles\".\"updated_at\" FROM \"roles\"");
  EXPECT_EQ(server_projects_entity().column_name(5), "project_status");
  WorkspaceRow row;
  row.names = {"id", "project_id", "user_id", "value", "kind", "created_at"};
  // Values pair with the names above by position, and a missing value stands for SQL NULL.
  row.values = {uuid('6', 1), uuid('3', 1), std::nullopt, "/x", "local_path", "2025-03-01 10:20:30+00"};
  auto location = read_project_location_row(row);
  ASSERT_TRUE(location) << location.error().message;
  EXPECT_EQ(location->kind, LocationKind::LocalPath);
  EXPECT_FALSE(location->user_id);
  // A whole second is printed without a fraction, while the stored .123 in the project tests keeps
  // its three digits.
  EXPECT_EQ(format_rfc3339(location->created_at, true), "2025-03-01T10:20:30Z");
  row.values[4] = "local-path";
  EXPECT_EQ(read_project_location_row(row).error().message,
            "Type Error: unexpected value for LocationKind enum: local-path");
  // Restores a valid kind first, so that the failure below can come only from the missing id.
  row.values[4] = "vossel";
  row.values[0] = std::nullopt;
  EXPECT_FALSE(read_project_location_row(row));  // a NULL in a required column
  EXPECT_EQ(project_status_text(ProjectStatus::Archived), "archived");
  // Status text is neither trimmed nor folded to one case. The last entry is a valid location
  // kind, which must not pass as a project status.
  for (auto text : {"active", " active", "ACTIVE", "", "vossel"})
    EXPECT_EQ(parse_project_status(text).has_value(), std::string_view(text) == "active") << text;
}

}  // namespace
}  // namespace tw2::projects
