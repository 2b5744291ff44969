/*
 * Stores rendered thumbnails as files named by a hash of their content, with SQLite rows that tie
 * a content key and resolution to a picture and its metadata. A store writes the file first, then
 * takes the mutex and, in one transaction, records the image, upserts the render, releases
 * displaced pictures and evicts old renders when over budget. `total_bytes` must change in the
 * same transaction as the `images` rows it counts. Files of released pictures are queued in the
 * state and removed separately, once the rows are settled. Public methods take the mutex, so the
 * helpers they call under it must not.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <utility>

#include <openssl/sha.h>

#include "cache/cache_state.hpp"

namespace tw2::file_metadata {
namespace fs = std::filesystem;
using cache_detail::sql_error;

namespace cache_detail {

ExtractError sql_error(std::string_view context, const sqlite::Error& error) {
  return ExtractError::failed(std::string(context) + ": " + error.message);
}

ExtractError io_error(const std::error_code& error) { return ExtractError::io(error.message()); }

// Whole seconds, so two calls close together often give the same stamp. A clock set before the
// epoch gives 0, not a negative number.
std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

std::string normalise_rel_path(std::string path) {
  for (auto& c : path)
    if (c == '\\') c = '/';
  return path;
}

CacheResult<void> exec(sqlite::Database& db, const char* sql, std::string_view context) {
  if (auto r = db.execute(sql); !r) return std::unexpected(sql_error(context, r.error()));
  return {};
}

namespace {

// The first 16 bytes of the SHA-256 digest as 32 lower-case hex digits; a byte 0xAF becomes "af".
// Equal bytes give equal names, which is what lets several renders share one file. The `sha`
// columns hold this shortened form, not the full digest.
std::string picture_name(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string name;
  name.reserve(32);
  for (int i = 0; i < 16; ++i) name += hex[digest[i] >> 4], name += hex[digest[i] & 15];
  return name;
}

CacheResult<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // Cleared first, so that a value left by some earlier call is not reported as the reason for a
  // failure here.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check: buffered bytes may reach the file only now, so a full disk can first
  // show at this point.
  out.close();
  // The stream keeps no reason; the failed call left it in errno.
  if (!out) return std::unexpected(io_error(std::error_code(errno ? errno : EIO, std::generic_category())));
  return {};
}

}  // namespace

// Picture files are not synced (a lost one is rendered again): after a power
// cut a name can hold a short or empty file, so presence alone proves nothing.
bool image_file_holds(const fs::path& path, std::uintmax_t size) {
  std::error_code ec;
  const auto found = fs::file_size(path, ec);
  // A missing or unreadable file sets `ec` and counts as not holding the picture; callers then
  // write it or treat it as lost.
  return !ec && found == size;
}

// Returns the bare name, not a path: a name starting "3f" with format "webp" lands in
// "3f/<name>.webp". It touches no database and so needs no lock. The bytes go to a temporary file
// that is renamed into place, so a reader of the final name does not meet a half-written picture
// from this call. A file of the wrong length under that name is replaced.
CacheResult<std::string> write_image_file(const fs::path& image_folder, const EncodedPicture& picture) {
  const std::string name = picture_name(picture.bytes);
  const fs::path folder = image_folder / name.substr(0, 2);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec));
  const std::string file_name = name + "." + picture.format;
  const fs::path final_path = folder / file_name;
  if (!image_file_holds(final_path, picture.bytes.size())) {
    // One generator per thread needs no locking. The process id and the random number together
    // keep the temporary names of threads and processes apart.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(random()));
    // In the same folder as the final file, because a rename cannot cross file systems.
    const fs::path temp = folder / ("." + file_name + suffix);
    if (auto w = write_file(temp, picture.bytes); !w) {
      fs::remove(temp, ec);
      return std::unexpected(w.error());
    }
    // Looked at again, as another writer may have placed the same picture in the meantime. The
    // name comes from the content, so its file serves as well and ours is dropped.
    if (image_file_holds(final_path, picture.bytes.size())) {
      fs::remove(temp, ec);
    } else {
      std::error_code rename_error;
      fs::rename(temp, final_path, rename_error);
      if (rename_error) {
        fs::remove(temp, ec);
        // A failed rename matters only if the picture is still not there; when another writer has
        // put it in place, the call succeeds.
        if (!image_file_holds(final_path, picture.bytes.size())) return std::unexpected(io_error(rename_error));
      }
    }
  }
  return name;
}

// Makes sure the file exists and has its `images` row, and returns the name. `written` is the name
// from a write made before the lock, or nothing if that write failed; the write is then tried
// again here and its error is reported. Run it inside a transaction, as the row and the byte
// counter must change together.
CacheResult<std::string> store_image(ThumbnailCache::State& state, const EncodedPicture& picture,
                                     const std::optional<std::string>& written) {
  std::string name;
  // A file written before the lock was taken may have been released since
  // (its sha unreferenced for a moment): then it is written again here.
  if (written && image_file_holds(state.image_folder / written->substr(0, 2) / (*written + "." + picture.format),
                                  picture.bytes.size())) {
    name = *written;
  } else {
    auto placed = write_image_file(state.image_folder, picture);
    if (!placed) return std::unexpected(placed.error());
    name = std::move(*placed);
  }
  const std::string file_name = name + "." + picture.format;
  const std::string rel_path = name.substr(0, 2) + "/" + file_name;
  auto insert = state.db.prepare(
      "INSERT OR IGNORE INTO images (sha, rel_path, width, height, byte_size) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return std::unexpected(sql_error("insert image", insert.error()));
  insert->bind(1, name).bind(2, rel_path).bind(3, std::int64_t{picture.width}).bind(4, std::int64_t{picture.height});
  insert->bind(5, static_cast<std::int64_t>(picture.bytes.size()));
  if (auto r = insert->run(); !r) return std::unexpected(sql_error("insert image", r.error()));
  // Zero when the row was already there, so a shared picture is charged once: two renders of one
  // 5000-byte picture add 5000, not 10000. It must be read before the next write statement, which
  // would replace the count.
  if (state.db.changes() > 0) {
    auto charge = state.db.prepare("UPDATE cache_meta SET total_bytes = total_bytes + ?1 WHERE id = 1");
    if (!charge) return std::unexpected(sql_error("charge image", charge.error()));
    charge->bind(1, static_cast<std::int64_t>(picture.bytes.size()));
    if (auto r = charge->run(); !r) return std::unexpected(sql_error("charge image", r.error()));
  }
  return name;
}

// Answers from the row alone and does not look at the disk. An unknown sha gives an empty
// optional, not an error.
CacheResult<std::optional<fs::path>> image_path_for_sha(ThumbnailCache::State& state, const std::string& sha) {
  auto s = state.db.prepare("SELECT rel_path FROM images WHERE sha = ?1");
  if (!s) return std::unexpected(sql_error("image path", s.error()));
  s->bind(1, sha);
  auto row = s->step();
  if (!row) return std::unexpected(sql_error("image path", row.error()));
  if (!*row) return std::optional<fs::path>{};
  return std::optional<fs::path>(state.image_folder / s->text(0));
}

// Drops the image row and its bytes from the counter once neither a render nor an override names
// the picture. Call it after the row that used the picture has been changed or deleted; before
// that, the row's own reference would keep the picture.
CacheResult<void> release_image_if_unreferenced(ThumbnailCache::State& state, const std::string& sha) {
  auto refs = state.db.prepare(
      "SELECT EXISTS (SELECT 1 FROM renders WHERE image_sha = ?1) OR EXISTS (SELECT 1 FROM overrides WHERE "
      "image_sha = ?1)");
  if (!refs) return std::unexpected(sql_error("image refs", refs.error()));
  refs->bind(1, sha);
  auto used = refs->step();
  if (!used) return std::unexpected(sql_error("image refs", used.error()));
  if (*used && refs->int64(0) != 0) return {};
  auto read = state.db.prepare("SELECT rel_path, byte_size FROM images WHERE sha = ?1");
  if (!read) return std::unexpected(sql_error("read image", read.error()));
  read->bind(1, sha);
  auto row = read->step();
  if (!row) return std::unexpected(sql_error("read image", row.error()));
  // A second release of the same sha ends here, so its bytes are not subtracted twice and callers
  // may pass duplicates.
  if (!*row) return {};
  const fs::path file = state.image_folder / read->text(0);
  const std::int64_t size = read->int64(1);
  // The file waits for the commit: a failure later in the transaction rolls
  // back to rows that still name the picture, so its file must still be there.
  auto del = state.db.prepare("DELETE FROM images WHERE sha = ?1");
  if (!del) return std::unexpected(sql_error("delete image", del.error()));
  del->bind(1, sha);
  if (auto r = del->run(); !r) return std::unexpected(sql_error("delete image", r.error()));
  // Held at zero, so a counter that is lower than the picture's size does not turn negative.
  auto charge = state.db.prepare("UPDATE cache_meta SET total_bytes = MAX(0, total_bytes - ?1) WHERE id = 1");
  if (!charge) return std::unexpected(sql_error("release image", charge.error()));
  charge->bind(1, size);
  if (auto r = charge->run(); !r) return std::unexpected(sql_error("release image", r.error()));
  // The sha goes along with the path so that `remove_released_files` can check whether the picture
  // has been stored again.
  state.released.emplace_back(sha, file);
  return {};
}

// Deletes the queued files whose pictures are still unnamed. It must run after the transaction has
// committed, as a rollback would bring back rows that need these files.
void remove_released_files(ThumbnailCache::State& state) {
  // Takes the list and leaves an empty one behind, so a later call does not go over the same files
  // again.
  auto released = std::exchange(state.released, {});
  for (const auto& [sha, file] : released) {
    auto stored = state.db.prepare("SELECT rel_path FROM images WHERE sha = ?1");
    if (!stored) continue;  // unsure whether it is named again: the file stays
    stored->bind(1, sha);
    auto row = stored->step();
    // A row with this same path means the picture was stored again, so the file stays, as it does
    // when the read fails. A row that names the sha under another path, say with a different
    // extension, does not protect this file.
    if (!row || (*row && state.image_folder / stored->text(0) == file)) continue;
    std::error_code ec;
    // The result is ignored: the bytes are already off the counter, and a file left behind is used
    // again if the same picture is stored later.
    fs::remove(file, ec);
  }
}

namespace {
// Parsing is told not to throw, so broken JSON reads as no metadata, just like a null column, and
// the render stays usable.
std::optional<nlohmann::json> parse_metadata(const sqlite::Statement& s, int column) {
  if (s.is_null(column)) return std::nullopt;
  auto parsed = nlohmann::json::parse(s.text(column), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}
}  // namespace

namespace {
// A render row as read, with the name of its picture ("" when it has none).
struct RenderRow {
  CachedRender render;
  std::string sha;
  std::filesystem::path picture_path;
  // The length recorded when the picture was stored, compared with the file on disk to tell
  // whether it is whole.
  std::int64_t byte_size = 0;
};

// The row's statement is finished on return: an open read would pin this
// connection to its snapshot, and a write begun from it could neither wait
// for another process's lock nor see what that process committed.
CacheResult<std::optional<RenderRow>> read_render_row(ThumbnailCache::State& state, const std::string& key,
                                                      const std::string& resolution) {
  auto s = state.db.prepare(
      "SELECT r.image_sha, i.rel_path, i.width, i.height, r.metadata, i.byte_size FROM renders r LEFT JOIN images i ON "
      "i.sha = r.image_sha WHERE r.content_key = ?1 AND r.resolution = ?2");
  if (!s) return std::unexpected(sql_error("read render", s.error()));
  s->bind(1, key).bind(2, resolution);
  auto row = s->step();
  if (!row) return std::unexpected(sql_error("read render", row.error()));
  if (!*row) return std::optional<RenderRow>{};
  RenderRow out;
  out.render.metadata = parse_metadata(*s, 4);
  const std::string rel = s->text(1);
  out.sha = s->text(0);
  if (out.sha.empty() || rel.empty()) {
    // With the sha cleared, `picture_is_missing` answers no. A metadata-only row, or one whose
    // image row is gone, is thus returned without a picture instead of being dropped as stale.
    out.sha.clear();
    return std::optional<RenderRow>(std::move(out));
  }
  out.picture_path = state.image_folder / rel;
  out.byte_size = s->int64(5);
  out.render.picture = CachedPicture{out.picture_path, static_cast<std::uint32_t>(s->int64(2)),
                                     static_cast<std::uint32_t>(s->int64(3))};
  return std::optional<RenderRow>(std::move(out));
}

// Gone, or not the bytes the row names (cut short by a power loss).
bool picture_is_missing(const RenderRow& row) {
  if (row.sha.empty()) return false;
  // A negative size is caught before the cast, which would turn -1 into a huge number.
  return row.byte_size < 0 || !image_file_holds(row.picture_path, static_cast<std::uintmax_t>(row.byte_size));
}
}  // namespace

// Gives the render, or nothing when there is no row or when its picture file is lost; in the
// latter case the row goes too, metadata included, so the next store starts afresh. The caller
// must hold the mutex and must not be in a transaction, since SQLite does not nest BEGIN.
CacheResult<std::optional<CachedRender>> read_render(ThumbnailCache::State& state, const std::string& key,
                                                     const std::string& resolution) {
  auto first = read_render_row(state, key, resolution);
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::optional<CachedRender>{};
  if (!picture_is_missing(**first)) return std::optional<CachedRender>(std::move((*first)->render));
  // The file is gone. Another process may have replaced this row and
  // released its picture after the read above: the row is judged again under
  // the write lock, and only a row whose picture is still missing is dropped.
  return in_transaction(state, "BEGIN IMMEDIATE", "begin", [&]() -> CacheResult<std::optional<CachedRender>> {
    auto now = read_render_row(state, key, resolution);
    if (!now) return std::unexpected(now.error());
    if (!*now) return std::optional<CachedRender>{};
    if (!picture_is_missing(**now)) return std::optional<CachedRender>(std::move((*now)->render));
    auto del = state.db.prepare("DELETE FROM renders WHERE content_key = ?1 AND resolution = ?2");
    if (!del) return std::unexpected(sql_error("drop stale render", del.error()));
    del->bind(1, key).bind(2, resolution);
    if (auto r = del->run(); !r) return std::unexpected(sql_error("drop stale render", r.error()));
    // After the delete, so this row's own reference no longer counts. If other renders share the
    // lost picture, its image row stays and each of them is judged when it is read.
    if (auto r = release_image_if_unreferenced(state, (*now)->sha); !r) return std::unexpected(r.error());
    return std::optional<CachedRender>{};
  });
}

// Turns the uploads that were waiting for a picture of this address into queued ones, for every
// workspace and project listed. The copy comes before the delete, and the caller's transaction
// keeps the two together: a failure between them would otherwise leave an address in both tables.
CacheResult<void> move_awaiting_render(ThumbnailCache::State& state, const std::string& address) {
  auto copy = state.db.prepare(
      "INSERT OR IGNORE INTO pending_uploads (workspace_id, server_project_id, address, resolution, queued_at) "
      "SELECT workspace_id, server_project_id, address, 'low', ?2 FROM awaiting_render WHERE address = ?1");
  if (!copy) return std::unexpected(sql_error("move awaiting render", copy.error()));
  copy->bind(1, address).bind(2, now_seconds());
  if (auto r = copy->run(); !r) return std::unexpected(sql_error("move awaiting render", r.error()));
  auto clear = state.db.prepare("DELETE FROM awaiting_render WHERE address = ?1");
  if (!clear) return std::unexpected(sql_error("clear awaiting render", clear.error()));
  clear->bind(1, address);
  if (auto r = clear->run(); !r) return std::unexpected(sql_error("clear awaiting render", r.error()));
  return {};
}

namespace {
CacheResult<std::int64_t> read_counter(ThumbnailCache::State& state) {
  auto s = state.db.prepare("SELECT total_bytes FROM cache_meta WHERE id = 1");
  if (!s) return std::unexpected(sql_error("read counter", s.error()));
  auto row = s->step();
  if (!row) return std::unexpected(sql_error("read counter", row.error()));
  // A missing counter row reads as 0, which is under any budget, so nothing is evicted on its
  // account.
  return *row ? s->int64(0) : 0;
}
}  // namespace

// Deletes 'auto' renders, least recently used first, until the counter is within the budget. Other
// sources are not candidates, so the total may stay above the budget when the list runs out; that
// is not an error.
CacheResult<void> evict_renders(ThumbnailCache::State& state) {
  struct Candidate {
    std::string key, resolution, sha;
  };
  // Gathered in full first, so that the query is finished before the deletes below change the
  // table it reads.
  std::vector<Candidate> candidates;
  {
    auto s = state.db.prepare(
        "SELECT content_key, resolution, image_sha FROM renders WHERE source = 'auto' ORDER BY used_at ASC");
    if (!s) return std::unexpected(sql_error("eviction query", s.error()));
    for (;;) {
      auto row = s->step();
      if (!row) return std::unexpected(sql_error("eviction iter", row.error()));
      if (!*row) break;
      candidates.push_back({s->text(0), s->text(1), s->text(2)});
    }
  }
  for (const auto& c : candidates) {
    // Read anew each round, because deleting a render frees bytes only when it held the last
    // reference. With a budget of 100, a total of 130 and the two oldest sharing a 40-byte
    // picture, the first delete leaves 130, the second 90, and the loop then stops.
    auto size = read_counter(state);
    if (!size) return std::unexpected(size.error());
    if (static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0)) <= state.byte_budget) break;
    auto del = state.db.prepare("DELETE FROM renders WHERE content_key = ?1 AND resolution = ?2");
    if (!del) return std::unexpected(sql_error("evict", del.error()));
    del->bind(1, c.key).bind(2, c.resolution);
    if (auto r = del->run(); !r) return std::unexpected(sql_error("evict", r.error()));
    if (!c.sha.empty())
      if (auto r = release_image_if_unreferenced(state, c.sha); !r) return r;
  }
  return {};
}

}  // namespace cache_detail

using namespace cache_detail;

// Maps a locator to its row key and kind: a working copy with "r" and "a.png" gives "r:a.png" and
// "workdir", any other kind gives `first` alone and "version". Reads and writes of renders all
// build their key here, so a change of form would leave the stored rows unreachable.
std::pair<std::string, std::string> content_key_of(const ContentLocator& locator) {
  if (locator.kind == ContentLocator::Kind::working_copy) return {locator.first + ":" + locator.second, "workdir"};
  return {locator.first, "version"};
}

CacheResult<std::optional<CachedRender>> ThumbnailCache::touch_render_entry(const ContentLocator& locator,
                                                                            const ThumbnailResolution& resolution) {
  const auto [key, kind] = content_key_of(locator);
  const std::string res = resolution.name();
  std::lock_guard lock(state_->mutex);
  auto render = read_render(*state_, key, res);
  if (render && *render) {
    // `used_at` decides the eviction order. A failed stamp is ignored, as the render has been read
    // and only its place in that order suffers.
    if (auto s = state_->db.prepare("UPDATE renders SET used_at = ?1 WHERE content_key = ?2 AND resolution = ?3")) {
      s->bind(1, now_seconds()).bind(2, key).bind(3, res);
      (void)s->run();
    }
  }
  return render;
}

// The same lookup as `touch_render_entry` without the stamp, so looking does not protect a render
// from eviction. It can still delete a row whose file is lost.
CacheResult<std::optional<CachedRender>> ThumbnailCache::read_render_entry(const ContentLocator& locator,
                                                                           const ThumbnailResolution& resolution) {
  const auto key = content_key_of(locator).first;
  std::lock_guard lock(state_->mutex);
  return read_render(*state_, key, resolution.name());
}

// Counts as a use of the render. An error, a miss and a render without a picture all come back as
// nothing, so call `touch_render_entry` where the difference matters.
std::optional<fs::path> ThumbnailCache::cached_image_path(const ContentLocator& locator,
                                                          const ThumbnailResolution& resolution) {
  auto render = touch_render_entry(locator, resolution);
  if (!render || !*render || !(*render)->picture) return std::nullopt;
  return (*render)->picture->path;
}

// Answers in the order of `locators`, one entry for each, duplicates included. It asks only
// whether a row exists: a metadata-only render gives true, and the picture file is not checked.
// One database error fails the whole batch.
CacheResult<std::vector<bool>> ThumbnailCache::has_cached_render(const std::vector<ContentLocator>& locators,
                                                                 const ThumbnailResolution& resolution) {
  const std::string res = resolution.name();
  std::lock_guard lock(state_->mutex);
  std::vector<bool> out;
  out.reserve(locators.size());
  for (const auto& locator : locators) {
    auto s = state_->db.prepare("SELECT 1 FROM renders WHERE content_key = ?1 AND resolution = ?2 LIMIT 1");
    if (!s) return std::unexpected(sql_error("has_entries", s.error()));
    s->bind(1, content_key_of(locator).first).bind(2, res);
    auto row = s->step();
    if (!row) return std::unexpected(sql_error("has_entries", row.error()));
    out.push_back(*row);
  }
  return out;
}

namespace {
CacheResult<std::optional<std::string>> render_image_sha(ThumbnailCache::State& state, const std::string& key,
                                                         const std::string& res) {
  auto s = state.db.prepare("SELECT image_sha FROM renders WHERE content_key = ?1 AND resolution = ?2");
  if (!s) return std::unexpected(sql_error("read render", s.error()));
  s->bind(1, key).bind(2, res);
  auto row = s->step();
  if (!row) return std::unexpected(sql_error("read render", row.error()));
  // No row and a row without a picture give the same empty answer; callers only need to know
  // whether there is a picture to release.
  if (!*row || s->is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>(s->text(0));
}
// Metadata comes from extractors reading outside files: a text that is not
// UTF-8 is stored with its bad bytes replaced rather than failing (throwing
// out of) the store.
std::string stored_metadata_text(const nlohmann::json& metadata) {
  return metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

CacheResult<std::optional<fs::path>> ThumbnailCache::store_render(const ContentLocator& locator,
                                                                  const ThumbnailResolution& resolution,
                                                                  const std::optional<EncodedPicture>& picture,
                                                                  const std::optional<nlohmann::json>& metadata) {
  const auto [key, kind] = content_key_of(locator);
  const std::string res = resolution.name();
  std::optional<std::string> metadata_text;
  if (metadata) metadata_text = stored_metadata_text(*metadata);
  // The picture's file is named by its content, so it is written before the
  // lock: other workers' stores need not wait on this one's disk write.
  std::optional<std::string> written;
  // A failure here is not reported: `written` stays empty and `store_image` tries again under the
  // lock.
  if (picture)
    if (auto placed = write_image_file(state_->image_folder, *picture)) written = std::move(*placed);
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  return in_transaction(state, "BEGIN IMMEDIATE", "begin", [&]() -> CacheResult<std::optional<fs::path>> {
    // Read before the upsert, which may overwrite the only record of which picture this row held.
    auto old = render_image_sha(state, key, res);
    if (!old) return std::unexpected(old.error());
    std::optional<std::string> fresh;
    if (picture) {
      auto name = store_image(state, *picture, written);
      if (!name) return std::unexpected(name.error());
      fresh = *name;
    }
    // The source bound below is "auto", so a new picture replaces an automatic one but leaves an
    // explicit one, and its source, in place. A null picture or null metadata keeps what is
    // stored. `used_at` is renewed on conflict, `created_at` is not.
    auto upsert = state.db.prepare(
        "INSERT INTO renders (content_key, content_kind, resolution, image_sha, metadata, created_at, used_at, source) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7) ON CONFLICT (content_key, resolution) DO UPDATE SET "
        "image_sha = CASE WHEN excluded.source = 'explicit' OR renders.source = 'auto' "
        "THEN COALESCE(excluded.image_sha, renders.image_sha) ELSE renders.image_sha END, "
        "source = CASE WHEN excluded.image_sha IS NOT NULL AND (excluded.source = 'explicit' OR renders.source = "
        "'auto') THEN excluded.source ELSE renders.source END, "
        "metadata = COALESCE(excluded.metadata, renders.metadata), used_at = excluded.used_at");
    if (!upsert) return std::unexpected(sql_error("insert render", upsert.error()));
    upsert->bind(1, key).bind(2, kind).bind(3, res).bind(4, fresh).bind(5, metadata_text);
    upsert->bind(6, now_seconds()).bind(7, std::string_view("auto"));
    if (auto r = upsert->run(); !r) return std::unexpected(sql_error("insert render", r.error()));
    // Read back, since the upsert decides which picture wins and does not report it.
    auto current = render_image_sha(state, key, res);
    if (!current) return std::unexpected(current.error());
    if (*old && *old != *current)
      if (auto r = release_image_if_unreferenced(state, **old); !r) return std::unexpected(r.error());
    // The offered picture may have lost. If the row holds explicit A and B is stored, the row
    // still names A, and B, charged a moment ago, is released unless something else uses it.
    if (fresh && fresh != *current)
      if (auto r = release_image_if_unreferenced(state, *fresh); !r) return std::unexpected(r.error());
    // Checked after the releases, so a replaced picture's bytes no longer count against the
    // budget.
    auto counter = read_counter(state);
    if (!counter) return std::unexpected(counter.error());
    if (*counter > 0 && static_cast<std::uint64_t>(*counter) > state.byte_budget)
      if (auto r = evict_renders(state); !r) return std::unexpected(r.error());
    std::optional<fs::path> result;
    // Looked up after eviction, which may have taken this very render, for instance when its
    // picture alone exceeds the budget. The image row is then gone and the result is empty.
    if (*current) {
      auto path = image_path_for_sha(state, **current);
      if (!path) return std::unexpected(path.error());
      result = *path;
    }
    // Waiting uploads need a low-resolution picture of a version; a store of metadata alone leaves
    // them waiting.
    if (picture && kind == "version" && res == "low")
      if (auto r = move_awaiting_render(state, key); !r) return std::unexpected(r.error());
    return result;
  });
}

// Copies every resolution held under the source key to each target. An explicit render overrides
// what the target has, while an automatic one only fills a resolution the target lacks. All
// targets share one transaction, so an error on one undoes the others. A target equal to the
// source is left as it is.
CacheResult<void> ThumbnailCache::promote_render(const ContentLocator& source, const std::vector<ContentLocator>& targets) {
  const std::string source_key = content_key_of(source).first;
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  // Immediate, not deferred: the first statements only read, and a read
  // transaction that then writes cannot wait for another process's lock.
  return in_transaction(state, "BEGIN IMMEDIATE", "tx", [&]() -> CacheResult<void> {
    for (const auto& target : targets) {
      const auto [key, kind] = content_key_of(target);
      // `find_first_not_of` gives npos for an empty key too, so the emptiness test limits the skip
      // to keys made up entirely of zeros.
      if (!key.empty() && key.find_first_not_of('0') == std::string::npos) continue;
      // Pictures the copy is about to overwrite, noted beforehand because their shas are gone from
      // the rows afterwards. The query's conditions mirror the WHERE of the upsert below; change
      // both together, or replaced pictures are not released.
      std::vector<std::string> displaced;
      {
        auto s = state.db.prepare(
            "SELECT t.image_sha FROM renders t JOIN renders f ON f.resolution = t.resolution AND f.content_key = ?2 "
            "WHERE t.content_key = ?1 AND f.source = 'explicit' AND t.image_sha IS NOT NULL AND t.image_sha IS NOT "
            "f.image_sha");
        if (!s) return std::unexpected(sql_error("promote displaced", s.error()));
        s->bind(1, key).bind(2, source_key);
        for (;;) {
          auto row = s->step();
          if (!row) return std::unexpected(sql_error("promote displaced", row.error()));
          if (!*row) break;
          displaced.push_back(s->text(0));
        }
      }
      // If the source holds explicit A and the target automatic B, the target takes A and becomes
      // explicit; if the source's A is automatic, the target keeps B. `IS NOT` also compares
      // nulls, so a target row without a picture can receive one.
      auto copy = state.db.prepare(
          "INSERT INTO renders (content_key, content_kind, resolution, image_sha, metadata, created_at, used_at, "
          "source) SELECT ?1, ?2, resolution, image_sha, metadata, created_at, ?3, source FROM renders WHERE "
          "content_key = ?4 AND true ON CONFLICT (content_key, resolution) DO UPDATE SET "
          "image_sha = excluded.image_sha, source = excluded.source, "
          "metadata = COALESCE(excluded.metadata, renders.metadata) "
          "WHERE excluded.source = 'explicit' AND excluded.image_sha IS NOT renders.image_sha");
      if (!copy) return std::unexpected(sql_error("promote render", copy.error()));
      copy->bind(1, key).bind(2, kind).bind(3, now_seconds()).bind(4, source_key);
      if (auto r = copy->run(); !r) return std::unexpected(sql_error("promote render", r.error()));
      // Two resolutions may have shared one picture, so a sha can come twice; the repeat finds it
      // released already, or still in use, and does nothing.
      for (const auto& sha : displaced)
        if (auto r = release_image_if_unreferenced(state, sha); !r) return r;
      // Looks at the target's own row, not at what was copied, so a low picture the target already
      // had releases its waiting uploads too.
      if (kind == "version") {
        auto s = state.db.prepare(
            "SELECT 1 FROM renders WHERE content_key = ?1 AND resolution = 'low' AND content_kind = 'version' AND "
            "image_sha IS NOT NULL LIMIT 1");
        if (!s) return std::unexpected(sql_error("read version render", s.error()));
        s->bind(1, key);
        auto row = s->step();
        if (!row) return std::unexpected(sql_error("read version render", row.error()));
        if (*row)
          if (auto r = move_awaiting_render(state, key); !r) return r;
      }
    }
    return {};
  }, "commit promote");
}

// Locators without usable metadata are simply absent from the map, so it may be smaller than the
// list. A database error fails the whole batch.
CacheResult<std::map<ContentLocator, nlohmann::json>> ThumbnailCache::read_cached_metadata(
    const std::vector<ContentLocator>& locators) {
  std::lock_guard lock(state_->mutex);
  std::map<ContentLocator, nlohmann::json> out;
  for (const auto& locator : locators) {
    // The comparison is 1 for 'low' and 0 otherwise, so the low render's metadata comes first and
    // another resolution's is used only when low has none.
    auto s = state_->db.prepare(
        "SELECT metadata FROM renders WHERE content_key = ?1 AND metadata IS NOT NULL AND metadata != '' ORDER BY "
        "(resolution = 'low') DESC LIMIT 1");
    if (!s) return std::unexpected(sql_error("metadata batch", s.error()));
    s->bind(1, content_key_of(locator).first);
    auto row = s->step();
    if (!row) return std::unexpected(sql_error("metadata batch", row.error()));
    if (!*row) continue;
    auto parsed = nlohmann::json::parse(s->text(0), nullptr, false);
    if (parsed.is_discarded()) continue;
    out[locator] = std::move(parsed);
  }
  return out;
}

// A batch of one. The mutex is taken inside `read_cached_metadata`, so it must not be held here.
CacheResult<std::optional<nlohmann::json>> ThumbnailCache::read_cached_metadata_one(const ContentLocator& locator) {
  auto all = read_cached_metadata({locator});
  if (!all) return std::unexpected(all.error());
  auto it = all->find(locator);
  if (it == all->end()) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(std::move(it->second));
}

namespace {
// Takes the mutex itself, unlike most helpers on the state. `sql` must use ?1 for the content key
// and ?2 for the metadata text. Matching no row still counts as success: metadata is not stored
// for content that has no render row.
CacheResult<void> update_metadata(ThumbnailCache::State& state, const char* sql, std::string_view context,
                                  const ContentLocator& locator, const nlohmann::json& metadata) {
  std::lock_guard lock(state.mutex);
  auto s = state.db.prepare(sql);
  if (!s) return std::unexpected(sql_error(context, s.error()));
  s->bind(1, content_key_of(locator).first).bind(2, stored_metadata_text(metadata));
  if (auto r = s->run(); !r) return std::unexpected(sql_error(context, r.error()));
  return {};
}
}  // namespace

// Fills each resolution's row on its own: with metadata on 'low' and null on another, only the
// other is written.
CacheResult<void> ThumbnailCache::set_metadata_if_missing(const ContentLocator& locator, const nlohmann::json& metadata) {
  return update_metadata(*state_, "UPDATE renders SET metadata = ?2 WHERE content_key = ?1 AND metadata IS NULL",
                         "set metadata", locator, metadata);
}

// Overwrites the metadata in the rows of all resolutions under the key, so they agree afterwards.
CacheResult<void> ThumbnailCache::replace_metadata(const ContentLocator& locator, const nlohmann::json& metadata) {
  return update_metadata(*state_, "UPDATE renders SET metadata = ?2 WHERE content_key = ?1", "replace metadata",
                         locator, metadata);
}

}  // namespace tw2::file_metadata
