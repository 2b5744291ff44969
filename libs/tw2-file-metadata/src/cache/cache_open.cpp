/*
 * Opens the on-disk thumbnail cache and brings its SQLite file to the current schema before a
 * handle is given out. open_thumbnail_cache takes a shared lock on a side file, then open_database
 * reads the version and creates, migrates or rebuilds the tables in one transaction. A corrupt
 * database takes a longer path: under the exclusive lock the files are moved aside, a new database
 * is made and carry_overrides copies what it can still read into it. The lock has to outlive the
 * connection, so State and ThumbnailCache tear down in a fixed order.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <openssl/sha.h>

#include "cache/cache_state.hpp"

namespace tw2::file_metadata {
namespace fs = std::filesystem;
using cache_detail::sql_error;

// Tests the two cache-specific kinds first and takes what remains as an ExtractError. std::get
// throws if the variant holds something else, so a further kind needs its own branch above the
// last line.
std::string ThumbnailCacheError::text() const {
  if (const auto* n = std::get_if<TooNew>(&error))
    return "thumbnail cache schema " + std::to_string(n->found) + " is newer than this build knows (" +
           std::to_string(n->supported) + ")";
  if (const auto* c = std::get_if<Corrupt>(&error)) return "thumbnail cache is corrupt: " + c->message;
  return std::get<ExtractError>(error).text();
}

namespace {

// The tables in the shape of version 14; create_schema stamps them so and migrate adds the rest. A
// new column belongs in a further migration: added here, it would reach new and rebuilt caches but
// not existing ones at 14 or later. With foreign keys on, an images row cannot go while renders or
// overrides still name it. The CHECK (id = 1) tables can hold one row at most.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE images (
  sha TEXT PRIMARY KEY,
  rel_path TEXT NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  byte_size INTEGER NOT NULL
);
CREATE TABLE renders (
  content_key TEXT NOT NULL,
  content_kind TEXT NOT NULL CHECK (content_kind IN ('version', 'workdir')),
  resolution TEXT NOT NULL,
  image_sha TEXT REFERENCES images(sha),
  metadata TEXT,
  created_at INTEGER NOT NULL,
  used_at INTEGER NOT NULL,
  PRIMARY KEY (content_key, resolution)
);
CREATE TABLE overrides (
  project TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  version TEXT NOT NULL,
  resolution TEXT NOT NULL,
  image_sha TEXT NOT NULL REFERENCES images(sha),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (project, rel_path, version, resolution)
);
CREATE TABLE cache_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  total_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE pending_promotions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  commit_id TEXT NOT NULL,
  repo_path TEXT NOT NULL,
  staged_paths TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (commit_id, repo_path)
);
CREATE TABLE schema_version (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL
);
CREATE INDEX idx_renders_eviction ON renders(used_at ASC);
CREATE INDEX idx_renders_image ON renders(image_sha);
CREATE INDEX idx_overrides_image ON overrides(image_sha);
CREATE INDEX idx_overrides_file ON overrides(project, rel_path);
)sql";

// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default, which also fills
// the existing rows with 'auto'. The statement has no IF NOT EXISTS form and fails when run twice,
// so the version stamp has to guard it.
constexpr const char* kAddRenderSource =
    "ALTER TABLE renders ADD COLUMN source TEXT NOT NULL DEFAULT 'auto' CHECK (source IN ('auto', 'explicit'));";

// The key of pending_override_ops leaves out `op`, so a 'put' and a 'delete' for the same address
// cannot both be queued. synced_overrides has the same four-part key as overrides, which lets a
// mark be found from its override.
constexpr const char* kCreateSharingTables = R"sql(
CREATE TABLE IF NOT EXISTS pending_uploads (
  workspace_id TEXT NOT NULL,
  server_project_id TEXT NOT NULL,
  address TEXT NOT NULL,
  resolution TEXT NOT NULL,
  queued_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server_project_id, address, resolution)
);
CREATE TABLE IF NOT EXISTS pending_override_ops (
  workspace_id TEXT NOT NULL,
  server_project_id TEXT NOT NULL,
  local_project TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  local_rel_path TEXT NOT NULL,
  address TEXT NOT NULL,
  op TEXT NOT NULL CHECK (op IN ('put', 'delete')),
  queued_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server_project_id, rel_path, address)
);
CREATE TABLE IF NOT EXISTS synced_overrides (
  project TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  version TEXT NOT NULL,
  resolution TEXT NOT NULL,
  PRIMARY KEY (project, rel_path, version, resolution)
);
CREATE TABLE IF NOT EXISTS download_claims (
  content_key TEXT NOT NULL,
  resolution TEXT NOT NULL,
  owner TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (content_key, resolution)
);
)sql";

// AUTOINCREMENT keeps `seq` from being reused after rows are deleted, so a later notice has a
// higher number than any before it.
constexpr const char* kCreateAwaitingAndNotices = R"sql(
CREATE TABLE IF NOT EXISTS awaiting_render (
  workspace_id TEXT NOT NULL,
  server_project_id TEXT NOT NULL,
  address TEXT NOT NULL,
  queued_at INTEGER NOT NULL,
  PRIMARY KEY (server_project_id, address)
);
CREATE TABLE IF NOT EXISTS cache_notices (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  project TEXT,
  rel_path TEXT,
  key TEXT NOT NULL,
  at INTEGER NOT NULL
);
)sql";

// The table without `image_sha`; migrate_to_18 adds that column. Both migrate and migrate_to_18
// run this text, and IF NOT EXISTS makes the second run harmless.
constexpr const char* kCreatePendingRenderDeletes = R"sql(
CREATE TABLE IF NOT EXISTS pending_render_deletes (
  workspace_id TEXT NOT NULL,
  server_project_id TEXT NOT NULL,
  address TEXT NOT NULL,
  queued_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server_project_id, address)
);
)sql";

// The index needs awaiting_render to exist, so this has to run after the step to version 15. The
// primary key of that table starts with server_project_id and does not serve a lookup by address
// alone.
constexpr const char* kCreateExplicitShared = R"sql(
CREATE TABLE IF NOT EXISTS explicit_shared (
  address TEXT NOT NULL PRIMARY KEY,
  image_sha TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS awaiting_render_address ON awaiting_render(address);
)sql";

// The tables this cache has ever created. A rebuild drops these and no
// others: a table of someone else's in the same file is not ours to remove,
// and names read from the file never become SQL.
constexpr const char* kDropOwnTables[] = {
    "DROP TABLE IF EXISTS \"renders\";",         "DROP TABLE IF EXISTS \"overrides\";",
    "DROP TABLE IF EXISTS \"images\";",          "DROP TABLE IF EXISTS \"cache_meta\";",
    "DROP TABLE IF EXISTS \"pending_promotions\";", "DROP TABLE IF EXISTS \"schema_version\";",
    "DROP TABLE IF EXISTS \"pending_uploads\";", "DROP TABLE IF EXISTS \"pending_override_ops\";",
    "DROP TABLE IF EXISTS \"synced_overrides\";", "DROP TABLE IF EXISTS \"download_claims\";",
    "DROP TABLE IF EXISTS \"awaiting_render\";", "DROP TABLE IF EXISTS \"cache_notices\";",
    "DROP TABLE IF EXISTS \"pending_render_deletes\";", "DROP TABLE IF EXISTS \"explicit_shared\";",
};
// Runs parallel to kDropOwnTables: entry i names the table that statement i drops, for the error
// text. The drop loop is bounded by the other array, so both need the same length and order.
constexpr const char* kOwnTableNames[] = {
    "renders",         "overrides",       "images",           "cache_meta",           "pending_promotions",
    "schema_version",  "pending_uploads", "pending_override_ops", "synced_overrides", "download_claims",
    "awaiting_render", "cache_notices",   "pending_render_deletes", "explicit_shared",
};

// Failures of opening: the corrupt kind is told apart so the caller can rebuild.
using OpenError = ThumbnailCacheError;

// Sorts a SQLite failure into Corrupt, which makes open_thumbnail_cache rebuild, or a plain
// ExtractError, which it hands to its caller. Failures while opening should pass through here, or
// damage would go unrecognised.
OpenError open_error(std::string_view context, const sqlite::Error& error) {
  if (error.corrupt()) return {ThumbnailCacheError::Corrupt{std::string(context) + ": " + error.message}};
  return {sql_error(context, error)};
}

std::expected<void, OpenError> run(sqlite::Database& db, const char* sql, std::string_view context) {
  if (auto r = db.execute(sql); !r) return std::unexpected(open_error(context, r.error()));
  return {};
}

// Gives the stored version, or an empty optional when the schema_version table or its row is
// absent; open_database takes the empty result as a database still to be created. The table is
// looked up in sqlite_master first because preparing a SELECT on a missing table is an error,
// which would look like a failed read.
std::expected<std::optional<std::int64_t>, OpenError> read_version(sqlite::Database& db) {
  auto probe = db.prepare("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_version')");
  if (!probe) return std::unexpected(open_error("read schema table", probe.error()));
  auto row = probe->step();
  if (!row) return std::unexpected(open_error("read schema table", row.error()));
  if (!*row || probe->int64(0) == 0) return std::optional<std::int64_t>{};
  auto version = db.prepare("SELECT version FROM schema_version WHERE id = 1");
  if (!version) return std::unexpected(open_error("read version", version.error()));
  auto vrow = version->step();
  if (!vrow) return std::unexpected(open_error("read version", vrow.error()));
  if (!*vrow) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(version->int64(0));
}

// `sql` must take the version as its ?1: create_schema passes an INSERT for the first stamp, the
// migrations pass kStampVersion.
std::expected<void, OpenError> stamp(sqlite::Database& db, std::int64_t version, const char* sql) {
  auto s = db.prepare(sql);
  if (!s) return std::unexpected(open_error("stamp version", s.error()));
  s->bind(1, version);
  if (auto r = s->run(); !r) return std::unexpected(open_error("stamp version", r.error()));
  return {};
}

// Leaves the database at version 14 with a byte counter of 0, so callers follow it with
// migrate(db, 14). It has to run inside the caller's transaction, since a half-made schema would
// make the plain CREATE TABLE statements fail next time.
std::expected<void, OpenError> create_schema(sqlite::Database& db) {
  if (auto r = run(db, kCreateSchema, "create schema"); !r) return r;
  if (auto r = stamp(db, 14, "INSERT INTO schema_version (id, version) VALUES (1, ?1)"); !r) return r;
  return run(db, "INSERT INTO cache_meta (id, total_bytes) VALUES (1, 0)", "seed counter");
}

// An UPDATE that matches no row still succeeds, so this relies on the row that create_schema
// inserted.
constexpr const char* kStampVersion = "UPDATE schema_version SET version = ?1 WHERE id = 1";

// Can be repeated on a database already in this shape: the table is created only if absent and the
// column added only if the probe does not find it.
std::expected<void, OpenError> migrate_to_18(sqlite::Database& db) {
  if (auto r = run(db, kCreatePendingRenderDeletes, "create pending_render_deletes"); !r) return r;
  auto probe = db.prepare("SELECT EXISTS (SELECT 1 FROM pragma_table_info('pending_render_deletes') WHERE name = 'image_sha')");
  if (!probe) return std::unexpected(open_error("read pending_render_deletes columns", probe.error()));
  auto row = probe->step();
  if (!row) return std::unexpected(open_error("read pending_render_deletes columns", row.error()));
  if (!*row || probe->int64(0) == 0) {
    if (auto r = run(db, "ALTER TABLE pending_render_deletes ADD COLUMN image_sha TEXT",
                     "add pending_render_deletes.image_sha");
        !r)
      return r;
  }
  // The last stamp has to agree with kCacheSchemaVersion. Were it lower, each open would take the
  // write path again; were it higher, the next open would report TooNew.
  return stamp(db, 18, kStampVersion);
}

// Every migration whose starting version is at least `from`, in order.
std::expected<void, OpenError> migrate(sqlite::Database& db, std::int64_t from) {
  // The tests use the starting version and are not else-branches, so a database runs through its
  // own step and the later ones. From 16, for example, the first two blocks are skipped,
  // explicit_shared is created and stamped 17, and migrate_to_18 finishes. From 17 only that last
  // call runs.
  if (from <= 14) {
    if (auto r = run(db, kAddRenderSource, "add render source"); !r) return r;
    if (auto r = run(db, kCreateSharingTables, "create sharing tables"); !r) return r;
    if (auto r = run(db, kCreateAwaitingAndNotices, "create awaiting_render and cache_notices"); !r) return r;
    if (auto r = stamp(db, 15, kStampVersion); !r) return r;
  }
  if (from <= 15) {
    if (auto r = run(db, kCreatePendingRenderDeletes, "create pending_render_deletes"); !r) return r;
    if (auto r = stamp(db, 16, kStampVersion); !r) return r;
  }
  if (from <= 16) {
    if (auto r = run(db, kCreateExplicitShared, "create explicit_shared"); !r) return r;
    if (auto r = stamp(db, 17, kStampVersion); !r) return r;
  }
  return migrate_to_18(db);
}

enum class Outcome { created, current, migrated, rebuilt };
// `from` is the version found before a migration or rebuild, kept for the message on stderr; it
// stays 0 for a created or current database.
struct Opened {
  sqlite::Database db;
  Outcome outcome = Outcome::current;
  std::int64_t from = 0;
};

// Opens the file and returns a connection at the current schema with foreign keys on. A current
// database returns early without taking the write lock. Otherwise the version is read again inside
// the transaction and decides what is done, and a failure rolls the database back.
std::expected<Opened, OpenError> open_database(const fs::path& file, const fs::path& images) {
  auto db = sqlite::Database::open(file);
  if (!db) return std::unexpected(open_error("db open", db.error()));
  if (auto r = run(*db, "PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;", "pragmas"); !r)
    return std::unexpected(r.error());
  auto version = read_version(*db);
  if (!version) return std::unexpected(version.error());
  if (*version && **version > kCacheSchemaVersion)
    return std::unexpected(OpenError{ThumbnailCacheError::TooNew{**version, kCacheSchemaVersion}});
  if (*version && **version == kCacheSchemaVersion) return Opened{std::move(*db), Outcome::current, 0};

  // SQLite cannot change to WAL inside a transaction, so this comes before BEGIN. The mode is
  // stored in the file, which is why the early return above can skip it.
  if (auto r = run(*db, "PRAGMA journal_mode=WAL;", "journal mode"); !r) return std::unexpected(r.error());
  if (auto r = run(*db, "PRAGMA foreign_keys=OFF;", "fk off"); !r) return std::unexpected(r.error());
  if (auto r = run(*db, "BEGIN IMMEDIATE", "begin"); !r) {
    (void)db->execute("PRAGMA foreign_keys=ON;");
    return std::unexpected(r.error());
  }
  // The connection moves into `opened` here, and `db` must not be used below this line.
  Opened opened{std::move(*db), Outcome::current, 0};
  auto body = [&]() -> std::expected<void, OpenError> {
    // Another process may have finished the work while this one waited for the write lock. If both
    // saw version 15, the second now reads the current version, changes nothing and reports
    // Outcome::current.
    auto again = read_version(opened.db);
    if (!again) return std::unexpected(again.error());
    if (!*again) {
      if (auto r = create_schema(opened.db); !r) return r;
      opened.outcome = Outcome::created;
      return migrate(opened.db, 14);
    }
    const std::int64_t v = **again;
    if (v == kCacheSchemaVersion) return {};
    if (v > kCacheSchemaVersion)
      return std::unexpected(OpenError{ThumbnailCacheError::TooNew{v, kCacheSchemaVersion}});
    opened.from = v;
    // 14 is the oldest version migrate can start from. Anything lower falls through to the
    // rebuild, which drops the tables and starts again from create_schema.
    if (v >= 14) {
      opened.outcome = Outcome::migrated;
      return migrate(opened.db, v);
    }
    for (std::size_t i = 0; i < std::size(kDropOwnTables); ++i)
      if (auto r = run(opened.db, kDropOwnTables[i], std::string("drop ") + kOwnTableNames[i]); !r) return r;
    std::error_code ignored;
    // The images rows that named these files are dropped above. open_thumbnail_cache makes the
    // folder again once the open has succeeded.
    fs::remove_all(images, ignored);
    if (auto r = create_schema(opened.db); !r) return r;
    opened.outcome = Outcome::rebuilt;
    return migrate(opened.db, 14);
  };
  auto result = body();
  if (result) {
    if (auto c = opened.db.execute("COMMIT"); !c) {
      (void)opened.db.execute("ROLLBACK");
      result = std::unexpected(open_error("commit", c.error()));
    }
  } else {
    (void)opened.db.execute("ROLLBACK");
  }
  // Runs after success and failure alike, once the transaction has ended. An error from the body
  // or the commit is reported ahead of one from here.
  auto fk = run(opened.db, "PRAGMA foreign_keys=ON;", "fk on");
  if (!result) return std::unexpected(result.error());
  if (!fk) return std::unexpected(fk.error());
  return opened;
}

// Under WAL a commit need not reach the disk before the next one starts: a
// power cut may lose the last few renders (they are made again) but never
// the database's consistency, and other processes see every commit at once
// through the shared log either way. Every store otherwise waits on an
// fdatasync with the cache's lock held, which serialised a batch of
// thumbnails on the disk. Other journal modes keep the full sync, which they
// need.
void relax_commit_sync(sqlite::Database& db) {
  auto mode = db.prepare("PRAGMA journal_mode;");
  if (!mode) return;
  auto row = mode->step();
  if (!row || !*row || mode->text(0) != "wal") return;
  (void)db.execute("PRAGMA synchronous=NORMAL;");
}

// Appends to the file name itself, where operator/ would add a path component: "file-metadata.db"
// with "-wal" gives "file-metadata.db-wal", the name SQLite uses for the log.
fs::path with_suffix(const fs::path& file, const char* suffix) {
  fs::path out = file;
  out += suffix;
  return out;
}

// A picture carried over from a moved-aside file is trusted only when its
// bytes still have the name they are stored under.
bool bytes_match_name(const std::vector<std::uint8_t>& bytes, const std::string& sha) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string name;
  // The name is the first 16 bytes of the SHA-256 in lower-case hex, 32 characters in all; a
  // digest byte of 0xa3 adds "a3".
  for (int i = 0; i < 16; ++i) name += hex[digest[i] >> 4], name += hex[digest[i] & 15];
  return name == sha;
}

// Copies the chosen thumbnails still readable in the moved-aside database
// (and whose pictures are intact) into the new cache. Best effort: whatever
// cannot be read is left behind.
std::size_t carry_overrides(ThumbnailCache::State& state, const fs::path& aside_db, const fs::path& aside_images) {
  // The caller holds `state.mutex`, because in_transaction uses the connection without locking.
  // The old file is opened read-only, so it stays as evidence of what was there.
  auto old = sqlite::Database::open(aside_db, sqlite::Database::Mode::read_only);
  if (!old) return 0;
  auto rows = old->prepare(
      "SELECT o.project, o.rel_path, o.version, o.resolution, o.image_sha, o.created_at, i.rel_path, i.width, "
      "i.height FROM overrides o JOIN images i ON i.sha = o.image_sha");
  if (!rows) return 0;
  std::size_t carried = 0;
  for (;;) {
    auto row = rows->step();
    // The end of the rows and a read error both stop the loop; the rows already committed stay in
    // the new cache.
    if (!row || !*row) break;
    const std::string sha = rows->text(4);
    const fs::path picture_rel = rows->text(6);
    // The path comes from a damaged database, so it must not lead out of the moved folder.
    // "a/../../x" normalises to "../x" and is skipped, as is an absolute path, which operator/
    // would put in place of the folder.
    if (picture_rel.is_absolute() || picture_rel.lexically_normal().string().starts_with("..")) continue;
    std::ifstream in(aside_images / picture_rel, std::ios::binary);
    if (!in) continue;
    std::vector<std::uint8_t> bytes;
    // A folder of that name opens, and its first read throws.
    try {
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (!bytes_match_name(bytes, sha)) continue;
    // extension() includes the dot: ".webp" becomes "webp", and a name without an extension gives
    // an empty format.
    std::string format = picture_rel.extension().string();
    if (!format.empty()) format.erase(0, 1);
    EncodedPicture picture{std::move(bytes), format, static_cast<std::uint32_t>(rows->int64(7)),
                           static_cast<std::uint32_t>(rows->int64(8))};
    // Each override has its own transaction, so one that fails is rolled back alone and the loop
    // goes on. `rows` belongs to the old connection and stays on its current row until the next
    // step, so the lambda can still read from it.
    auto stored = cache_detail::in_transaction(state, "BEGIN IMMEDIATE", "begin", [&]() -> CacheResult<bool> {
      auto name = cache_detail::store_image(state, picture);
      if (!name) return std::unexpected(name.error());
      auto insert = state.db.prepare(
          "INSERT OR IGNORE INTO overrides (project, rel_path, version, resolution, image_sha, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      if (!insert) return std::unexpected(sql_error("carry override", insert.error()));
      insert->bind(1, rows->text(0)).bind(2, rows->text(1)).bind(3, rows->text(2)).bind(4, rows->text(3));
      // Binds the name store_image returned, since image_sha must reference a row in the new
      // images table. The old created_at is kept.
      insert->bind(5, *name).bind(6, rows->int64(5));
      if (auto r = insert->run(); !r) return std::unexpected(sql_error("carry override", r.error()));
      return true;
    });
    if (stored) ++carried;
  }
  return carried;
}

}  // namespace

std::expected<std::shared_ptr<ThumbnailCache>, ThumbnailCacheError> open_thumbnail_cache(const fs::path& folder,
                                                                                         std::uint64_t byte_budget) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ThumbnailCacheError{cache_detail::io_error(ec)});
  const fs::path db_path = folder / "file-metadata.db";
  const fs::path images = folder / "files";

  // Until cache_of runs, an early return destroys this State, which closes the connection and the
  // lock file.
  auto state = std::make_unique<ThumbnailCache::State>();
  state->image_folder = images;
  state->byte_budget = byte_budget;
  // The lock sits on a file of its own because the database file may be renamed during a rebuild.
  // O_CLOEXEC matters: an flock lasts while any copy of the descriptor is open, so an executed
  // child could otherwise keep it held.
  state->lock_fd = ::open((folder / "file-metadata.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (state->lock_fd < 0)
    return std::unexpected(ThumbnailCacheError{cache_detail::io_error(std::error_code(errno, std::generic_category()))});
  // Shared while the handle lives; a rebuild needs it exclusively.
  while (::flock(state->lock_fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  // Can be called once only, as it moves `state` into the handle; from then on the state is
  // reached through `cache->state()`.
  auto cache_of = [&](sqlite::Database db) {
    state->db = std::move(db);
    return std::make_shared<ThumbnailCache>(std::move(state));
  };

  auto opened = open_database(db_path, images);
  bool carry = false;
  // Only Corrupt leads to a rebuild. TooNew and ordinary errors leave the files untouched and are
  // returned further down.
  if (!opened && std::holds_alternative<ThumbnailCacheError::Corrupt>(opened.error().error)) {
    const std::string message = std::get<ThumbnailCacheError::Corrupt>(opened.error().error).message;
    // Another process still using the file would lose it under its feet, and
    // its picture folder with it: then the cache is left as it is and the
    // caller falls back to a private one.
    if (::flock(state->lock_fd, LOCK_EX | LOCK_NB) != 0) {
      while (::flock(state->lock_fd, LOCK_SH) != 0 && errno == EINTR) {
      }
      return std::unexpected(opened.error());
    }
    std::fprintf(stderr,
                 "thumbnail cache at %s is corrupt (%s); rebuilding it. The damaged file is kept as %s and the "
                 "custom thumbnails still readable in it are carried over.\n",
                 db_path.c_str(), message.c_str(), with_suffix(db_path, ".corrupt").c_str());
    // Each rename has its own error code, because the restore below puts back only what was really
    // moved.
    std::error_code ignored, db_moved, wal_moved, images_moved;
    fs::rename(db_path, with_suffix(db_path, ".corrupt"), db_moved);
    // A log left from an earlier rebuild has to go first. If there is no "-wal" to rename now, the
    // old one would otherwise sit beside the newly moved database and be taken for its log.
    fs::remove(with_suffix(db_path, ".corrupt-wal"), ignored);
    // "file-metadata.db.corrupt-wal" is the log name SQLite derives for
    // "file-metadata.db.corrupt", so carry_overrides also sees commits that had not reached the
    // main file.
    fs::rename(with_suffix(db_path, "-wal"), with_suffix(db_path, ".corrupt-wal"), wal_moved);
    fs::remove(with_suffix(db_path, "-shm"), ignored);
    // A directory cannot be renamed onto one that is not empty, so an earlier "files.corrupt" is
    // removed beforehand.
    fs::remove_all(folder / "files.corrupt", ignored);
    fs::rename(images, folder / "files.corrupt", images_moved);
    opened = open_database(db_path, images);
    carry = true;
    if (!opened) {
      // No new file could be made (a full disk, say). Left aside, the damaged
      // file and its pictures would sit beside the empty cache the next start
      // makes, their choices never carried over, and the next rebuild would
      // delete those pictures: they go back, so a later open sets them aside
      // again and carries the choices over.
      if (!db_moved) {
        // What stands at the path now is the failed new file's; a log of it
        // left beside the damaged file would be replayed into that file.
        fs::remove(with_suffix(db_path, "-wal"), ignored);
        fs::remove(with_suffix(db_path, "-shm"), ignored);
        // On POSIX the rename replaces whatever the failed open left at the path.
        fs::rename(with_suffix(db_path, ".corrupt"), db_path, ignored);
      }
      // An empty error code means the earlier rename succeeded, hence the negation. This comes
      // after the failed file's own log was removed, so the restored log is not deleted with it.
      if (!wal_moved) fs::rename(with_suffix(db_path, ".corrupt-wal"), with_suffix(db_path, "-wal"), ignored);
      if (!images_moved) fs::rename(folder / "files.corrupt", images, ignored);
    }
  }
  if (!opened) return std::unexpected(opened.error());
  relax_commit_sync(opened->db);
  // A rebuild has removed or renamed this folder, and a new cache has none yet.
  fs::create_directories(images, ec);
  if (ec) return std::unexpected(ThumbnailCacheError{cache_detail::io_error(ec)});
  if (opened->outcome == Outcome::migrated)
    std::fprintf(stderr, "thumbnail cache at %s migrated from version %lld.\n", db_path.c_str(),
                 static_cast<long long>(opened->from));
  else if (opened->outcome == Outcome::rebuilt)
    std::fprintf(stderr, "thumbnail cache at %s was at version %lld, too old to migrate; rebuilt.\n", db_path.c_str(),
                 static_cast<long long>(opened->from));
  auto cache = cache_of(std::move(opened->db));
  if (carry) {
    auto& s = cache->state();
    // carry_overrides goes through in_transaction and store_image, which expect the connection to
    // be held by their caller.
    std::lock_guard lock(s.mutex);
    carry_overrides(s, with_suffix(db_path, ".corrupt"), folder / "files.corrupt");
    std::error_code ignored;
    // The intact pictures have been stored again by now. Only the pictures are deleted; the
    // ".corrupt" database stays.
    fs::remove_all(folder / "files.corrupt", ignored);
    // Turns the exclusive lock back into a shared one. Until then other processes opening the
    // cache wait at their own LOCK_SH and cannot see it half filled.
    while (::flock(s.lock_fd, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  return cache;
}

ThumbnailCache::State::~State() {
  // Members are destroyed only after this body has run, so without the assignment the lock would
  // be given up while the connection was still open.
  db = sqlite::Database();
  if (lock_fd >= 0) ::close(lock_fd);
}

ThumbnailCache::ThumbnailCache(std::unique_ptr<State> state) : state_(std::move(state)) {}

ThumbnailCache::~ThumbnailCache() {
  // The path is taken out before the state that holds it is destroyed, and the folder is deleted
  // only after reset() has closed the database inside it.
  const auto private_folder = std::move(state_->private_folder);
  state_.reset();
  if (private_folder) {
    std::error_code ignored;
    fs::remove_all(*private_folder, ignored);
  }
}

const fs::path& ThumbnailCache::image_folder() const { return state_->image_folder; }
std::uint64_t ThumbnailCache::byte_budget() const { return state_->byte_budget; }
// Hands the folder over to the cache: the destructor deletes it with everything in it, so it must
// not be one that others use.
void ThumbnailCache::adopt_private_folder(fs::path folder) {
  std::lock_guard lock(state_->mutex);
  state_->private_folder = std::move(folder);
}

}  // namespace tw2::file_metadata
