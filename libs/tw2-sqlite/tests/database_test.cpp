/*
 * Exercises the SQLite wrapper against real database files, with a new temporary folder for each
 * scenario. Most tests open a file through one fixture that creates table `t`, then check values,
 * error codes and messages. In each test the folder is declared before the connection, so the
 * connection closes before the folder is removed.
 */
#include "tw2/sqlite/database.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tw2/testing/temp_dir.hpp"

namespace tw2::sqlite {
namespace {

// IF NOT EXISTS lets the fixture open a file that already has the table. The connection is moved
// out of the result, and the caller owns it.
Database open_sqlite_fixture(const std::filesystem::path& file) {
  auto db = Database::open(file);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  EXPECT_TRUE(db->execute("CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY, v INTEGER, b BLOB, n TEXT)").has_value());
  return std::move(*db);
}

TEST(SqliteOwner, BoundValuesRoundTripAndNullsReadAsNone) {
  tw2::testing::TempDir dir;
  auto db = open_sqlite_fixture(dir.path() / "a.db");
  // A text that would end the statement if it were pasted into SQL.
  const std::string hostile = "x'); DROP TABLE t; --";
  // The blob is written by `zeroblob(3)` in the SQL itself, so there are three parameters for four
  // columns.
  auto insert = db.prepare("INSERT INTO t(k, v, b, n) VALUES (?1, ?2, zeroblob(3), ?3)");
  ASSERT_TRUE(insert.has_value());
  EXPECT_EQ(insert->parameter_count(), 3);
  // 1 << 40 does not fit in 32 bits, so a narrowing bind or read would change it. `std::nullopt`
  // selects the optional overload and binds NULL.
  ASSERT_TRUE(insert->bind(1, std::string_view(hostile)).bind(2, std::int64_t{1} << 40).bind(3, std::nullopt).run());
  EXPECT_EQ(db.changes(), 1);
  auto select = db.prepare("SELECT k, v, b, n FROM t");
  ASSERT_TRUE(select.has_value());
  auto row = select->step();
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(select->text(0), hostile);
  EXPECT_EQ(select->int64(1), std::int64_t{1} << 40);
  EXPECT_EQ(select->blob(2), std::vector<std::uint8_t>(3, 0));
  EXPECT_TRUE(select->is_null(3));
  EXPECT_EQ(select->optional_text(3), std::nullopt);
  EXPECT_EQ(select->text(3), "");
  // The end of the rows is a successful result holding false, not an error.
  auto end = select->step();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
}

TEST(SqliteOwner, AFailedBindIsReportedByTheStepAndNothingRuns) {
  tw2::testing::TempDir dir;
  auto db = open_sqlite_fixture(dir.path() / "a.db");
  auto insert = db.prepare("INSERT INTO t(k) VALUES (?1)");
  ASSERT_TRUE(insert.has_value());
  // The statement has one parameter, so index 5 is out of range. The valid bind before it does not
  // hide the fault, and the chain reports it only when `run` is called.
  auto ran = insert->bind(1, std::string_view("a")).bind(5, std::int64_t{2}).run();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().code & 0xff, 25);  // SQLITE_RANGE
  EXPECT_FALSE(ran.error().message.empty());
  auto count = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value() && count->step().value_or(false));
  // A count of 0 shows that the row with the valid key "a" was not inserted either.
  EXPECT_EQ(count->int64(0), 0);
}

TEST(SqliteOwner, ErrorsCarryTheLibrarysWordsAndKinds) {
  tw2::testing::TempDir dir;
  auto db = open_sqlite_fixture(dir.path() / "a.db");
  // Table names are resolved on compiling, so the fault comes from `prepare` and not from a step.
  auto bad = db.prepare("SELECT a FROM nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("no such table: nowhere"), std::string::npos) << bad.error().message;
  EXPECT_FALSE(bad.error().busy());
  EXPECT_FALSE(bad.error().corrupt());

  // Another connection's write lock: busy, not corrupt.
  auto other = Database::open(dir.path() / "a.db");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->execute("BEGIN EXCLUSIVE").has_value());
  // `open` sets no busy timeout, so the blocked write fails at once instead of waiting for the
  // lock.
  auto blocked = db.execute("INSERT INTO t(k) VALUES ('z')");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().busy());
  ASSERT_TRUE(other->execute("ROLLBACK").has_value());

  // A file that is not a database: corrupt.
  const auto junk = dir.path() / "junk.db";
  std::ofstream(junk) << std::string(4096, 'j');
  auto opened = Database::open(junk);
  // Opening succeeds because SQLite reads the file's header only when a statement first needs it;
  // the SELECT below brings the fault out.
  ASSERT_TRUE(opened.has_value());
  auto read = opened->execute("SELECT * FROM sqlite_master");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().corrupt()) << read.error().message;
}

