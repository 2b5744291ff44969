#pragma once
// What a cache handle holds, and the steps that several cache operations share.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tw2/sqlite/database.hpp"
#include "tw2/file_metadata/cache/thumbnail_cache.hpp"

namespace tw2::file_metadata {

struct ThumbnailCache::State {
  // Closes the connection, then gives up the lock: a handle that never
  // opened must not keep another process from rebuilding the file.
  ~State();
  std::filesystem::path image_folder;
  std::optional<std::filesystem::path> private_folder;
  // Serialises every use of `db` for a whole operation.
  std::mutex mutex;
  sqlite::Database db;
  std::uint64_t byte_budget = 0;
  int lock_fd = -1;  // shared advisory lock on "file-metadata.lock"
  // Pictures released by the running transaction (content name, file): their
  // files go once it has committed, so a rollback finds them in place.
  std::vector<std::pair<std::string, std::filesystem::path>> released;
};

namespace cache_detail {

// "{context}: {sqlite text}" as the message of an ExtractError.
ExtractError sql_error(std::string_view context, const sqlite::Error& error);
ExtractError io_error(const std::error_code& error);
std::int64_t now_seconds();
std::string normalise_rel_path(std::string path);

// Runs a fixed statement; the statement text is the context of its failure.
CacheResult<void> exec(sqlite::Database& db, const char* sql, std::string_view context);

// Steps of the image store, run with the connection held.
// `write_image_file` places a picture's file under its content name (no
// database, no lock); `store_image` records it, writing the file unless
// `written` names one still in place.
CacheResult<std::string> write_image_file(const std::filesystem::path& image_folder, const EncodedPicture& picture);
CacheResult<std::string> store_image(ThumbnailCache::State& state, const EncodedPicture& picture,
                                     const std::optional<std::string>& written = std::nullopt);
CacheResult<std::optional<std::filesystem::path>> image_path_for_sha(ThumbnailCache::State& state,
                                                                     const std::string& sha);
// Whether `path` holds `size` bytes; a picture file is not synced, so a short
// or empty one is no picture.
bool image_file_holds(const std::filesystem::path& path, std::uintmax_t size);
// Drops the picture's row and size when nothing names it any more; its file
// is removed by `in_transaction` once the transaction has committed.
CacheResult<void> release_image_if_unreferenced(ThumbnailCache::State& state, const std::string& sha);
// Removes the files of the pictures the committed transaction released,
// keeping any stored again meanwhile; a file that cannot go stays behind.
void remove_released_files(ThumbnailCache::State& state);
CacheResult<std::optional<CachedRender>> read_render(ThumbnailCache::State& state, const std::string& key,
                                                     const std::string& resolution);
CacheResult<void> move_awaiting_render(ThumbnailCache::State& state, const std::string& address);
CacheResult<void> evict_renders(ThumbnailCache::State& state);

// Runs `body` between "BEGIN IMMEDIATE" (or `begin`) and "COMMIT"; a failure
// rolls back and is returned. A failed COMMIT is reported under
// `commit_context`.
template <class F>
auto in_transaction(ThumbnailCache::State& state, const char* begin, std::string_view begin_context, F&& body,
                    std::string_view commit_context = "COMMIT") -> decltype(body()) {
  if (auto b = exec(state.db, begin, begin_context); !b) return std::unexpected(b.error());
  state.released.clear();
  auto result = body();
  if (!result) {
    (void)state.db.execute("ROLLBACK");
    state.released.clear();
    return result;
  }
  if (auto c = state.db.execute("COMMIT"); !c) {
    (void)state.db.execute("ROLLBACK");
    state.released.clear();
    return std::unexpected(sql_error(commit_context, c.error()));
  }
  remove_released_files(state);
  return result;
}

}  // namespace cache_detail
}  // namespace tw2::file_metadata
