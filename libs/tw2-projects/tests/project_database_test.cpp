/*
 * Tests the SQLite table of projects through its public calls, and beside them through plain
 * SQLite connections that plant damaged rows, older layouts or failing triggers. The first tests
 * cover the UUID and time formats the rows are stored in, the next ones the reading, adding and
 * changing of rows. The later ones cover failure: a write that breaks halfway, a database file
 * that has left its path, and two processes working on one file. For the last of these the test
 * binary starts itself again in a child role chosen by an environment variable.
 */
#include "tw2/projects/project_database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <functional>

#include "test_support.hpp"
#include "tw2/vcs/uuid_text.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "vossel/testing/child_process.hpp"

namespace tw2::projects {
using vcs::parse_uuid_text;
using vcs::new_uuid_v4;
namespace {

// A failed open is recorded as a test failure and gives a null pointer, so callers assert on the
// result before using it.
std::shared_ptr<ProjectDatabase> open_db(const std::filesystem::path& path) {
  auto db = ProjectDatabase::open(path);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? *db : nullptr;
}

// Uses a connection of its own and so gets past every check ProjectDatabase makes. A failing
// ASSERT in here ends this helper and marks the test as failed, but the calling test goes on.
void raw_exec(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(UuidText, AcceptsEveryWrittenFormAndNamesTheFault) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Without hyphens, in capitals, in braces and with the urn prefix: all four come back in the
  // same lower-case form with hyphens.
  for (std::string form : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_EQ(parse_uuid_text(form).value_or(""), canonical) << form;
  struct Bad { const char* text; const char* reason; };
  // The messages are compared word for word. Groups are counted from 0 and characters from 1:
  // "67e5504" is group 0 with 7 digits, and the first "z" of "zz" is at 1.
  for (auto [text, reason] : {Bad{"abc", "invalid length: expected length 32 for simple format, found 3"},
                              Bad{"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
                              Bad{"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
                              Bad{"zz", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 1"}})
    EXPECT_EQ(parse_uuid_text(text).error(), reason) << text;
  auto fresh = new_uuid_v4();
  EXPECT_EQ(parse_uuid_text(fresh).value_or(""), fresh);
  // Index 14 follows eight digits, a hyphen, four digits and another hyphen. It is the version
  // digit.
  EXPECT_EQ(fresh[14], '4');
}

TEST(Rfc3339, FractionIsShortestExactAndOffsetsConvert) {
  // The flag chooses between "Z" and "+00:00". The fraction is cut to the shortest of 0, 3, 6 or 9
  // digits that loses nothing: 120000000 ns gives ".120", 123456000 ns gives ".123456" and 1 ns
  // needs all nine.
  EXPECT_EQ(format_rfc3339({1740824430, 0}, true), "2025-03-01T10:20:30Z");
  EXPECT_EQ(format_rfc3339({1740824430, 123456000}, false), "2025-03-01T10:20:30.123456+00:00");
  EXPECT_EQ(format_rfc3339({1740824430, 120000000}, true), "2025-03-01T10:20:30.120Z");
  EXPECT_EQ(format_rfc3339({1740824430, 1}, true), "2025-03-01T10:20:30.000000001Z");
  // 12:20:30 at two hours ahead of UTC is 10:20:30 UTC, the same second as above, and ".5" becomes
  // 500000000 ns.
  auto t = parse_rfc3339("2025-03-01T12:20:30.5+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Timestamp{1740824430, 500000000}));
  EXPECT_FALSE(parse_rfc3339("2025-03-01 garbage"));
}

TEST(Rfc3339, OnlyRealDatesAndOffsetsParse) {
  struct Case { const char* text; bool parses; };
  // 2000 is a leap year because 400 divides it, while 1900 is not. Offsets go up to 23:59, so
  // "+24:00" and "+05:60" are refused.
  for (auto [text, parses] : {Case{"2024-02-29T00:00:00Z", true}, Case{"2000-02-29T00:00:00Z", true},
                              Case{"2025-04-30T23:59:59-23:59", true}, Case{"2025-02-29T00:00:00Z", false},
                              Case{"1900-02-29T00:00:00Z", false}, Case{"2025-04-31T00:00:00Z", false},
                              Case{"2025-06-31T00:00:00Z", false}, Case{"2025-03-01T10:20:30+24:00", false},
                              Case{"2025-03-01T10:20:30+05:60", false}})
    EXPECT_EQ(parse_rfc3339(text).has_value(), parses) << text;

  // A stored creation time on a day that does not exist is a damaged row,
  // not the first days of the next month.
  tw2::testing::TempDir dir;
  auto path = dir.path() / "projects.db";
  // This open creates the table. The handle is a temporary and is released at the end of the
  // statement, before the raw insert.
  ASSERT_TRUE(open_db(path));
  raw_exec(path,
           "INSERT INTO projects (id,name,path,created_at) VALUES "
           "('67e55044-10b1-426f-9247-bb680e5fe0c8','p','/p','2025-02-30T10:00:00+00:00');");
  auto row = open_db(path)->get_project_by_id("67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_FALSE(row);
  // Columns are counted from 0: id, name, path, remote_url, then created_at at 4.
  EXPECT_EQ(row.error().message, "Conversion error from type Text at index: 4");
}

TEST(ProjectDatabase, RowsRoundTripInNameOrder) {
  tw2::testing::TempDir dir;
  auto db = open_db(dir.path() / "projects.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_project("alpha", "/p/a", std::nullopt, true));
  ASSERT_TRUE(db->insert_project("Zeta", "/p/z", "https://h/r.git", false));
  ASSERT_TRUE(db->insert_project("B", "/p/B", std::nullopt, false));
  auto rows = db->list_project_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // Names are ordered by their bytes, so capitals come before small letters: "B", "Zeta", "alpha".
  // An order that ignores case would put "alpha" first.
  EXPECT_EQ((*rows)[0].name, "B");
  EXPECT_EQ((*rows)[1].name, "Zeta");
  EXPECT_EQ((*rows)[2].name, "alpha");
  auto json = project_record_json((*rows)[1]);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  // The order of the keys is checked too, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "remote_url", "created_at", "vcs_type",
                                            "server_project_id", "workspace_id"}));
  // Zeta was inserted with false as its last argument, which stores the kind "git"; true stores
  // "vossel".
  EXPECT_EQ(json["vcs_type"], "git");
  EXPECT_TRUE(json["workspace_id"].is_null());
  EXPECT_TRUE(json["created_at"].get<std::string>().ends_with("Z"));
  auto again = db->get_project_by_id((*rows)[1].id);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->remote_url, "https://h/r.git");
  // An unknown id is no error: the call succeeds and holds an empty optional. That is why lookups
  // in these tests check two levels, the result and the row in it.
  EXPECT_FALSE(db->get_project_by_id(new_uuid_v4()).value());
}

TEST(ProjectDatabase, OlderLayoutIsMigratedAndRowsKept) {
  tw2::testing::TempDir dir;
  auto path = dir.path() / "projects.db";
  // This layout calls the address git_url and has no columns for the kind or the server link.
  // Opening the file has to bring it to the present layout before a row can be read.
  raw_exec(path,
           "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, git_url TEXT, "
           "created_at TEXT NOT NULL);"
           "INSERT INTO projects VALUES ('67e55044-10b1-426f-9247-bb680e5fe0c8','old','/o','git@h:r.git',"
           "'2024-05-01T12:34:56.120+00:00');");
  auto db = open_db(path);
  ASSERT_TRUE(db);
  auto row = db->get_project_by_id("67e55044-10b1-426f-9247-bb680e5fe0c8");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->remote_url, "git@h:r.git");
  // The old row never stored a kind, and the migration leaves it absent instead of assuming git.
  EXPECT_FALSE((*row)->vcs_type);
  EXPECT_EQ(format_rfc3339((*row)->created_at, true), "2024-05-01T12:34:56.120Z");
}

TEST(ProjectDatabase, DamagedRowIsSkippedNotFatalAndUnknownKindIsAbsent) {
  tw2::testing::TempDir dir;
  auto path = dir.path() / "projects.db";
  ASSERT_TRUE(open_db(path));
  // The first row has an id that cannot be read and is dropped from the list. The second is sound
  // except for a kind the program does not know, so it stays and its kind reads as absent.
  raw_exec(path,
           "INSERT INTO projects (id,name,path,created_at,vcs_type) VALUES ('not-a-uuid','bad','/b',"
           "'2024-05-01T12:34:56Z','git');"
           "INSERT INTO projects (id,name,path,created_at,vcs_type) VALUES "
           "('67e55044-10b1-426f-9247-bb680e5fe0c8','good','/g','2024-05-01T12:34:56Z','svn');");
  auto db = open_db(path);
  auto rows = db->list_project_rows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "good");
  EXPECT_FALSE((*rows)[0].vcs_type);
}

TEST(ProjectDatabase, RowsWithABadIdOrTimeAreSkippedAndLoggedTheOthersListed) {
  tw2::testing::TempDir dir;
  auto path = dir.path() / "projects.db";
  ASSERT_TRUE(open_db(path));
  // Three of the four rows are damaged: one by its id, one by a time that does not parse and one
  // by an empty time.
  raw_exec(path,
           "INSERT INTO projects (id,name,path,created_at,vcs_type) VALUES ('not-a-uuid','a-bad-id','/1',"
           "'2024-05-01T12:34:56Z','git');"
           "INSERT INTO projects (id,name,path,created_at,vcs_type) VALUES "
           "('0b6f6a3e-1c1b-4a43-9d7e-6a9c2b1f0e11','b-bad-time','/2','yesterday','git');"
           "INSERT INTO projects (id,name,path,created_at,vcs_type) VALUES "
           "('1c7a7b4f-2d2c-4b54-8e8f-7b0d3c2a1f22','c-good','/3','2024-05-01T12:34:56Z','vossel');"
           "INSERT INTO projects (id,name,path,created_at,vcs_type) VALUES "
           "('2d8b8c50-3e3d-4c65-9f90-8c1e4d3b2a33','d-empty-time','/4','','git');");
  auto db = open_db(path);
  // Cleared after opening, so that the warnings counted below come from the listing alone.
  git::test::log_capture().clear();
  auto rows = db->list_project_rows();
  std::vector<std::string> warnings;
  for (const auto& e : git::test::log_capture().snapshot())
    if (e.level == logging::Level::Warn) warnings.push_back(e.field("message"));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "c-good");
  // One warning for each damaged row, and none for the good one.
  EXPECT_EQ(warnings, std::vector<std::string>(3, "skipping an unreadable project row"));

  // Adding a project looks past the damaged rows too.
  auto added = db->upsert_project_by_path("e-new", "/5", std::nullopt, true);
  ASSERT_TRUE(added) << added.error().message;
  // "/3" is the path of the good row, so the upsert has to find it among the damaged ones and
  // return its id instead of adding a second row.
  auto again = db->upsert_project_by_path("c-renamed", "/3", std::nullopt, true);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->id, "1c7a7b4f-2d2c-4b54-8e8f-7b0d3c2a1f22");
}

TEST(ProjectDatabase, UpsertFindsLocalRowByNormalisedPath) {
  tw2::testing::TempDir dir;
  auto db = open_db(dir.path() / "projects.db");
  auto first = db->insert_project("p", "/Users/a/proj", std::nullopt, false);
  ASSERT_TRUE(first);
  // A trailing slash and backslashes both normalise to the stored path. The row keeps its id and
  // its path, while the kind is replaced by the one given.
  for (std::string given : {"/Users/a/proj/", "\\Users\\a\\proj"}) {
    auto up = db->upsert_project_by_path("renamed", given, "vossel://h/r", true);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->id, first->id) << given;
    EXPECT_EQ(up->path, "/Users/a/proj");
    EXPECT_EQ(up->vcs_type, vcs::VcsKind::Vossel);
  }
  // Once a row is linked to a server, the search by path no longer takes it for a local project.
  // The same path then gets a new row, so a path is not unique in the table.
  ASSERT_TRUE(db->set_project_server_link(first->id, new_uuid_v4(), new_uuid_v4()));
  auto other = db->upsert_project_by_path("n", "/Users/a/proj", std::nullopt, false);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, first->id);
  EXPECT_EQ(db->set_project_server_link(new_uuid_v4(), new_uuid_v4(), new_uuid_v4()).error().message,
            "Query returned no rows");
  // A path made of nothing but slashes comes back as it was, since trimming it would leave an
  // empty path.
  EXPECT_EQ(normalize_project_path("///"), "///");
}

TEST(ProjectDatabase, UpdatesChangeOneColumnAndDeleteRemoves) {
  tw2::testing::TempDir dir;
  auto db = open_db(dir.path() / "projects.db");
  auto row = db->insert_project("p", "/p", "u", false).value();
  ASSERT_TRUE(db->update_project_name(row.id, "q"));
  ASSERT_TRUE(db->update_project_remote_url(row.id, std::nullopt));
  // Path and kind change together in one call; the name and address set before must survive it.
  ASSERT_TRUE(db->set_project_path_and_vcs_type(row.id, "/new", true));
  auto got = db->get_project_by_id(row.id).value().value();
  EXPECT_EQ(got.name, "q");
  EXPECT_FALSE(got.remote_url);
  EXPECT_EQ(got.path, "/new");
  EXPECT_EQ(got.vcs_type, vcs::VcsKind::Vossel);
  ASSERT_TRUE(db->delete_project_row(row.id));
  EXPECT_FALSE(db->get_project_by_id(row.id).value());
}

std::string raw_text(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // "<no row>" is also the answer when opening or preparing fails, so a broken query cannot pass
  // for a value.
  std::string out = "<no row>";
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    // Copied into `out` at once, because SQLite's text pointer is valid only until the statement
    // is finalised.
    out = text ? reinterpret_cast<const char*>(text) : "<null>";
  }
  // The statement goes before the connection, since sqlite3_close refuses while one is still open.
  // Finalising a null statement does nothing, so failed preparations can take this path too.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// A write failing halfway through a call is undone and answered as a
// failure, and the connection is left out of any transaction: the next write
// commits on its own, seen at once by another connection.
TEST(ProjectDatabase, AWriteFailingMidCallUndoesTheCallAndTheNextWriteCommits) {
  struct Case {
    const char* name;
    const char* trigger;  // when the write that fails the call runs
    std::function<bool(ProjectDatabase&, const std::string&)> call;
  };
  // Each trigger blocks one statement within the call. In the second case "/p/" normalises to the
  // stored "/p", which sends the upsert to its update branch; "/elsewhere" in the third sends it
  // to the insert.
  const Case cases[] = {
      {"path and kind", "BEFORE UPDATE OF vcs_type ON projects",
       [](ProjectDatabase& db, const std::string& id) {
         return db.set_project_path_and_vcs_type(id, "/moved", true).has_value();
       }},
      {"upsert of a known path", "BEFORE UPDATE OF name ON projects",
       [](ProjectDatabase& db, const std::string&) {
         return db.upsert_project_by_path("renamed", "/p/", std::nullopt, true).has_value();
       }},
      {"upsert of a new path", "BEFORE INSERT ON projects",
       [](ProjectDatabase& db, const std::string&) {
         return db.upsert_project_by_path("other", "/elsewhere", std::nullopt, true).has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw2::testing::TempDir dir;
    const auto path = dir.path() / "projects.db";
    auto db = open_db(path);
    ASSERT_TRUE(db);
    const auto row = db->insert_project("p", "/p", std::nullopt, false).value();
    // RAISE(ABORT) undoes just the statement that hit the trigger and leaves an open transaction
    // open. Undoing the earlier statements of the call, and ending the transaction, is therefore
    // up to ProjectDatabase.
    const std::string trigger =
        std::string("CREATE TRIGGER blocked ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'no'); END";
    raw_exec(path, trigger.c_str());
    EXPECT_FALSE(c.call(*db, row.id));
    const std::string where = " FROM projects WHERE id = '" + row.id + "'";
    // Read through another connection, which sees committed data only. All three columns must
    // still hold what insert_project wrote.
    EXPECT_EQ(raw_text(path, "SELECT path || ' ' || name || ' ' || vcs_type" + where), "/p p git");
    EXPECT_EQ(raw_text(path, "SELECT count(*) FROM projects"), "1");
    ASSERT_TRUE(db->update_project_remote_url(row.id, "u"));
    // If the failed call had left its transaction open, this update would sit in it uncommitted
    // and the other connection would not see "u".
    EXPECT_EQ(raw_text(path, "SELECT remote_url" + where), "u");
    raw_exec(path, "DROP TRIGGER blocked");
    // The same call succeeds once the trigger is gone, which shows that the trigger alone made it
    // fail.
    EXPECT_TRUE(c.call(*db, row.id));
  }
}

// The data folder moved or removed while the program runs: a write to the
// file left behind would report success and be gone at the next start.
TEST(ProjectDatabase, WritesAfterTheFileLeftItsPathFailAndChangeNothing) {
  namespace fs = std::filesystem;
  using Write = std::function<SqliteResult<void>(ProjectDatabase&, const std::string&)>;
  // Drops the record from a result and keeps the error, so that all the writes fit one function
  // type.
  auto as_void = [](const SqliteResult<ProjectRecord>& r) -> SqliteResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Write writes[] = {
      [&](ProjectDatabase& db, const std::string&) {
        return as_void(db.insert_project("n", "/n", std::nullopt, false));
      },
      [&](ProjectDatabase& db, const std::string&) {
        return as_void(db.upsert_project_by_path("n", "/n", std::nullopt, false));
      },
      [](ProjectDatabase& db, const std::string& id) { return db.update_project_name(id, "renamed"); },
      [](ProjectDatabase& db, const std::string& id) { return db.set_project_path_and_vcs_type(id, "/q", true); },
      [](ProjectDatabase& db, const std::string& id) { return db.delete_project_row(id); },
  };
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "folder removed" : "folder moved");
    tw2::testing::TempDir dir;
    fs::create_directories(dir.path() / "db");
    auto db = open_db(dir.path() / "db" / "projects.db");
    ASSERT_TRUE(db);
    const auto row = db->insert_project("p", "/p", std::nullopt, false).value();
    // On Linux an open file outlives both the rename and the removal of its folder. SQLite could
    // therefore go on writing to it without any error of its own, and the database class has to
    // notice the change by itself.
    if (removed) fs::remove_all(dir.path() / "db");
    else fs::rename(dir.path() / "db", dir.path() / "moved");
    for (const auto& write : writes) {
      auto done = write(*db, row.id);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, "the database file was moved or removed since it was opened");
    }
    // Reading still works through the open file. The single row with its first name shows that
    // none of the five writes got through, the delete included.
    auto rows = db->list_project_rows();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].name, "p");
    if (!removed) {
      EXPECT_EQ(raw_text(dir.path() / "moved" / "projects.db", "SELECT name || path FROM projects"), "p/p");
    }
  }
}

}  // namespace
}  // namespace tw2::projects