TEST(SqliteOwner, ReadOnlyOpensOnlyAnExistingFileAndRefusesWrites) {
  tw2::testing::TempDir dir;
  EXPECT_FALSE(Database::open(dir.path() / "missing.db", Database::Mode::read_only).has_value());
  // A failed read-only open must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));
  { auto db = open_sqlite_fixture(dir.path() / "a.db"); }
  // The fixture's connection was closed by its own scope, so this is the only connection to the
  // file.
  auto db = Database::open(dir.path() / "a.db", Database::Mode::read_only);
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(db->execute("SELECT count(*) FROM t").has_value());
  auto write = db->execute("INSERT INTO t(k) VALUES ('w')");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().code & 0xff, 8);  // SQLITE_READONLY
}

TEST(SqliteOwner, AFileNoLongerAtItsPathIsToldApart) {
  namespace fs = std::filesystem;
  // `move` changes the file system while the database is still open, and `how` names the case in
  // failure messages.
  struct Case { const char* how; std::function<void(const fs::path& folder)> move; };
  const Case cases[] = {
      {"left in place", [](const fs::path&) {}},
      {"file removed", [](const fs::path& folder) { fs::remove(folder / "a.db"); }},
      {"folder removed", [](const fs::path& folder) { fs::remove_all(folder); }},
      {"file renamed", [](const fs::path& folder) { fs::rename(folder / "a.db", folder / "b.db"); }},
      {"another file in its place", [](const fs::path& folder) {
         { auto other = open_sqlite_fixture(folder / "b.db"); }
         // The rename replaces `a.db`, so a file still stands at the path but is not the opened
         // one. Checking only that the path exists would miss this case.
         fs::rename(folder / "b.db", folder / "a.db");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    tw2::testing::TempDir dir;
    const fs::path folder = dir.path() / "db";
    fs::create_directories(folder);
    auto db = open_sqlite_fixture(folder / "a.db");
    // The check passes before the change, so a later failure can come only from `move`.
    ASSERT_TRUE(db.check_in_place().has_value());
    c.move(folder);
    auto in_place = db.check_in_place();
    const bool moved = std::string_view(c.how) != "left in place";
    ASSERT_EQ(in_place.has_value(), !moved);
    if (moved) {
      // The code is 8 + 4 * 256: SQLITE_READONLY in the low byte, the particular kind above it.
      EXPECT_EQ(in_place.error().code, 1032);  // SQLITE_READONLY_DBMOVED
      EXPECT_EQ(in_place.error().message, "the database file was moved or removed since it was opened");
    }
  }
}

TEST(SqliteOwner, LimitedWorkStopsAnEndlessQueryAndLetsShortOnesRun) {
  tw2::testing::TempDir dir;
  auto db = open_sqlite_fixture(dir.path() / "a.db");
  db.limit_work(100'000);
  // The recursion counts upwards from 1 and never ends, and `i < 0` never holds, so without the
  // limit the first step would not return.
  auto endless = db.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n WHERE i < 0");
  ASSERT_TRUE(endless.has_value());
  auto row = endless->step();
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().code, 9);  // SQLITE_INTERRUPT
  EXPECT_EQ(row.error().message, "interrupted");
  // The same connection still works after the interruption: the limit applies to each statement
  // and is not a budget that runs out.
  auto count = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value());
  auto counted = count->step();
  ASSERT_TRUE(counted.has_value() && *counted);
  EXPECT_EQ(count->int64(0), 0);
}

TEST(SqliteOwner, LimitedLengthRefusesLargerValues) {
  tw2::testing::TempDir dir;
  auto db = open_sqlite_fixture(dir.path() / "a.db");
  db.limit_length(1000);
  // The limit itself still fits: 1000 bytes pass and 1001 fail. In the `hex` case the 600-byte
  // input fits, but its result has 1200 characters, so computed values count as well.
  const std::pair<const char*, bool> cases[] = {
      {"SELECT zeroblob(1000)", true},
      {"SELECT zeroblob(1001)", false},
      {"SELECT randomblob(5000)", false},
      {"SELECT hex(zeroblob(600))", false},
  };
  for (const auto& [sql, fits] : cases) {
    auto query = db.prepare(sql);
    // Preparing succeeds even for the values that are too long; the refusal comes from the step
    // that computes them.
    ASSERT_TRUE(query.has_value()) << sql;
    auto row = query->step();
    ASSERT_EQ(row.has_value(), fits) << sql;
    if (!fits) {
      EXPECT_EQ(row.error().message, "string or blob too big") << sql;
    }
  }
}

}  // namespace
}  // namespace tw2::sqlite
