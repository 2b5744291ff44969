/*
 * Drives the on-disk thumbnail cache through its interface and checks the outcome in what the
 * cache returns, in the rows RawDb reads from the database file and in the picture files beside
 * it. RawDb is also the way faults get in: old schemas, moved timestamps, and triggers that make
 * one chosen step fail. The tests go from opening, migrating and rebuilding, through renders,
 * chosen pictures and pending promotions, to two processes sharing a folder and the text form of
 * content locators. Tests that lower the file-size limit restore it before checking the result,
 * since it holds for the whole process.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace tw2::file_metadata {
namespace {
namespace fs = std::filesystem;

// Direct access to the database file, for fixtures and checks the cache's
// interface does not offer.
class RawDb {
 public:
  // Opens a connection of its own, creating the file if it is missing. Settings that SQLite keeps
  // per connection, such as foreign-key enforcement, are therefore not those of the cache's
  // connection.
  explicit RawDb(const fs::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db_); }
  // Runs one or more statements separated by semicolons. A failed ASSERT in here ends this helper
  // but not the test that called it.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
  }
  // Gives the first column of the first row, or -1 when there is no row or the statement does not
  // compile, so a missing row cannot pass for a count of 0.
  std::int64_t number(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::int64_t v = -1;
    if (s && sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::string v;
    // The column is tested for null first, because SQLite returns a null pointer for a NULL value
    // and a string cannot be built from one.
    if (s && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
      v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The bytes are no decodable picture, just `size` copies of `fill` labelled webp, with the height
// equal to the width. The same size and fill give the same bytes, which is how tests make two
// stores share a picture.
EncodedPicture picture_of(std::size_t size, std::uint8_t fill, std::uint32_t width = 8) {
  return EncodedPicture{std::vector<std::uint8_t>(size, fill), "webp", width, width};
}

// Gives a lossless WebP, not a PNG, for the calls that decode their input. `shade` fills all four
// channels, alpha included, so a shade below 255 is also partly transparent.
std::vector<std::uint8_t> png_like_picture(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, shade);
  std::uint8_t* out = nullptr;
  const auto size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), &out);
  // The encoder allocates its output, so the bytes are copied into a vector and the buffer goes
  // back through WebPFree.
  std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// Gives the raw bytes, for comparing a database before and after an open; a file that cannot be
// read gives an empty string.
std::string read_db_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<ThumbnailCache> open_ok(const fs::path& folder, std::uint64_t budget = CACHE_MAX_BYTES) {
  // A failure is recorded with EXPECT and returned as null, because gtest's ASSERT macros do not
  // work in a function that returns a value. Callers that go on to use the handle can test it
  // themselves.
  auto cache = open_thumbnail_cache(folder, budget);
  EXPECT_TRUE(cache.has_value()) << (cache ? "" : cache.error().text());
  return cache ? *cache : nullptr;
}

// The first argument joins a file size and a modification time in milliseconds, here 10 bytes and
// 1700000000000; the locator tests at the end show how such a stamp is made.
const ContentLocator kWork = ContentLocator::working_copy("10_1700000000000", "art/a.png");
const ContentLocator kBlob = ContentLocator::content("abc123");
const ThumbnailResolution kLow = ThumbnailResolution::low();

TEST(PreviewCacheOpen, FreshFolderGetsTheWholeSchemaQuietly) {
  vossel::testing::TempDir dir;
  ::testing::internal::CaptureStderr();
  { auto cache = open_ok(dir.path() / "thumbs"); }
  // Creating a new cache prints nothing, whereas migrating or rebuilding one does, as the tests
  // below expect.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_directory(dir.path() / "thumbs" / "files"));
  RawDb db(dir.path() / "thumbs" / "file-metadata.db");
  EXPECT_EQ(db.number("SELECT version FROM schema_version WHERE id = 1"), 18);
  EXPECT_EQ(db.number("SELECT total_bytes FROM cache_meta WHERE id = 1"), 0);
  EXPECT_EQ(db.number("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 14);
  EXPECT_EQ(db.number("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 5);
  // Write-ahead mode is stored in the database file itself, so a connection opened after the cache
  // has closed still reports it.
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.number("SELECT count(*) FROM pragma_table_info('pending_render_deletes') WHERE name = 'image_sha'"), 1);
}

// A version-14 file as an older build left it.
void write_v14(const fs::path& file) {
  RawDb db(file);
  // The renders table here has no source column. Its one row has metadata but no picture, so it
  // needs no file on disk and can show that rows survive the migration.
  db.exec(R"(CREATE TABLE images (sha TEXT PRIMARY KEY, rel_path TEXT NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, byte_size INTEGER NOT NULL);
CREATE TABLE renders (content_key TEXT NOT NULL, content_kind TEXT NOT NULL CHECK (content_kind IN ('version', 'workdir')), resolution TEXT NOT NULL, image_sha TEXT REFERENCES images(sha), metadata TEXT, created_at INTEGER NOT NULL, used_at INTEGER NOT NULL, PRIMARY KEY (content_key, resolution));
CREATE TABLE overrides (project TEXT NOT NULL, rel_path TEXT NOT NULL, version TEXT NOT NULL, resolution TEXT NOT NULL, image_sha TEXT NOT NULL REFERENCES images(sha), created_at INTEGER NOT NULL, PRIMARY KEY (project, rel_path, version, resolution));
CREATE TABLE cache_meta (id INTEGER PRIMARY KEY CHECK (id = 1), total_bytes INTEGER NOT NULL DEFAULT 0);
CREATE TABLE pending_promotions (id INTEGER PRIMARY KEY AUTOINCREMENT, commit_id TEXT NOT NULL, repo_path TEXT NOT NULL, staged_paths TEXT NOT NULL, created_at INTEGER NOT NULL, UNIQUE (commit_id, repo_path));
CREATE TABLE schema_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);
INSERT INTO schema_version VALUES (1, 14); INSERT INTO cache_meta VALUES (1, 0);
INSERT INTO renders VALUES ('k1', 'version', 'low', NULL, '{"a":1}', 1, 1);)");
}

TEST(PreviewCacheOpen, MigratesEveryOlderVersion) {
  // The additions stack up: version 14 gets none of the blocks below, 15 the first, 16 the first
  // two and 17 all three, and then the stored number is set to match.
  for (int from : {14, 15, 16, 17}) {
    SCOPED_TRACE(from);
    vossel::testing::TempDir dir;
    const fs::path file = dir.path() / "file-metadata.db";
    write_v14(file);
    {
      RawDb db(file);
      if (from >= 15) {
        db.exec("ALTER TABLE renders ADD COLUMN source TEXT NOT NULL DEFAULT 'auto' CHECK (source IN ('auto', 'explicit'));"
                "CREATE TABLE pending_uploads (x);CREATE TABLE pending_override_ops (x);CREATE TABLE synced_overrides "
                "(project, rel_path, version, resolution);CREATE TABLE download_claims (x);CREATE TABLE awaiting_render "
                "(workspace_id, server_project_id, address, queued_at);CREATE TABLE cache_notices (x);");
      }
      if (from >= 16) db.exec("CREATE TABLE pending_render_deletes (workspace_id, address, image_sha TEXT);");
      if (from >= 17) db.exec("CREATE TABLE explicit_shared (address, image_sha);");
      db.exec("UPDATE schema_version SET version = " + std::to_string(from));
    }
    ::testing::internal::CaptureStderr();
    { auto cache = open_ok(dir.path()); }
    // One line is printed for the whole migration, naming the version it began at, even when it
    // passes through several versions on the way to 18.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "thumbnail cache at " + file.string() + " migrated from version " + std::to_string(from) + ".\n");
    RawDb db(file);
    EXPECT_EQ(db.number("SELECT version FROM schema_version"), 18);
    // The row written at version 14 is still there and counts as automatic, the default of the
    // added column.
    EXPECT_EQ(db.text("SELECT source FROM renders WHERE content_key = 'k1'"), "auto");
    EXPECT_EQ(db.number("SELECT count(*) FROM pragma_table_info('pending_render_deletes') WHERE name = 'image_sha'"), 1);
    EXPECT_EQ(db.number("PRAGMA foreign_keys"), 0);  // a fresh raw connection; the cache's own is switched on
  }
}

TEST(PreviewCacheOpen, NewerFileIsRefusedUntouched) {
  vossel::testing::TempDir dir;
  const fs::path file = dir.path() / "file-metadata.db";
  {
    RawDb db(file);
    // 19 is one above the version this build writes, the smallest step that must be refused.
    db.exec("CREATE TABLE schema_version (id INTEGER PRIMARY KEY, version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1, 19);");
  }
  const std::string before = read_db_file(file);
  auto cache = open_thumbnail_cache(dir.path(), CACHE_MAX_BYTES);
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().text(), "thumbnail cache schema 19 is newer than this build knows (18)");
  // Comparing the raw bytes shows that the version is checked before anything is written; merely
  // switching the file to write-ahead mode would change its header.
  EXPECT_EQ(read_db_file(file), before);
}

TEST(PreviewCacheOpen, TooOldFileIsRebuiltKeepingTablesNotOurs) {
  vossel::testing::TempDir dir;
  const fs::path file = dir.path() / "file-metadata.db";
  {
    RawDb db(file);
    // Version 12 lies below 14, the oldest that the migration test starts from. The doubled quotes
    // spell a table name that contains a quote character, so a rebuild that goes through the table
    // names has to quote them correctly.
    db.exec("CREATE TABLE schema_version (id INTEGER PRIMARY KEY, version INTEGER NOT NULL); INSERT INTO schema_version "
            "VALUES (1, 12); CREATE TABLE renders (x); CREATE TABLE \"someone\"\"else\" (y); INSERT INTO \"someone\"\"else\" VALUES (7);");
  }
  fs::create_directories(dir.path() / "files" / "ab");
  std::ofstream(dir.path() / "files" / "ab" / "old.webp") << "x";
  ::testing::internal::CaptureStderr();
  { auto cache = open_ok(dir.path()); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "thumbnail cache at " + file.string() + " was at version 12, too old to migrate; rebuilt.\n");
  // The pictures go together with the rows that named them; left behind, they would take up space
  // that the new database does not count.
  EXPECT_FALSE(fs::exists(dir.path() / "files" / "ab" / "old.webp"));
  RawDb db(file);
  EXPECT_EQ(db.number("SELECT version FROM schema_version"), 18);
  // The old renders table had the single column x, so finding content_key shows that it was
  // replaced and not merely kept.
  EXPECT_EQ(db.number("SELECT count(*) FROM pragma_table_info('renders') WHERE name = 'content_key'"), 1);
  EXPECT_EQ(db.number("SELECT y FROM \"someone\"\"else\""), 7);
}

TEST(PreviewCacheOpen, ForeignTableOfOurNameFailsSchemaCreation) {
  vossel::testing::TempDir dir;
  { RawDb db(dir.path() / "file-metadata.db"); db.exec("CREATE TABLE images (x);"); }
  // With no schema_version table the file is not treated as an old cache. Creation runs and stops
  // at the name already taken, instead of dropping a table that may belong to someone else.
  auto cache = open_thumbnail_cache(dir.path(), CACHE_MAX_BYTES);
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().text(), "extraction failed: create schema: table images already exists");
}

TEST(PreviewCacheOpen, RandomBytesAreMovedAsideAndRebuilt) {
  vossel::testing::TempDir dir;
  const fs::path file = dir.path() / "file-metadata.db";
  // 8192 equal bytes do not begin with SQLite's file signature, so the file cannot be read as a
  // database at all.
  std::ofstream(file, std::ios::binary) << std::string(8192, '\x5a');
  fs::create_directories(dir.path() / "files" / "cd");
  std::ofstream(dir.path() / "files" / "cd" / "stale.webp") << "x";
  ::testing::internal::CaptureStderr();
  { auto cache = open_ok(dir.path()); }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The message is compared up to the bracket, as the detail after it is not fixed here.
  EXPECT_NE(err.find("thumbnail cache at " + file.string() + " is corrupt ("), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(dir.path() / "file-metadata.db.corrupt"));
  // Nothing could be read from the damaged file, so no row vouches for this picture and it is
  // removed.
  EXPECT_FALSE(fs::exists(dir.path() / "files" / "cd" / "stale.webp"));
  RawDb db(file);
  EXPECT_EQ(db.number("SELECT version FROM schema_version"), 18);
}

// Overwrites the root page of `table` with garbage, leaving the other tables readable.
void spoil_table(const fs::path& file, const std::string& table) {
  std::int64_t page = 0, page_size = 0;
  {
    // The connection lives in its own block so that it is closed before the file is written
    // directly. When SQLite's last connection closes it also folds the write-ahead log into the
    // file, so no newer copy of the page stays in the log.
    RawDb db(file);
    page = db.number("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'");
    page_size = db.number("PRAGMA page_size");
  }
  // Opening for both input and output keeps the existing content; output alone would empty the
  // file.
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  // SQLite numbers its pages from 1, so with pages of 4096 bytes page 3 starts at (3 - 1) × 4096 =
  // 8192.
  f.seekp((page - 1) * page_size);
  const std::string junk(static_cast<std::size_t>(page_size), '\xee');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST(PreviewCacheOpen, CorruptFileCarriesReadableChoicesOver) {
  vossel::testing::TempDir dir;
  const FileThumbnailRef file{"art/a.png", ProjectId{1, 2, 3}};
  fs::path chosen;
  {
    auto cache = open_ok(dir.path());
    auto set = cache->set_render_override(kWork, kLow, png_like_picture(40, 20, 0x80), file);
    // The result has two levels here and in the tests below: the outer one tells whether the call
    // worked, the inner one whether there is a picture. Both are tested before the path is taken.
    ASSERT_TRUE(set && *set);
    chosen = **set;
    ASSERT_TRUE(cache->store_render(kBlob, kLow, picture_of(50, 1), std::nullopt));
  }
  // Damaging schema_version alone makes the version unreadable while the tables holding the choice
  // can still be read, which is what allows it to be carried over.
  spoil_table(dir.path() / "file-metadata.db", "schema_version");
  ::testing::internal::CaptureStderr();
  auto cache = open_ok(dir.path());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cache);
  auto has = cache->has_overrides({file});
  ASSERT_TRUE(has);
  EXPECT_EQ(*has, std::vector<bool>{true});
  auto path = cache->read_override_image(project_id_text(file.project), file.rel_path, "", kLow);
  ASSERT_TRUE(path && *path);
  // The path is the one handed out before the damage, so the picture file stays under its name
  // through the rebuild.
  EXPECT_EQ(**path, chosen);
  EXPECT_TRUE(fs::exists(chosen));
  auto render = cache->touch_render_entry(kBlob, kLow);
  ASSERT_TRUE(render);
  EXPECT_FALSE(*render);  // renders are regenerable and not carried
}

// A rebuild that cannot write its new file puts the damaged one and its
// pictures back, so the next open carries the choices over.
TEST(PreviewCacheOpen, RebuildThatCannotWriteKeepsTheDamagedFileForTheNextOpen) {
  vossel::testing::TempDir dir;
  const FileThumbnailRef file{"art/a.png", ProjectId{1, 2, 3}};
  const fs::path db_file = dir.path() / "file-metadata.db";
  fs::path chosen;
  {
    auto cache = open_ok(dir.path());
    ASSERT_TRUE(cache);
    auto set = cache->set_render_override(kWork, kLow, png_like_picture(40, 20, 0x80), file);
    ASSERT_TRUE(set && *set);
    chosen = **set;
  }
  // Out of write-ahead mode, reading the damaged file needs no writes of its own.
  { RawDb db(db_file); db.exec("PRAGMA journal_mode=DELETE"); }
  spoil_table(db_file, "schema_version");
  const std::string damaged = read_db_file(db_file);
  // The limit makes writes past 16 bytes of a file fail, which is too little for a database page.
  // SIGXFSZ is ignored because by default it would end the process instead of letting the write
  // return an error.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit none = old;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again afterwards.
  none.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  ::testing::internal::CaptureStderr();
  auto refused = open_thumbnail_cache(dir.path(), CACHE_MAX_BYTES);
  ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // The limit and the signal handler are already restored at this point, so a failed assertion
  // cannot leave them in force for later tests.
  ASSERT_FALSE(refused);
  // Compared through EXPECT_TRUE, so a mismatch prints the sentence and not two binary files.
  EXPECT_TRUE(read_db_file(db_file) == damaged) << "the damaged file is not back at its path";
  EXPECT_TRUE(fs::exists(chosen));
  // No files.corrupt folder may be left: the pictures have to be back in the place where the rows
  // of the damaged database look for them.
  EXPECT_FALSE(fs::exists(dir.path() / "files.corrupt"));
  ::testing::internal::CaptureStderr();
  // With the limit lifted, the same damaged file is rebuilt, and the choice made at the start
  // comes through.
  auto cache = open_ok(dir.path());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(cache);
  auto path = cache->read_override_image(project_id_text(file.project), file.rel_path, "", kLow);
  ASSERT_TRUE(path && *path);
  EXPECT_EQ(**path, chosen);
  EXPECT_TRUE(fs::exists(chosen));
}

// A damaged file whose picture names a folder: that choice is left behind,
// and the cache still opens.
TEST(PreviewCacheOpen, CorruptFileWhosePictureNamesAFolderStillOpens) {
  for (const bool own_folder : {false, true}) {
    SCOPED_TRACE(own_folder ? "the picture's own folder" : "the pictures' folder");
    vossel::testing::TempDir dir;
    const FileThumbnailRef file{"art/a.png", ProjectId{1, 2, 3}};
    fs::path folder;
    {
      auto cache = open_ok(dir.path());
      ASSERT_TRUE(cache);
      auto set = cache->set_render_override(kWork, kLow, png_like_picture(40, 20, 0x80), file);
      ASSERT_TRUE(set && *set);
      // The picture lies in a subfolder of files; this takes that subfolder's name relative to
      // files, so that the row can be made to point at the folder instead of the picture in it.
      if (own_folder) folder = (**set).parent_path().lexically_relative(dir.path() / "files");
    }
    // Checks the set-up: the path about to be written into the row must name a folder that exists,
    // or the test would cover a missing file instead.
    ASSERT_TRUE(own_folder ? fs::is_directory(dir.path() / "files" / folder) : folder.empty());
    { RawDb db(dir.path() / "file-metadata.db"); db.exec("UPDATE images SET rel_path = '" + folder.string() + "'"); }
    spoil_table(dir.path() / "file-metadata.db", "schema_version");
    ::testing::internal::CaptureStderr();
    auto cache = open_ok(dir.path());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cache);
    auto has = cache->has_overrides({file});
    ASSERT_TRUE(has);
    // The choice is dropped because its path leads to a folder, and the open succeeds without it.
    EXPECT_EQ(*has, std::vector<bool>{false});
  }
}

TEST(PreviewCacheOpen, CorruptFileInUseByAnotherHandleIsLeftAlone) {
  vossel::testing::TempDir dir;
  std::ofstream(dir.path() / "file-metadata.db", std::ios::binary) << std::string(8192, '\x5a');
  // What another process's open cache holds.
  const int other = ::open((dir.path() / "file-metadata.lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(other, 0);
  // An open cache holds a shared lock, and replacing the file needs it exclusively. flock locks
  // belong to the opened file, not to the process, so this second descriptor conflicts just as
  // another process's would.
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  auto second = open_thumbnail_cache(dir.path(), CACHE_MAX_BYTES);
  ASSERT_FALSE(second);
  // The refusal is still reported as corruption, so a caller can tell it from other errors, but
  // the file is neither renamed nor resized.
  EXPECT_TRUE(std::holds_alternative<ThumbnailCacheError::Corrupt>(second.error().error));
  EXPECT_FALSE(fs::exists(dir.path() / "file-metadata.db.corrupt"));
  EXPECT_EQ(fs::file_size(dir.path() / "file-metadata.db"), 8192u);
  ::close(other);
  // The refused open holds nothing: a later process may rebuild the file.
  const int later = ::open((dir.path() / "file-metadata.lock").c_str(), O_RDWR);
  ASSERT_GE(later, 0);
  // LOCK_NB makes the call fail at once instead of waiting, so a lock left over from the refused
  // open shows up as an error and not as a hang.
  EXPECT_EQ(::flock(later, LOCK_EX | LOCK_NB), 0);
  ::close(later);
}

TEST(PreviewCacheOpen, PrivateFolderGoesWithTheHandle) {
  vossel::testing::TempDir dir;
  const fs::path folder = dir.path() / "tw2-thumbnails-test";
  {
    auto cache = open_ok(folder);
    ASSERT_TRUE(cache);
    // After this call the folder belongs to the handle: once the last reference goes at the end of
    // the block, the folder is deleted with its database and pictures.
    cache->adopt_private_folder(folder);
    ASSERT_TRUE(cache->store_render(kBlob, kLow, picture_of(50, 1), std::nullopt));
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(PreviewCacheOpen, FailedOpenLeavesNoLockBehind) {
  // Two ways to fail at different depths: the first is refused on its version number, the second
  // while the tables are being made.
  const std::pair<const char*, std::string> cases[] = {
      {"CREATE TABLE schema_version (id INTEGER PRIMARY KEY, version INTEGER NOT NULL); "
       "INSERT INTO schema_version VALUES (1, 19);",
       "thumbnail cache schema 19 is newer than this build knows (18)"},
      {"CREATE TABLE images (x);", "extraction failed: create schema: table images already exists"},
  };
  for (const auto& [sql, message] : cases) {
    SCOPED_TRACE(message);
    vossel::testing::TempDir dir;
    { RawDb db(dir.path() / "file-metadata.db"); db.exec(sql); }
    auto cache = open_thumbnail_cache(dir.path(), CACHE_MAX_BYTES);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().text(), message);
    // Opened without O_CREAT, so the probe works on the lock file that the failed open left and
    // cannot make a new one that would be free in any case.
    const int probe = ::open((dir.path() / "file-metadata.lock").c_str(), O_RDWR);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
  }
}

TEST(PreviewCacheRenders, SamePictureForTwoFilesIsStoredOnce) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  // Both stores get the same 100 bytes under different locators. The path follows from the
  // content, so there is one picture row and the total counts 100 bytes, not 200.
  auto a = cache->store_render(kWork, kLow, picture_of(100, 7), std::nullopt);
  auto b = cache->store_render(kBlob, kLow, picture_of(100, 7), std::nullopt);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**a, **b);
  RawDb db(dir.path() / "file-metadata.db");
  EXPECT_EQ(db.number("SELECT count(*) FROM images"), 1);
  EXPECT_EQ(db.number("SELECT total_bytes FROM cache_meta"), 100);
  EXPECT_EQ(db.text("SELECT content_kind FROM renders WHERE content_key = '10_1700000000000:art/a.png'"), "workdir");
  const auto rel = fs::relative(**a, dir.path() / "files").string();
  // A picture lies in a folder named after the first two characters of its own file name, as in
  // ab/ab12: the first three characters, "ab/", must equal characters four and five plus a slash.
  EXPECT_EQ(rel.substr(0, 3), rel.substr(3, 2) + "/");
}

// A full disk must read differently from a refused file: the failed picture
// write carries the system's reason, and the cache takes the next store.
TEST(PreviewCacheRenders, AFailedPictureWriteGivesTheSystemsReason) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  ASSERT_TRUE(cache);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 16;  // the picture below is larger, so its write stops part way
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto stored = cache->store_render(kBlob, kLow, picture_of(4096, 9), std::nullopt);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(stored);
  // The wanted text is the system's own wording for EFBIG, so it is built with strerror and not
  // written out.
  EXPECT_EQ(stored.error().text(), "io error: " + std::string(std::strerror(EFBIG)));
  // Storing the same bytes again leads to the same file name, so this would also show a partial
  // file or an unfinished transaction left by the failed store.
  auto again = cache->store_render(kBlob, kLow, picture_of(4096, 9), std::nullopt);
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().text());
  EXPECT_EQ(fs::file_size(**again), 4096u);
}

TEST(PreviewCacheRenders, MetadataOnlyStoreKeepsThePicture) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  ASSERT_TRUE(cache->store_render(kBlob, kLow, picture_of(30, 2), nlohmann::json{{"a", 1}}));
  // A store without a picture changes only the metadata of an existing row; the picture from the
  // store before stays attached to it.
  ASSERT_TRUE(cache->store_render(kBlob, kLow, std::nullopt, nlohmann::json{{"a", 2}}));
  auto r = cache->touch_render_entry(kBlob, kLow);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->picture);
  EXPECT_EQ(*(*r)->metadata, (nlohmann::json{{"a", 2}}));
  // A store with neither picture nor metadata still makes a row, and has_cached_render counts it.
  // That is why kWork is reported as cached below while the content never stored is not.
  ASSERT_TRUE(cache->store_render(kWork, kLow, std::nullopt, std::nullopt));
  auto has = cache->has_cached_render({kWork, kBlob, ContentLocator::content("none")}, kLow);
  ASSERT_TRUE(has);
  EXPECT_EQ(*has, (std::vector<bool>{true, true, false}));
}

TEST(PreviewCacheRenders, MetadataThatIsNotUtf8IsStoredWithItsBadBytesReplaced) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  // The three bytes are the replacement character U+FFFD in UTF-8. The literal is split because a
  // hex escape would otherwise take the following b as one more digit.
  const nlohmann::json expected{{"title", "a\xEF\xBF\xBD" "b"}};
  ASSERT_TRUE(cache->store_render(kBlob, kLow, picture_of(30, 2), nlohmann::json{{"title", "a\xFF" "b"}}));
  auto r = cache->touch_render_entry(kBlob, kLow);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(*(*r)->metadata, expected);
  // Replacing metadata on an existing row takes the same care as storing it; 0xFE, like 0xFF,
  // cannot occur in UTF-8.
  ASSERT_TRUE(cache->replace_metadata(kBlob, nlohmann::json{{"title", "a\xFE" "b"}}));
  r = cache->touch_render_entry(kBlob, kLow);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(*(*r)->metadata, expected);
}

TEST(PreviewCacheRenders, VanishedPictureFileIsRepairedOnRead) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  auto path = cache->store_render(kBlob, kLow, picture_of(64, 3), std::nullopt);
  ASSERT_TRUE(path && *path);
  fs::remove(**path);
  // Reading finds the file gone and answers with "nothing cached" rather than an error. The same
  // call removes the render row and takes the 64 bytes off the total, so the content can simply be
  // rendered again.
  auto r = cache->touch_render_entry(kBlob, kLow);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  RawDb db(dir.path() / "file-metadata.db");
  EXPECT_EQ(db.number("SELECT count(*) FROM renders"), 0);
  EXPECT_EQ(db.number("SELECT total_bytes FROM cache_meta"), 0);
  EXPECT_FALSE(cache->cached_image_path(kBlob, kLow));
}

// After a power cut a picture's name can hold a short file: it counts as
// gone, and storing the same picture again writes it whole.
TEST(PreviewCacheRenders, CutShortPictureFileIsRenderedAgain) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  const auto picture = picture_of(64, 3);
  auto path = cache->store_render(kBlob, kLow, picture, std::nullopt);
  ASSERT_TRUE(path && *path);
  const auto whole = fs::file_size(**path);
  // Half of the 64 bytes remain: the file exists, so testing for existence alone would not notice
  // the damage.
  fs::resize_file(**path, whole / 2);
  // The same picture is stored for other content. Its name is already taken by the short file,
  // which must be written anew instead of being reused because it is there.
  auto again = cache->store_render(kWork, kLow, picture, std::nullopt);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **path);
  EXPECT_EQ(fs::file_size(**path), whole);
  // The first render shares the file, so rewriting it has repaired this entry too.
  auto repaired = cache->touch_render_entry(kBlob, kLow);
  ASSERT_TRUE(repaired && *repaired);
  EXPECT_TRUE((*repaired)->picture);
  fs::resize_file(**path, 0);
  auto r = cache->touch_render_entry(kBlob, kLow);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(PreviewCacheRenders, AutomaticStoreNeverReplacesAnExplicitPicture) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  auto first = cache->store_render(kBlob, kLow, picture_of(40, 4), std::nullopt);
  ASSERT_TRUE(first && *first);
  { RawDb db(dir.path() / "file-metadata.db"); db.exec("UPDATE renders SET source = 'explicit'"); }
  auto second = cache->store_render(kBlob, kLow, picture_of(41, 5), nlohmann::json{{"m", true}});
  // The caller gets the path of the explicit picture, not of the one it passed in, while its
  // metadata is still taken over.
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, **first);
  RawDb db(dir.path() / "file-metadata.db");
  EXPECT_EQ(db.number("SELECT count(*) FROM images"), 1);
  // 40 bytes are those of the first picture. The rejected one of 41 bytes leaves no row, no charge
  // against the budget and, as counted below, no file.
  EXPECT_EQ(db.number("SELECT total_bytes FROM cache_meta"), 40);
  EXPECT_EQ(db.text("SELECT metadata FROM renders"), "{\"m\":true}");
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "files")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(PreviewCacheRenders, EvictionDropsOldestAutomaticRendersUntilWithinBudget) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path(), 150);
  const auto a = ContentLocator::content("a"), b = ContentLocator::content("b"), c = ContentLocator::content("c");
  ASSERT_TRUE(cache->store_render(a, kLow, picture_of(60, 1), std::nullopt));
  ASSERT_TRUE(cache->store_render(b, kLow, picture_of(60, 2), std::nullopt));
  ASSERT_TRUE(cache->store_render(ContentLocator::content("meta"), kLow, std::nullopt, nlohmann::json::object()));
  {
    RawDb db(dir.path() / "file-metadata.db");
    // The times are set by hand because stores made in quick succession could get equal ones and
    // leave the eviction order open.
    db.exec("UPDATE renders SET used_at = 1 WHERE content_key = 'meta'; UPDATE renders SET used_at = 2 WHERE "
            "content_key = 'a'; UPDATE renders SET used_at = 3 WHERE content_key = 'b';");
  }
  // The total reaches 180 against a budget of 150. The oldest row, "meta", goes first but frees
  // nothing; then "a" frees 60, and at 120 eviction stops, so "b" stays.
  ASSERT_TRUE(cache->store_render(c, kLow, picture_of(60, 3), std::nullopt));
  auto has = cache->has_cached_render({ContentLocator::content("meta"), a, b, c}, kLow);
  ASSERT_TRUE(has);
  EXPECT_EQ(*has, (std::vector<bool>{false, false, true, true}));
  RawDb db(dir.path() / "file-metadata.db");
  EXPECT_EQ(db.number("SELECT total_bytes FROM cache_meta"), 120);
}

TEST(PreviewCacheRenders, EvictionKeepsPicturesThatChoicesUse) {
  vossel::testing::TempDir dir;
  // A budget of 10 bytes is smaller than the picture, so the store below goes over it and starts
  // eviction.
  auto cache = open_ok(dir.path(), 10);
  const FileThumbnailRef file{"x.png", ProjectId{9}};
  auto chosen = cache->set_render_override(kWork, kLow, png_like_picture(4, 4, 1), file);
  ASSERT_TRUE(chosen && *chosen);
  // The same bytes as an automatic render of other content.
  std::ifstream in(**chosen, std::ios::binary);
  EncodedPicture same{{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, "webp", 4, 4};
  // The render shares its picture with the choice. Evicting the render's row must not delete the
  // file, because the override still refers to it.
  ASSERT_TRUE(cache->store_render(kBlob, kLow, same, std::nullopt));
  EXPECT_TRUE(fs::exists(**chosen));
}

// Exactly at the budget is within it; over it, a failed eviction takes the
// render being stored back with it.
TEST(PreviewCacheRenders, EvictionStartsAboveTheBudgetAndItsFailureUndoesTheStore) {
  const auto a = ContentLocator::content("a"), b = ContentLocator::content("b");
  {
    vossel::testing::TempDir dir;
    // Two pictures of 60 bytes fill 120 exactly, and neither may be evicted.
    auto cache = open_ok(dir.path(), 120);
    ASSERT_TRUE(cache->store_render(a, kLow, picture_of(60, 1), std::nullopt));
    ASSERT_TRUE(cache->store_render(b, kLow, picture_of(60, 2), std::nullopt));
    auto has = cache->has_cached_render({a, b}, kLow);
    ASSERT_TRUE(has);
    EXPECT_EQ(*has, (std::vector<bool>{true, true}));
  }
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path(), 100);
  ASSERT_TRUE(cache->store_render(a, kLow, picture_of(60, 1), std::nullopt));
  {
    RawDb db(dir.path() / "file-metadata.db");
    // The trigger makes any deletion from renders fail. The second store brings the total to 120
    // against 100 and has to evict, so it meets the trigger.
    db.exec("CREATE TRIGGER keep_renders BEFORE DELETE ON renders BEGIN SELECT RAISE(ABORT, 'kept'); END");
  }
  auto stored = cache->store_render(b, kLow, picture_of(60, 2), std::nullopt);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "extraction failed: evict: kept");
  RawDb db(dir.path() / "file-metadata.db");
  // Only "a" is left: the new row, its picture row and its 60 bytes were undone along with the
  // failed eviction.
  EXPECT_EQ(db.text("SELECT group_concat(content_key) FROM renders"), "a");
  EXPECT_EQ(db.number("SELECT count(*) FROM images"), 1);
  EXPECT_EQ(db.number("SELECT total_bytes FROM cache_meta"), 60);
}

TEST(PreviewCacheRenders, PromotionCopiesRendersAndMovesParkedUploads) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  ASSERT_TRUE(cache->store_render(kWork, kLow, picture_of(20, 1), nlohmann::json{{"w", 1}}));
  {
    RawDb db(dir.path() / "file-metadata.db");
    // The row stands for an upload that waits until the content "cafe" has a picture.
    db.exec("INSERT INTO awaiting_render VALUES ('ws', 'sp', 'cafe', 1)");
  }
  ASSERT_TRUE(cache->promote_render(kWork, {ContentLocator::content("cafe"), ContentLocator::content("0000")}));
  auto has = cache->has_cached_render({ContentLocator::content("cafe"), ContentLocator::content("0000"), kWork}, kLow);
  ASSERT_TRUE(has);
  // Promotion copies: the working copy keeps its own render while "cafe" gains one with the same
  // picture and metadata.
  EXPECT_EQ(*has, (std::vector<bool>{true, false, true}));
  auto meta = cache->read_cached_metadata_one(ContentLocator::content("cafe"));
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ(**meta, (nlohmann::json{{"w", 1}}));
  RawDb db(dir.path() / "file-metadata.db");
  // The waiting row is moved, not copied. It leaves awaiting_render and appears in pending_uploads
  // with the resolution of the picture it was waiting for.
  EXPECT_EQ(db.number("SELECT count(*) FROM awaiting_render"), 0);
  EXPECT_EQ(db.text("SELECT resolution FROM pending_uploads WHERE address = 'cafe'"), "low");
}

TEST(PreviewCacheRenders, MetadataReadsPreferTheLowRow) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  // The high row is stored first, so the preference for low cannot come from mere order of
  // storing.
  ASSERT_TRUE(cache->store_render(kBlob, ThumbnailResolution::high_of(512), std::nullopt, nlohmann::json{{"r", "high"}}));
  ASSERT_TRUE(cache->store_render(kBlob, kLow, std::nullopt, nlohmann::json{{"r", "low"}}));
  auto m = cache->read_cached_metadata({kBlob, kWork});
  ASSERT_TRUE(m);
  // Content without cached metadata is left out of the map instead of getting an empty entry;
  // kWork was asked for and is missing.
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at(kBlob), (nlohmann::json{{"r", "low"}}));
  // The call succeeds although kWork has no render row, yet it makes none: metadata can be added
  // to an existing render but does not create one.
  ASSERT_TRUE(cache->set_metadata_if_missing(kWork, nlohmann::json{{"x", 1}}));
  auto none = cache->read_cached_metadata_one(kWork);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(cache->replace_metadata(kBlob, nlohmann::json{{"r", "new"}}));
  EXPECT_EQ(**cache->read_cached_metadata_one(kBlob), (nlohmann::json{{"r", "new"}}));
}

TEST(PreviewCacheRenders, OnlyASmallPictureOfAVersionReleasesParkedUploads) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  const auto version = ContentLocator::content("cafe");
  { RawDb db(dir.path() / "file-metadata.db"); db.exec("INSERT INTO awaiting_render VALUES ('ws', 'sp', 'cafe', 1)"); }
  // None of these three stores may release the upload: the first picture has the wrong resolution,
  // the second store has no picture, and the third belongs to a working copy.
  ASSERT_TRUE(cache->store_render(version, ThumbnailResolution::high_of(512), picture_of(10, 1), std::nullopt));
  ASSERT_TRUE(cache->store_render(version, kLow, std::nullopt, nlohmann::json{{"a", 1}}));
  ASSERT_TRUE(cache->store_render(kWork, kLow, picture_of(11, 1), std::nullopt));
  { RawDb db(dir.path() / "file-metadata.db"); EXPECT_EQ(db.number("SELECT count(*) FROM awaiting_render"), 1); }
  ASSERT_TRUE(cache->store_render(version, kLow, picture_of(12, 1), std::nullopt));
  RawDb db(dir.path() / "file-metadata.db");
  EXPECT_EQ(db.number("SELECT count(*) FROM awaiting_render"), 0);
  // Joining the two columns checks in one query that the resolution is filled in and that the
  // workspace came over from the waiting row.
  EXPECT_EQ(db.text("SELECT resolution || ' ' || workspace_id FROM pending_uploads WHERE address = 'cafe'"), "low ws");
}

// A failing step names itself, and the call leaves no row change behind.
TEST(PreviewCacheRenders, FailedStepsNameTheirStepAndUndoTheCall) {
  // The three calls differ in their set-up and in what must be left afterwards, so each case names
  // the one it blocks.
  enum class Call { store, promote, read_vanished };
  struct Case {
    const char* blocked;  // the trigger event that raises
    const char* step;
    Call call;
  };
  // The step names are part of the error text, so renaming a step in the cache means changing it
  // here. The same table can belong to different steps: an update of cache_meta is "charge image"
  // while storing and "release image" while repairing.
  const Case cases[] = {
      {"INSERT ON images", "insert image", Call::store},
      {"UPDATE ON cache_meta", "charge image", Call::store},
      {"INSERT ON renders", "insert render", Call::store},
      {"INSERT ON pending_uploads", "move awaiting render", Call::store},
      {"DELETE ON awaiting_render", "clear awaiting render", Call::store},
      {"INSERT ON renders", "promote render", Call::promote},
      {"INSERT ON pending_uploads", "move awaiting render", Call::promote},
      {"DELETE ON renders", "drop stale render", Call::read_vanished},
      {"DELETE ON images", "delete image", Call::read_vanished},
      {"UPDATE ON cache_meta", "release image", Call::read_vanished},
  };
  const auto version = ContentLocator::content("cafe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    vossel::testing::TempDir dir;
    auto cache = open_ok(dir.path());
    std::optional<fs::path> picture;
    // A promotion needs a source render, and a repair needs a stored picture that can vanish. Both
    // are made before the trigger exists, since it would block them as well.
    if (c.call == Call::promote) {
      ASSERT_TRUE(cache->store_render(kWork, kLow, picture_of(5, 1), std::nullopt));
    }
    if (c.call == Call::read_vanished) {
      auto stored = cache->store_render(version, kLow, picture_of(5, 1), std::nullopt);
      ASSERT_TRUE(stored && *stored);
      picture = *stored;
    }
    {
      RawDb db(dir.path() / "file-metadata.db");
      db.exec("INSERT INTO awaiting_render VALUES ('ws', 'sp', 'cafe', 1)");
      // RAISE(ABORT) undoes just the statement that failed and leaves the transaction open, so
      // what earlier steps changed is gone only if the cache rolls back.
      db.exec(std::string("CREATE TRIGGER blocked BEFORE ") + c.blocked + " BEGIN SELECT RAISE(ABORT, 'no'); END");
    }
    // Starts out as success and takes over an error if the call gives one, which lets the three
    // kinds of call share the checks below.
    CacheResult<void> result;
    if (c.call == Call::store) {
      auto r = cache->store_render(version, kLow, picture_of(5, 1), std::nullopt);
      if (!r) result = std::unexpected(r.error());
    } else if (c.call == Call::promote) {
      result = cache->promote_render(kWork, {version});
    } else {
      // With its file gone, reading the render enters the repair path, where the blocked step
      // waits.
      fs::remove(*picture);
      auto r = cache->touch_render_entry(version, kLow);
      if (!r) result = std::unexpected(r.error());
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), std::string("extraction failed: ") + c.step + ": no");
    RawDb db(dir.path() / "file-metadata.db");
    // A failed store leaves no render and no bytes. The other two calls began with one render of 5
    // bytes, and both numbers must be as before, even for the repair, whose picture file really is
    // missing.
    EXPECT_EQ(db.number("SELECT count(*) FROM renders"), c.call == Call::store ? 0 : 1);
    EXPECT_EQ(db.number("SELECT total_bytes FROM cache_meta"), c.call == Call::store ? 0 : 5);
    // The waiting upload must still be waiting in all cases: neither removed nor already copied to
    // pending_uploads.
    EXPECT_EQ(db.number("SELECT count(*) FROM awaiting_render"), 1);
    EXPECT_EQ(db.number("SELECT count(*) FROM pending_uploads"), 0);
  }
}

TEST(PreviewCacheOverrides, ChoicesReplacePinAndClear) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  // The backslash is deliberate: the rows and the later lookups use art/a.png, so the cache has to
  // normalise the path when it takes the choice.
  const FileThumbnailRef file{"art\\a.png", ProjectId{1}};
  const std::string project = project_id_text(file.project);
  auto first = cache->set_render_override(kWork, kLow, png_like_picture(600, 300, 10), file);
  ASSERT_TRUE(first && *first);
  {
    RawDb db(dir.path() / "file-metadata.db");
    // A chosen picture is scaled to fit an edge of 256: 600 × 300 becomes 256 × 128.
    EXPECT_EQ(db.number("SELECT width FROM images"), 256);
    EXPECT_EQ(db.number("SELECT height FROM images"), 128);
    // Marks the choice as synced. Choosing another picture must remove this mark, which the count
    // of 0 below confirms.
    db.exec("INSERT INTO synced_overrides VALUES ('" + project + "', 'art/a.png', '', 'low')");
  }
  auto second = cache->set_render_override(kWork, kLow, png_like_picture(600, 300, 20), file);
  ASSERT_TRUE(second && *second);
  // Replacing the choice left the first picture unused, so its file is deleted at once and does
  // not wait for eviction.
  EXPECT_FALSE(fs::exists(**first));
  {
    RawDb db(dir.path() / "file-metadata.db");
    EXPECT_EQ(db.number("SELECT count(*) FROM overrides"), 1);
    EXPECT_EQ(db.number("SELECT count(*) FROM synced_overrides"), 0);
  }
  auto pinned = cache->pin_override_to_version(file, "v1", kLow, false);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(*pinned);
  // Pinning again changes nothing and returns false, because v1 already has a pin and the last
  // argument does not ask for it to be replaced.
  EXPECT_FALSE(*cache->pin_override_to_version(file, "v1", kLow, false));
  EXPECT_FALSE(*cache->pin_override_to_version(file, "000", kLow, false));
  // A file with no choice has nothing to pin: that is false, not an error.
  EXPECT_FALSE(*cache->pin_override_to_version(FileThumbnailRef{"other", ProjectId{1}}, "v1", kLow, false));
  ASSERT_TRUE(cache->store_render(ContentLocator::content("v1"), kLow, picture_of(10, 9), nlohmann::json{{"k", 1}}));
  auto for_file = cache->read_render_for_file(file, "v1", kLow);
  ASSERT_TRUE(for_file && *for_file);
  // The picture and the metadata come from different places: the pin supplies the picture and the
  // render of v1 the metadata. The render's own picture of 10 bytes is passed over.
  EXPECT_EQ((*for_file)->picture->path, **second);
  EXPECT_EQ(*(*for_file)->metadata, (nlohmann::json{{"k", 1}}));
  // No choice was stored at this larger resolution, so the read falls back to the low one.
  auto wide = cache->read_override_image(project, "art/a.png", "", ThumbnailResolution::high_of(1024));
  ASSERT_TRUE(wide && *wide);
  EXPECT_EQ(**wide, **second);
  // Without a version the call clears just the working choice.
  EXPECT_TRUE(*cache->clear_override(project, "art/a.png", std::nullopt));
  auto still = cache->read_override_image(project, "art/a.png", "v1", kLow);
  ASSERT_TRUE(still && *still);  // the pin stays
  EXPECT_EQ(*cache->has_overrides({file}), std::vector<bool>{false});
  EXPECT_TRUE(*cache->clear_override(project, "art/a.png", std::string("v1")));
  // The pin went with the call before, so there is nothing left to clear and the answer is false.
  EXPECT_FALSE(*cache->clear_override(project, "art/a.png", std::string("v1")));
  auto after = cache->read_render_for_file(file, "v1", kLow);
  ASSERT_TRUE(after && *after);
  // With the pin gone, the version shows the picture of its own render again.
  EXPECT_NE((*after)->picture->path, **second);
}

// A chosen picture cut short on disk (a power cut: picture files are not
// synced) is not shown: the file reads as having no choice, and the
// content's own render stands in.
TEST(PreviewCacheOverrides, ACutShortChosenPictureIsNotShown) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  const FileThumbnailRef file{"art/a.png", ProjectId{1}};
  const std::string project = project_id_text(file.project);
  auto chosen = cache->set_render_override(kWork, kLow, png_like_picture(600, 300, 10), file);
  ASSERT_TRUE(chosen && *chosen);
  ASSERT_TRUE(*cache->pin_override_to_version(file, "v1", kLow, false));
  auto own = cache->store_render(ContentLocator::content("v1"), kLow, picture_of(10, 9), std::nullopt);
  ASSERT_TRUE(own && *own);
  // The working choice and the pin refer to the same picture, so damaging one file affects both,
  // and the loop expects nothing to be shown for either.
  fs::resize_file(**chosen, fs::file_size(**chosen) / 2);
  for (const char* version : {"", "v1"}) {
    auto shown = cache->read_override_image(project, "art/a.png", version, kLow);
    ASSERT_TRUE(shown) << version;
    EXPECT_FALSE(*shown) << version;
  }
  auto for_file = cache->read_render_for_file(file, "v1", kLow);
  ASSERT_TRUE(for_file && *for_file && (*for_file)->picture);
  EXPECT_EQ((*for_file)->picture->path, **own);
}

TEST(PreviewCacheOverrides, WithoutAFileTheChoiceIsAnAutomaticRender) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  auto stored = cache->set_render_override(kBlob, kLow, png_like_picture(16, 16, 3), std::nullopt);
  ASSERT_TRUE(stored && *stored);
  // With no file to attach the choice to, the picture is stored as a render of the content itself
  // and found by the ordinary lookup.
  EXPECT_EQ(cache->cached_image_path(kBlob, kLow), **stored);
  auto bad = cache->set_render_override(kBlob, kLow, std::vector<std::uint8_t>{1, 2, 3}, std::nullopt);
  // Input that does not decode is refused as an error; just the beginning is compared, as the rest
  // is the decoder's reason.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("extraction failed: custom thumbnail decode: ")) << bad.error().text();
}

// A change of a choice that fails while releasing the old picture rolls its
// rows back to that picture, whose file must still be there to show.
TEST(PreviewCacheOverrides, FailedChangeKeepsTheChosenPicture) {
  // Three changes that release a picture: choosing another one, moving an existing pin to the
  // current choice, and clearing.
  enum class Call { replace, pin_replace, clear };
  for (const Call call : {Call::replace, Call::pin_replace, Call::clear}) {
    SCOPED_TRACE(static_cast<int>(call));
    vossel::testing::TempDir dir;
    auto cache = open_ok(dir.path());
    const FileThumbnailRef file{"a.png", ProjectId{3}};
    const std::string project = project_id_text(file.project);
    const std::string version = call == Call::pin_replace ? "v1" : "";
    auto first = cache->set_render_override(kWork, kLow, png_like_picture(60, 30, 10), file);
    ASSERT_TRUE(first && *first);
    // The first picture gets pinned and then a second one becomes the working choice. From then on
    // the pin alone refers to the first, so replacing the pin releases it.
    if (call == Call::pin_replace) {
      ASSERT_TRUE(*cache->pin_override_to_version(file, "v1", kLow, false));
      ASSERT_TRUE(cache->set_render_override(kWork, kLow, png_like_picture(60, 30, 20), file));
    }
    // The trigger is added after the set-up and refuses to delete picture rows, the step at which
    // the old picture is released. The temporary RawDb closes its connection at the end of the
    // statement.
    RawDb(dir.path() / "file-metadata.db")
        .exec("CREATE TRIGGER blocked BEFORE DELETE ON images BEGIN SELECT RAISE(ABORT, 'no'); END");
    std::string error;
    if (call == Call::replace) {
      auto r = cache->set_render_override(kWork, kLow, png_like_picture(60, 30, 30), file);
      if (!r) error = r.error().text();
    } else if (call == Call::pin_replace) {
      // Passing true asks for an existing pin to be replaced; with false the call would return
      // without touching it, and the trigger would not be met.
      auto r = cache->pin_override_to_version(file, "v1", kLow, true);
      if (!r) error = r.error().text();
    } else {
      auto r = cache->clear_override(project, "a.png", std::nullopt);
      if (!r) error = r.error().text();
    }
    EXPECT_EQ(error, "extraction failed: delete image: no");
    // The file may be deleted only after the transaction has committed. Deleted earlier, the
    // restored row would point at nothing.
    EXPECT_TRUE(fs::exists(**first));
    auto shown = cache->read_override_image(project, "a.png", version, kLow);
    ASSERT_TRUE(shown && *shown);
    EXPECT_EQ(**shown, **first);
  }
}

// A failure after one picture of the change was released (here the second
// of two a clear releases) keeps the first one's file for the rows the
// rollback restores.
TEST(PreviewCacheOverrides, AChangeFailingAfterAReleaseKeepsEveryPicture) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  const FileThumbnailRef file{"a.png", ProjectId{3}};
  const std::string project = project_id_text(file.project);
  auto pinned = cache->set_render_override(kWork, kLow, png_like_picture(60, 30, 10), file);
  ASSERT_TRUE(pinned && *pinned);
  ASSERT_TRUE(*cache->pin_override_to_version(file, "v1", kLow, false));
  auto working = cache->set_render_override(kWork, kLow, png_like_picture(60, 30, 20), file);
  ASSERT_TRUE(working && *working);
  // The two pictures must differ: with equal bytes they would be one row, and there would be no
  // second release to fail.
  ASSERT_NE(**pinned, **working);
  // The first picture's release goes through; the second one's is refused.
  RawDb(dir.path() / "file-metadata.db")
      .exec("CREATE TABLE seen (n INTEGER); INSERT INTO seen VALUES (0);"
            "CREATE TRIGGER second_blocked BEFORE DELETE ON images BEGIN UPDATE seen SET n = n + 1;"
            " SELECT RAISE(ABORT, 'no') WHERE (SELECT n FROM seen) > 1; END");
  // Clearing with a version releases the pin and the working choice together. The first deletion
  // raises the counter to 1 and passes; the second raises it to 2 and is aborted.
  auto cleared = cache->clear_override(project, "a.png", std::string("v1"));
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().text(), "extraction failed: delete image: no");
  // Both choices must be readable again, including the one whose release had gone through before
  // the failure.
  for (const std::string version : {"", "v1"}) {
    SCOPED_TRACE(version);
    auto shown = cache->read_override_image(project, "a.png", version, kLow);
    ASSERT_TRUE(shown && *shown);
    EXPECT_TRUE(fs::exists(**shown));
  }
}

// A chosen picture goes through the same encoder as every drawn thumbnail:
// reduced to the resolution's edge with colour weighed by alpha, so columns
// of clear red between opaque blue ones leave no red behind.
TEST(PreviewCacheOverrides, ChosenPictureIsReducedByTheThumbnailEncoder) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  const std::uint32_t w = 2048, h = 1024;  // more than four times the low edge: reduced in two steps
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 0);
  // The width is even, so odd and even pixel numbers form columns: odd ones are opaque blue, even
  // ones red with alpha left at 0.
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    std::uint8_t* p = &rgba[i * 4];
    if (i % 2) p[2] = 255, p[3] = 255;
    else p[0] = 255;
  }
  std::vector<std::uint8_t> png;  // PNG keeps the colour of clear pixels, as a lossless WebP need not
  stbi_write_png_to_func([](void* to, void* data, int n) {
    auto& out = *static_cast<std::vector<std::uint8_t>*>(to);
    out.insert(out.end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + n);
  }, &png, static_cast<int>(w), static_cast<int>(h), 4, rgba.data(), static_cast<int>(w * 4));
  ASSERT_FALSE(png.empty());
  auto stored = cache->set_render_override(kBlob, kLow, png, std::nullopt);
  ASSERT_TRUE(stored && *stored);
  std::ifstream in(**stored, std::ios::binary);
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto back = decode_rendered_picture(file);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->width, 256u);
  ASSERT_EQ(back->height, 128u);
  // Alpha averages 0 and 255 to 127. Weighed by alpha, the clear red counts for nothing and blue
  // stays at 255; a plain average of the channels would leave about 127 of each.
  for (std::size_t i = 0; i < back->pixels.size(); i += 4) {
    ASSERT_EQ(back->pixels[i], 0) << "red at pixel " << i / 4;
    ASSERT_EQ(back->pixels[i + 2], 255) << "pixel " << i / 4;
    ASSERT_EQ(back->pixels[i + 3], 127) << "pixel " << i / 4;
  }
}

TEST(PreviewCachePending, RowsRoundTripWithoutSplittingNames) {
  vossel::testing::TempDir dir;
  auto cache = open_ok(dir.path());
  ASSERT_TRUE(cache->add_pending_promotion("c1", "/repo", {"a.png", "b\nc.png", "d/e.png"}));
  // The same commit and repository again: the new list replaces the earlier one and does not add
  // to it.
  ASSERT_TRUE(cache->add_pending_promotion("c1", "/repo", {"x.png"}));
  ASSERT_TRUE(cache->add_pending_promotion("c2", "/repo", {}));
  ASSERT_TRUE(cache->add_pending_promotion("c3", "/other", {"y"}));
  auto rows = cache->load_pending_promotions("/repo");
  ASSERT_TRUE(rows);
  // c1 and c2 are returned; c3 belongs to another repository. A promotion with no paths still
  // comes back as a row.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].commit_id, "c1");
  EXPECT_EQ((*rows)[0].staged_paths, std::vector<std::string>{"x.png"});
  EXPECT_TRUE((*rows)[1].staged_paths.empty());
  ASSERT_TRUE(cache->add_pending_promotion("c4", "/repo", {"a.png", "b\nc.png", "d/e.png"}));
  rows = cache->load_pending_promotions("/repo");
  // The name with a line break is left out of the list. It must not come back as the two names "b"
  // and "c.png", which would be different files.
  EXPECT_EQ(rows->back().staged_paths, (std::vector<std::string>{"a.png", "d/e.png"}));
  ASSERT_TRUE(cache->delete_pending_promotion("c1", "/repo"));
  // Deleting a row that does not exist counts as success.
  ASSERT_TRUE(cache->delete_pending_promotion("missing", "/repo"));
  EXPECT_EQ(cache->load_pending_promotions("/repo")->size(), 2u);
}

// A picture of the two-process test is `size` copies of one byte: a file
// that is shorter, longer or mixed was torn by a writer.
bool sharing_picture_is_whole(const fs::path& file, std::int64_t expected_size = -1) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return true;  // released after the path was read: gone, not damaged
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A negative expected size means that the size is not known, and just the range below applies.
  if (expected_size >= 0 && static_cast<std::int64_t>(bytes.size()) != expected_size) return false;
  // The writers use sizes of 100 + i % 7, so 100 to 106. The size is tested first, which also
  // guarantees that bytes[0] exists.
  return bytes.size() >= 100 && bytes.size() <= 106 && bytes.find_first_not_of(bytes[0]) == std::string::npos;
}

// Two processes store, read, refresh and promote renders of the same
// pictures at once (each round's picture is the same in both, so they write
// the same picture names). With a small budget eviction runs all the time;
// with a large one nothing may be lost.
void run_two_sharing_processes(const fs::path& folder, std::uint64_t budget) {
  { auto cache = open_ok(folder); }
  constexpr int kRounds = 200;
  // Runs in both processes, so it reports through stderr and its result: a gtest failure recorded
  // in the child would not reach the parent.
  auto work = [&](int who) -> bool {
    // Each process opens the cache itself after the fork, because an SQLite connection must not be
    // carried across one.
    auto cache = open_thumbnail_cache(folder, budget);
    auto fail = [&](int round, const char* step, const std::string& why) {
      std::fprintf(stderr, "process %d, round %d, %s: %s\n", who, round, step, why.c_str());
      return false;
    };
    if (!cache) return fail(-1, "open", cache.error().text());
    const std::string mine = "p" + std::to_string(who) + "-", theirs = "p" + std::to_string(1 - who) + "-";
    for (int i = 0; i < kRounds; ++i) {
      // Twenty keys for each process, rewritten ten times over the 200 rounds, so that stores keep
      // replacing pictures which the other process may be reading.
      const auto loc = ContentLocator::content(mine + std::to_string(i % 20));
      auto stored = (*cache)->store_render(loc, kLow, picture_of(100 + i % 7, static_cast<std::uint8_t>(i)),
                                           nlohmann::json{{"i", i}});
      if (!stored) return fail(i, "store", stored.error().text());
      if (*stored && !sharing_picture_is_whole(**stored)) return fail(i, "store", "damaged picture");
      // Reads the other process's keys. Finding nothing is fine, since the row may not have been
      // written yet or may have been evicted; an error or a torn picture is not.
      auto read = (*cache)->touch_render_entry(ContentLocator::content(theirs + std::to_string(i % 20)), kLow);
      if (!read) return fail(i, "read", read.error().text());
      if (*read && (*read)->picture && !sharing_picture_is_whole((*read)->picture->path))
        return fail(i, "read", "damaged picture");
      auto promoted = (*cache)->promote_render(loc, {ContentLocator::content("q" + mine + std::to_string(i % 5))});
      if (!promoted) return fail(i, "promote", promoted.error().text());
    }
    return true;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running destructors or gtest's shutdown, so it cannot remove the
  // temporary folder that the parent still uses.
  if (child == 0) ::_exit(work(1) ? 0 : 1);
  const bool mine = work(0);
  int status = 0;
  // The parent finishes its own rounds first and then waits, so the checks below see the database
  // with both writers done.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(mine);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  RawDb db(folder / "file-metadata.db");
  EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
  // The running total is adjusted by both processes; it must equal the sum over the picture rows,
  // or the budget would drift with every lost update.
  EXPECT_EQ(db.number("SELECT total_bytes FROM cache_meta"), db.number("SELECT COALESCE(SUM(byte_size), 0) FROM images"));
  EXPECT_EQ(db.number("SELECT count(*) FROM renders r WHERE image_sha IS NOT NULL AND NOT EXISTS (SELECT 1 FROM images i WHERE i.sha = r.image_sha)"), 0);
  auto cache = open_ok(folder, budget);
  ASSERT_TRUE(cache);
  // Walks the rows from the last offset down to 0. Every picture still listed must have its file,
  // at exactly the recorded size.
  for (std::int64_t n = db.number("SELECT count(*) FROM images"); n > 0; --n) {
    const std::string rel = db.text("SELECT rel_path FROM images ORDER BY sha LIMIT 1 OFFSET " + std::to_string(n - 1));
    const std::int64_t size =
        db.number("SELECT byte_size FROM images ORDER BY sha LIMIT 1 OFFSET " + std::to_string(n - 1));
    EXPECT_TRUE(fs::exists(cache->image_folder() / rel)) << rel;
    EXPECT_TRUE(sharing_picture_is_whole(cache->image_folder() / rel, size)) << rel;
  }
  // With the small budget, renders may rightly have been evicted, so the check that nothing was
  // lost applies to the large one alone.
  if (budget < CACHE_MAX_BYTES) return;
  for (int who = 0; who < 2; ++who)
    for (int k = 0; k < 20; ++k) {
      const std::string key = "p" + std::to_string(who) + "-" + std::to_string(k);
      auto row = cache->touch_render_entry(ContentLocator::content(key), kLow);
      ASSERT_TRUE(row) << key << ": " << row.error().text();
      ASSERT_TRUE(*row && (*row)->picture) << key << " was lost";
      // The last round to write key k is 180 + k. For k = 5 that is round 185, as 185 % 20 = 5, so
      // the metadata must say 185 and the size be 100 + 185 % 7 = 103.
      EXPECT_EQ((*row)->metadata, (nlohmann::json{{"i", kRounds - 20 + k}})) << key;
      EXPECT_TRUE(sharing_picture_is_whole((*row)->picture->path, 100 + (kRounds - 20 + k) % 7)) << key;
    }
}

TEST(PreviewCacheSharing, TwoProcessesWriteAtOnceWithoutDamage) {
  // 4096 bytes hold about 40 of these pictures, while the rounds produce 200 different ones.
  for (const std::uint64_t budget : {std::uint64_t{4096}, CACHE_MAX_BYTES}) {
    SCOPED_TRACE(budget);
    vossel::testing::TempDir dir;
    run_two_sharing_processes(dir.path(), budget);
  }
}

TEST(ContentLocatorText, FormsRoundTrip) {
  for (const auto& loc : {kWork, kBlob, ContentLocator::revision("r1", "a/b")})
    EXPECT_EQ(parse_content_locator(format_content_locator(loc)), loc);
  EXPECT_EQ(format_content_locator(kWork), "wc:10_1700000000000:art/a.png");
  EXPECT_FALSE(parse_content_locator("file:x"));
  // The bytes of the id are printed in order as hex digits, grouped 8-4-4-4-12; those not given in
  // the braces are zero.
  EXPECT_EQ(project_id_text(ProjectId{0xab}), "ab000000-0000-0000-0000-000000000000");
}

TEST(ContentLocatorText, OnlyTheFirstSeparatorSplitsAndPrefixesAreExact) {
  const std::optional<ContentLocator> none;
  // The first bar or colon after the revision or stamp is the separator, and later ones belong to
  // the path: "ver:r1|a|b" is revision r1 with path "a|b". Without a separator there is no
  // locator. A prefix in capitals or after a space is not recognised.
  const std::pair<std::string_view, std::optional<ContentLocator>> cases[] = {
      {"ver:r1|", ContentLocator::revision("r1", "")},
      {"ver:r1|a|b", ContentLocator::revision("r1", "a|b")},
      {"ver:r1", none},
      {"blob:", ContentLocator::content("")},
      {"blob", none},
      {"blobx", none},
      {"wc:10_5:a:b", ContentLocator::working_copy("10_5", "a:b")},
      {"wc:10_5", none},
      {"VER:r1|a", none},
      {" blob:x", none},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_content_locator(text), want) << text;
}

TEST(ContentLocatorText, WorkingCopyLocatorsFollowTheFile) {
  vossel::testing::TempDir dir;
  EXPECT_EQ(normalize_relative_path("a\\b\\c.png"), "a/b/c.png");
  EXPECT_FALSE(working_copy_locator(dir.path(), "missing.png"));
  const auto file = dir.path() / "art\\a.png";  // one name on this system
  std::ofstream(file) << "abc";
  auto first = working_copy_locator(dir.path(), "art\\a.png");
  ASSERT_TRUE(first);
  // The file is found under its real name, backslash included, while the path handed back for the
  // locator has a forward slash.
  EXPECT_EQ(first->second, "art/a.png");
  // The stamp starts with the file size, three bytes for "abc".
  EXPECT_TRUE(first->first.starts_with("3_")) << first->first;
  // Moving the modification time back by ten seconds leaves the size alone, so the stamp can
  // differ only in its time part.
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::seconds(10));
  auto older = working_copy_locator(dir.path(), "art\\a.png");
  ASSERT_TRUE(older);
  EXPECT_NE(older->first, first->first);
  std::ofstream(file, std::ios::app) << "d";
  EXPECT_TRUE(working_copy_locator(dir.path(), "art\\a.png")->first.starts_with("4_"));
  // A NUL byte would make the system read the file named by the text before it.
  EXPECT_FALSE(working_copy_locator(dir.path(), std::string("art\\a.png\0x", 11)));
}

TEST(ContentLocatorText, WorkingCopyStampsCountMillisecondsFrom1970) {
  vossel::testing::TempDir dir;
  const auto file = dir.path() / "a.png";
  std::ofstream(file) << "abc";
  // Parts of a millisecond are cut off: 123456789 ns count as 123. Times before 1970 become 0
  // instead of a negative number. The year 2300 lies beyond what a 64-bit count of nanoseconds
  // from 1970 can hold, which ends in 2262.
  const struct {
    std::int64_t seconds;
    long nanos;
    std::string_view stamp;
  } cases[] = {
      {1'700'000'000, 123'456'789, "3_1700000000123"},
      {0, 7'000'000, "3_7"},
      {-10, 0, "3_0"},
      {-11'700'000'000, 0, "3_0"},  // year 1599
      {10'413'792'000, 5'000'000, "3_10413792000005"},  // year 2300
  };
  int checked = 0;
  for (const auto& c : cases) {
    // utimensat takes the access time and then the modification time; both get the same value.
    const struct timespec times[2] = {{c.seconds, c.nanos}, {c.seconds, c.nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // A file system may store a distant year as another time. The stamp would then be right for
    // the stored time but not for this case, so the case is skipped.
    if (st.st_mtim.tv_sec != c.seconds) continue;  // beyond what this file system keeps
    auto locator = working_copy_locator(dir.path(), "a.png");
    ASSERT_TRUE(locator) << c.stamp;
    EXPECT_EQ(locator->first, c.stamp);
    ++checked;
  }
  // Guards against a run in which the skip above leaves out so many cases that the test passes
  // without having checked much.
  EXPECT_GE(checked, 3);
  // The path names the folder itself; a locator is made for files, so there is none.
  EXPECT_FALSE(working_copy_locator(dir.path(), "."));
}

}  // namespace
}  // namespace tw2::file_metadata