namespace tw2::projects {
namespace {

// Used by the adding process and by the expected total, so both change together: two processes of
// 200 rounds make 400 rows.
constexpr int kRaceRounds = 200;

// A separate process of the program: adds rounds of projects to the database
// named by the environment and lists them after each addition.
[[maybe_unused]] const bool kAddingProcess = vossel::testing::run_child_role("TW2_PROJECTS_DB_ROLE", "add", [] {
  // The exit codes tell the failures apart: 2 for a missing variable, 3 for the open, 4 for an
  // insert and 5 for a listing. The parent expects 0.
  const char* path = std::getenv("TW2_PROJECTS_DB_PATH");
  const char* tag = std::getenv("TW2_PROJECTS_DB_TAG");
  if (!path || !tag) return 2;
  auto db = ProjectDatabase::open(path);
  if (!db) return 3;
  for (int i = 0; i < kRaceRounds; ++i) {
    const std::string name = std::string(tag) + "-" + std::to_string(i);
    if (auto row = (*db)->insert_project(name, "/p/" + name, std::nullopt, true); !row) {
      std::fprintf(stderr, "insert %s: %s\n", name.c_str(), row.error().message.c_str());
      return 4;
    }
    auto rows = (*db)->list_project_rows();
    // The other process adds rows at the same time, so the count may be higher than this process's
    // own i + 1 rows but never lower.
    if (!rows || rows->size() < static_cast<std::size_t>(i + 1)) return 5;
  }
  return 0;
});

// Two processes of the program add and list projects at the same time: no
// row is lost and no call fails with "database is locked".
TEST(ProjectDatabase, TwoProcessesAddAndListWithoutLosingRows) {
  tw2::testing::TempDir dir;
  const auto path = dir.path() / "projects.db";
  // With the table already in place, this test is about adding and listing; starting on a new file
  // together is tested further down.
  ASSERT_TRUE(open_db(path));  // created before the race
  std::vector<std::unique_ptr<vossel::testing::ChildProcess>> children;
  // The tag becomes part of each name and path, so the two processes never write the same project.
  for (const char* tag : {"a", "b"}) {
    vossel::testing::ChildOptions options;
    options.role_variable = "TW2_PROJECTS_DB_ROLE";
    options.role = "add";
    options.env = {"TW2_PROJECTS_DB_PATH=" + path.string(), std::string("TW2_PROJECTS_DB_TAG=") + tag};
    options.pipes = false;
    children.push_back(std::make_unique<vossel::testing::ChildProcess>(options));
  }
  // Waiting begins after both have been started; waiting inside the loop above would run them one
  // after the other.
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  auto db = open_db(path);
  ASSERT_TRUE(db);
  auto rows = db->list_project_rows();
  ASSERT_TRUE(rows);
  // The total is exact: a lost row would make it smaller and a repeated one larger.
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(2 * kRaceRounds));
}

}  // namespace
}  // namespace tw2::projects

