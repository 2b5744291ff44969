/*
 * Stores, reads, pins and clears the thumbnails chosen by hand for a file, which take precedence
 * over the rendered ones. A choice is a row in overrides keyed by project, path, version and
 * resolution, where an empty version means the working copy; it points to a shared picture in
 * images. The methods normalise the path before they lock the state's mutex, and the writing ones
 * run inside in_transaction. There a picture is stored before a row names it and released only
 * after the row has changed, so the reference check sees the final state.
 */
#include "cache/cache_state.hpp"
#include "cache/picture_codec.hpp"
#include "tw2/file_metadata/worker/thumbnail_webp.hpp"

namespace tw2::file_metadata {
namespace fs = std::filesystem;
using namespace cache_detail;

namespace {

// Looks for the exact resolution, with no fallback to another size. A missing row is an empty
// optional and not an error; `context` lets each caller's failure carry its own wording.
CacheResult<std::optional<std::string>> override_sha(ThumbnailCache::State& state, std::string_view context,
                                                     const std::string& project, const std::string& path,
                                                     const std::string& version, const std::string& res) {
  auto s = state.db.prepare(
      "SELECT image_sha FROM overrides WHERE project = ?1 AND rel_path = ?2 AND version = ?3 AND resolution = ?4");
  if (!s) return std::unexpected(sql_error(context, s.error()));
  s->bind(1, project).bind(2, path).bind(3, version).bind(4, res);
  auto row = s->step();
  if (!row) return std::unexpected(sql_error(context, row.error()));
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(s->text(0));
}

// Called when an override's picture was written anew, since a mark for the earlier picture no
// longer fits. Deleting a mark that does not exist succeeds.
CacheResult<void> clear_synced_mark(ThumbnailCache::State& state, const std::string& project, const std::string& path,
                                    const std::string& version, const std::string& res) {
  auto s = state.db.prepare(
      "DELETE FROM synced_overrides WHERE project = ?1 AND rel_path = ?2 AND version = ?3 AND resolution = ?4");
  if (!s) return std::unexpected(sql_error("clear synced mark", s.error()));
  s->bind(1, project).bind(2, path).bind(3, version).bind(4, res);
  if (auto r = s->run(); !r) return std::unexpected(sql_error("clear synced mark", r.error()));
  return {};
}

}  // namespace

// Re-encodes the given picture to WebP for the wanted resolution and stores it. With `file` it
// becomes the working-copy override of that file; without it, it is stored as the render of the
// content itself. Returns the path of the stored picture.
CacheResult<std::optional<fs::path>> ThumbnailCache::set_render_override(const ContentLocator& locator,
                                                                         const ThumbnailResolution& resolution,
                                                                         std::span<const std::uint8_t> picture_bytes,
                                                                         const std::optional<FileThumbnailRef>& file) {
  // Decoding and encoding need no database, so they are done before the lock and a bad picture
  // fails without a transaction.
  auto decoded = decode_picture(picture_bytes);
  if (!decoded) return std::unexpected(ExtractError::failed("custom thumbnail decode: " + decoded.error()));
  auto encoded =
      encode_thumbnail_webp(RgbaPicture{std::move(decoded->pixels), decoded->width, decoded->height}, resolution.pixels());
  if (!encoded) return std::unexpected(ExtractError::failed(encoded.error()));
  // Called before the lock is taken: std::mutex is not recursive, so a member that locks it for
  // itself could not be called further down.
  auto metadata = read_cached_metadata_one(locator);
  if (!metadata) return std::unexpected(metadata.error());
  if (!file) return store_render(locator, resolution, *encoded, *metadata);

  const std::string project = project_id_text(file->project);
  const std::string path = normalise_rel_path(file->rel_path);
  const std::string res = resolution.name();
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  return in_transaction(state, "BEGIN IMMEDIATE", "begin", [&]() -> CacheResult<std::optional<fs::path>> {
    // Must be read before the upsert, which overwrites the only record of the previous picture.
    auto old = override_sha(state, "read override", project, path, "", res);
    if (!old) return std::unexpected(old.error());
    // The images row has to exist first, because overrides.image_sha references it.
    auto fresh = store_image(state, *encoded);
    if (!fresh) return std::unexpected(fresh.error());
    auto upsert = state.db.prepare(
        "INSERT INTO overrides (project, rel_path, version, resolution, image_sha, created_at) VALUES (?1, ?2, '', ?3, "
        "?4, ?5) ON CONFLICT (project, rel_path, version, resolution) DO UPDATE SET image_sha = excluded.image_sha, "
        "created_at = excluded.created_at");
    if (!upsert) return std::unexpected(sql_error("set override", upsert.error()));
    upsert->bind(1, project).bind(2, path).bind(3, res).bind(4, *fresh).bind(5, now_seconds());
    if (auto r = upsert->run(); !r) return std::unexpected(sql_error("set override", r.error()));
    if (auto r = clear_synced_mark(state, project, path, "", res); !r) return std::unexpected(r.error());
    // Released only after the upsert, when this row no longer names the old picture. Choosing the
    // same picture again gives the same name, and then there is nothing to release.
    if (*old && **old != *fresh)
      if (auto r = release_image_if_unreferenced(state, **old); !r) return std::unexpected(r.error());
    return image_path_for_sha(state, *fresh);
  });
}

// Finds the best stored choice for a version: the wanted resolution if there is one, otherwise the
// widest picture. An empty result means there is no choice or its file is not usable.
CacheResult<std::optional<fs::path>> ThumbnailCache::read_override_image(const std::string& project,
                                                                         const std::string& rel_path,
                                                                         const std::string& version,
                                                                         const ThumbnailResolution& resolution) {
  const std::string path = normalise_rel_path(rel_path);
  std::lock_guard lock(state_->mutex);
  // The comparison yields 1 or 0, so DESC puts an exact match first and width decides among the
  // others. With pictures 256 and 1024 wide, asking for the resolution of the first returns it,
  // while asking for a third resolution returns the one 1024 wide.
  auto s = state_->db.prepare(
      "SELECT o.image_sha, i.byte_size FROM overrides o JOIN images i ON i.sha = o.image_sha WHERE o.project = ?1 AND "
      "o.rel_path = ?2 AND o.version = ?3 ORDER BY (o.resolution = ?4) DESC, i.width DESC LIMIT 1");
  if (!s) return std::unexpected(sql_error("override image", s.error()));
  s->bind(1, project).bind(2, path).bind(3, version).bind(4, resolution.name());
  auto row = s->step();
  if (!row) return std::unexpected(sql_error("override image", row.error()));
  if (!*row) return std::optional<fs::path>{};
  const std::string sha = s->text(0);
  const std::int64_t size = s->int64(1);
  auto file = image_path_for_sha(*state_, sha);
  if (!file) return std::unexpected(file.error());
  // A negative size is ruled out before the cast, which would turn -1 into a huge unsigned number.
  // A missing or incomplete file counts as no override, so the caller can fall back.
  if (!*file || size < 0 || !image_file_holds(**file, static_cast<std::uintmax_t>(size)))
    return std::optional<fs::path>{};
  return file;
}

// Prefers the override pinned to this content at this resolution and otherwise returns the cached
// render. The render is read in both cases, because an override has a picture but no metadata of
// its own.
CacheResult<std::optional<CachedRender>> ThumbnailCache::read_render_for_file(const FileThumbnailRef& file,
                                                                              const std::string& content_id,
                                                                              const ThumbnailResolution& resolution) {
  const std::string project = project_id_text(file.project);
  const std::string path = normalise_rel_path(file.rel_path);
  const std::string key = content_key_of(ContentLocator::content(content_id)).first;
  const std::string res = resolution.name();
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  auto choice = override_sha(state, "read override", project, path, content_id, res);
  if (!choice) return std::unexpected(choice.error());
  auto render = read_render(state, key, res);
  if (!render) return std::unexpected(render.error());
  if (*choice) {
    auto picture = image_path_for_sha(state, **choice);
    if (!picture) return std::unexpected(picture.error());
    auto size = state.db.prepare("SELECT width, height, byte_size FROM images WHERE sha = ?1");
    if (!size) return std::unexpected(sql_error("read override", size.error()));
    size->bind(1, **choice);
    auto row = size->step();
    if (!row) return std::unexpected(sql_error("read override", row.error()));
    // -1 stands for a missing images row and fails the test below, which leads to the render.
    const std::int64_t bytes = *row ? size->int64(2) : -1;
    if (*picture && bytes >= 0 && image_file_holds(**picture, static_cast<std::uintmax_t>(bytes))) {
      CachedRender out;
      // The statement is still on its row, so width and height can be read from it here.
      out.picture = CachedPicture{**picture, static_cast<std::uint32_t>(size->int64(0)),
                                  static_cast<std::uint32_t>(size->int64(1))};
      if (*render) out.metadata = (*render)->metadata;
      return std::optional<CachedRender>(std::move(out));
    }
  }
  // Reached without an override and also when its picture file is missing or has the wrong size.
  // May itself be empty.
  return render;
}

// Answers in the order of `files`, one entry for each, duplicates included; an empty list gives an
// empty result. Only working-copy choices count, at any resolution. The first failing query ends
// the call and discards the answers so far.
CacheResult<std::vector<bool>> ThumbnailCache::has_overrides(const std::vector<FileThumbnailRef>& files) {
  std::lock_guard lock(state_->mutex);
  std::vector<bool> out;
  out.reserve(files.size());
  for (const auto& file : files) {
    auto s = state_->db.prepare("SELECT 1 FROM overrides WHERE project = ?1 AND rel_path = ?2 AND version = '' LIMIT 1");
    if (!s) return std::unexpected(sql_error("has_overrides", s.error()));
    s->bind(1, project_id_text(file.project)).bind(2, normalise_rel_path(file.rel_path));
    auto row = s->step();
    if (!row) return std::unexpected(sql_error("has_overrides", row.error()));
    out.push_back(*row);
  }
  return out;
}

// Copies the working-copy override of a file to the version `content_id`, leaving the original in
// place. Without `replace` an existing pin wins. Returns whether a row was written, so false also
// covers a file that has no working-copy override at this resolution.
CacheResult<bool> ThumbnailCache::pin_override_to_version(const FileThumbnailRef& file, const std::string& content_id,
                                                          const ThumbnailResolution& resolution, bool replace) {
  // True for an empty id as well as for one made only of zeros. An empty id would make the copy
  // aim at the working-copy row itself.
  if (content_id.find_first_not_of('0') == std::string::npos) return false;
  const std::string project = project_id_text(file.project);
  const std::string path = normalise_rel_path(file.rel_path);
  const std::string res = resolution.name();
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  return in_transaction(state, "BEGIN IMMEDIATE", "begin", [&]() -> CacheResult<bool> {
    auto old = override_sha(state, "promote override", project, path, content_id, res);
    if (!old) return std::unexpected(old.error());
    // Returning false is a success for in_transaction, so this commits a transaction that changed
    // nothing.
    if (!replace && *old) return false;
    // INSERT ... SELECT inserts nothing when the working-copy row is missing. The WHERE clause is
    // also needed by the grammar: without one, SQLite would read the ON of ON CONFLICT as a join
    // condition.
    auto copy = state.db.prepare(
        replace ? "INSERT INTO overrides (project, rel_path, version, resolution, image_sha, created_at) SELECT project, "
                  "rel_path, ?3, resolution, image_sha, ?5 FROM overrides WHERE project = ?1 AND rel_path = ?2 AND "
                  "version = '' AND resolution = ?4 ON CONFLICT (project, rel_path, version, resolution) DO UPDATE SET "
                  "image_sha = excluded.image_sha, created_at = excluded.created_at"
                : "INSERT INTO overrides (project, rel_path, version, resolution, image_sha, created_at) SELECT project, "
                  "rel_path, ?3, resolution, image_sha, ?5 FROM overrides WHERE project = ?1 AND rel_path = ?2 AND "
                  "version = '' AND resolution = ?4 ON CONFLICT (project, rel_path, version, resolution) DO NOTHING");
    if (!copy) return std::unexpected(sql_error("promote override", copy.error()));
    copy->bind(1, project).bind(2, path).bind(3, content_id).bind(4, res).bind(5, now_seconds());
    if (auto r = copy->run(); !r) return std::unexpected(sql_error("promote override", r.error()));
    // Has to be read straight after the copy, as changes() reports the latest statement and the
    // DELETE in clear_synced_mark would replace the number.
    const bool written = state.db.changes() > 0;
    if (written)
      if (auto r = clear_synced_mark(state, project, path, content_id, res); !r) return std::unexpected(r.error());
    // No comparison with the new picture is needed: if nothing was written or the same picture was
    // pinned again, the row still names it and the release leaves it alone.
    if (*old)
      if (auto r = release_image_if_unreferenced(state, **old); !r) return std::unexpected(r.error());
    return written;
  });
}

// Removes the choices of a file at all resolutions. The working-copy ones go in either case, and
// those of `version` too if it is given: with "abc", rows for the empty version and "abc" go while
// "def" stays. Returns false if there was none.
CacheResult<bool> ThumbnailCache::clear_override(const std::string& project, const std::string& rel_path,
                                                 const std::optional<std::string>& version) {
  const std::string path = normalise_rel_path(rel_path);
  // Without a version only the working-copy choices match: '' stands in for it.
  const std::string other = version.value_or("");
  std::lock_guard lock(state_->mutex);
  auto& state = *state_;
  return in_transaction(state, "BEGIN IMMEDIATE", "begin", [&]() -> CacheResult<bool> {
    std::vector<std::string> pictures;
    {
      // The names are gathered before the DELETE, which removes the only link from the file to its
      // pictures. The inner block ends the SELECT before the rows are deleted.
      auto s = state.db.prepare(
          "SELECT image_sha FROM overrides WHERE project = ?1 AND rel_path = ?2 AND (version = '' OR version = ?3)");
      if (!s) return std::unexpected(sql_error("clear override", s.error()));
      s->bind(1, project).bind(2, path).bind(3, other);
      for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(sql_error("clear override", row.error()));
        if (!*row) break;
        pictures.push_back(s->text(0));
      }
    }
    // Leaves early without touching synced_overrides either.
    if (pictures.empty()) return false;
    for (const char* sql : {"DELETE FROM overrides WHERE project = ?1 AND rel_path = ?2 AND (version = '' OR version = ?3)",
                            "DELETE FROM synced_overrides WHERE project = ?1 AND rel_path = ?2 AND (version = '' OR "
                            "version = ?3)"}) {
      auto d = state.db.prepare(sql);
      if (!d) return std::unexpected(sql_error("clear override", d.error()));
      d->bind(1, project).bind(2, path).bind(3, other);
      if (auto r = d->run(); !r) return std::unexpected(sql_error("clear override", r.error()));
    }
    // Runs after the deletes, since a picture still named by one of these rows would count as in
    // use. Pictures shared with another file or a render stay, and released files are deleted only
    // after the commit.
    for (const auto& sha : pictures)
      if (auto r = release_image_if_unreferenced(state, sha); !r) return std::unexpected(r.error());
    return true;
  });
}

}  // namespace tw2::file_metadata