namespace tw2::projects {
namespace {

// A process of the program starting on the database: opens it (creating or
// migrating it) and adds one project.
[[maybe_unused]] const bool kStartingProcess = vossel::testing::run_child_role("TW2_PROJECTS_DB_ROLE", "start", [] {
  // Answers to the same role variable as the adding process, but to the role "start", so a child
  // runs one of the two.
  const char* path = std::getenv("TW2_PROJECTS_DB_PATH");
  const char* tag = std::getenv("TW2_PROJECTS_DB_TAG");
  if (!path || !tag) return 2;
  auto db = ProjectDatabase::open(path);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
    return 3;
  }
  // The insert follows the open directly, so it may run while the other process is still creating
  // or migrating the file.
  if (auto row = (*db)->insert_project(tag, std::string("/p/") + tag, std::nullopt, true); !row) return 4;
  return 0;
});

// Two processes that start at the same moment on a database folder that is
// new, or that holds a database of an older layout, both open it and keep
// their rows: the folder and the file are reused, never created or migrated twice.
TEST(ProjectDatabase, TwoProcessesStartingTogetherShareOneNewOrMigratedDatabase) {
  tw2::testing::TempDir dir;
  // Each round gets a folder of its own. Even rounds start with no database file and odd ones with
  // an older layout, six of each; several rounds give the two starts more chances to overlap.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const auto folder = dir.path() / ("r" + std::to_string(round)) / "db";
    std::filesystem::create_directories(folder);
    const auto path = folder / "projects.db";
    const bool older = round % 2 == 1;
    if (older)
      raw_exec(path,
               "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, git_url TEXT, "
               "created_at TEXT NOT NULL);"
               "INSERT INTO projects VALUES ('67e55044-10b1-426f-9247-bb680e5fe0c8','old','/o','git@h:r.git',"
               "'2024-05-01T12:34:56.120+00:00');");
    std::vector<std::unique_ptr<vossel::testing::ChildProcess>> children;
    // Both children are started before either is awaited, so their opens can meet on the same
    // file.
    for (const char* tag : {"a", "b"}) {
      vossel::testing::ChildOptions options;
      options.role_variable = "TW2_PROJECTS_DB_ROLE";
      options.role = "start";
      options.env = {"TW2_PROJECTS_DB_PATH=" + path.string(), std::string("TW2_PROJECTS_DB_TAG=") + tag};
      options.pipes = false;
      children.push_back(std::make_unique<vossel::testing::ChildProcess>(options));
    }
    // A non-zero code here points to the step that failed: 3 is the open, with its message on
    // stderr, and 4 the insert.
    for (auto& child : children) EXPECT_EQ(child->wait(), 0);
    auto db = open_db(path);
    ASSERT_TRUE(db);
    auto rows = db->list_project_rows();
    ASSERT_TRUE(rows);
    // Each process adds one row. An older database also keeps its migrated row, which makes three.
    EXPECT_EQ(rows->size(), older ? 3U : 2U);
  }
}

}  // namespace
}  // namespace tw2::projects
