#pragma once
// The preview cache: one SQLite file "file-metadata.db" and the picture folder
// "files" beside it, shared with other processes that open the same folder.
//
// Locking: one connection per handle behind one mutex, held by every
// operation from its first statement to its last (file work included). Other
// processes are kept apart by SQLite's write-ahead log and a busy timeout of
// 5000 ms; every handle also holds a shared advisory lock on
// "file-metadata.lock" so that a corrupt file is only rebuilt by a process
// that is alone with it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/cache/content_locator.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

inline constexpr std::uint64_t CACHE_MAX_BYTES = 1073741824;
inline constexpr std::int64_t kCacheSchemaVersion = 18;

struct ThumbnailCacheError {
  struct TooNew {
    std::int64_t found = 0;
    std::int64_t supported = 0;
  };
  struct Corrupt {
    std::string message;
  };
  std::variant<TooNew, Corrupt, ExtractError> error;

  // "thumbnail cache schema {found} is newer than this build knows
  // ({supported})", "thumbnail cache is corrupt: {message}", or the
  // ExtractError's own text.
  std::string text() const;
};

// A picture of the cache: absolute file path and size in pixels.
struct CachedPicture {
  std::filesystem::path path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CachedRender {
  std::optional<CachedPicture> picture;
  std::optional<nlohmann::json> metadata;
};

struct PendingPromotion {
  std::string commit_id;
  std::string repo_path;
  std::vector<std::string> staged_paths;
};

template <class T>
using CacheResult = std::expected<T, ExtractError>;

class ThumbnailCache;

// Opens or creates the cache in `folder` (created with its parents), with
// `byte_budget` bytes for picture files. Upgrades schema versions 14 to 17;
// rebuilds files of version 13 or less (dropping only the cache's own
// tables); refuses newer ones untouched. A corrupt file is moved aside
// ("file-metadata.db.corrupt") when no other process holds the cache, and the
// chosen thumbnails still readable in it are carried over.
std::expected<std::shared_ptr<ThumbnailCache>, ThumbnailCacheError> open_thumbnail_cache(
    const std::filesystem::path& folder, std::uint64_t byte_budget);

// Key text and kind text ('version' or 'workdir') of a locator.
std::pair<std::string, std::string> content_key_of(const ContentLocator& locator);

class ThumbnailCache {
 public:
  struct State;
  explicit ThumbnailCache(std::unique_ptr<State> state);
  ~ThumbnailCache();
  ThumbnailCache(const ThumbnailCache&) = delete;
  ThumbnailCache& operator=(const ThumbnailCache&) = delete;

  const std::filesystem::path& image_folder() const;
  std::uint64_t byte_budget() const;
  // Hands a private temporary folder to the handle; it is removed with
  // everything in it when the handle goes.
  void adopt_private_folder(std::filesystem::path folder);

  // --- renders, images and metadata ---
  // Reads a render and refreshes its use time; a render whose picture file
  // vanished is dropped and reads as not cached.
  CacheResult<std::optional<CachedRender>> touch_render_entry(const ContentLocator& locator,
                                                              const ThumbnailResolution& resolution);
  // touch_render_entry without the refresh, for a render just stored (its use
  // time is already now): a read needs no write, so no commit to wait for.
  CacheResult<std::optional<CachedRender>> read_render_entry(const ContentLocator& locator,
                                                             const ThumbnailResolution& resolution);
  // The picture path of touch_render_entry; none on any failure.
  std::optional<std::filesystem::path> cached_image_path(const ContentLocator& locator,
                                                         const ThumbnailResolution& resolution);
  // One answer per locator (a metadata-only row counts).
  CacheResult<std::vector<bool>> has_cached_render(const std::vector<ContentLocator>& locators,
                                                   const ThumbnailResolution& resolution);
  // Stores an automatic render; an explicit picture already stored is kept.
  // Evicts automatic renders when the picture files exceed the budget.
  // Result: the picture path of the row afterwards, if it has one.
  CacheResult<std::optional<std::filesystem::path>> store_render(const ContentLocator& locator,
                                                                 const ThumbnailResolution& resolution,
                                                                 const std::optional<EncodedPicture>& picture,
                                                                 const std::optional<nlohmann::json>& metadata);
  // Copies the source's renders to each target (keys made only of "0" are
  // skipped); existing target rows are replaced only by explicit pictures.
  CacheResult<void> promote_render(const ContentLocator& source, const std::vector<ContentLocator>& targets);
  // Metadata per locator; the "low" row's metadata wins.
  CacheResult<std::map<ContentLocator, nlohmann::json>> read_cached_metadata(
      const std::vector<ContentLocator>& locators);
  CacheResult<std::optional<nlohmann::json>> read_cached_metadata_one(const ContentLocator& locator);
  CacheResult<void> set_metadata_if_missing(const ContentLocator& locator, const nlohmann::json& metadata);
  CacheResult<void> replace_metadata(const ContentLocator& locator, const nlohmann::json& metadata);

  // --- chosen thumbnails ---
  // Decodes `picture_bytes` (PNG, JPEG, WebP, ...), encodes a WebP thumbnail
  // at the resolution's edge and stores it as the working-copy choice of
  // `file`, or as the automatic render of `locator` without a file.
  CacheResult<std::optional<std::filesystem::path>> set_render_override(const ContentLocator& locator,
                                                                        const ThumbnailResolution& resolution,
                                                                        std::span<const std::uint8_t> picture_bytes,
                                                                        const std::optional<FileThumbnailRef>& file);
  CacheResult<std::optional<std::filesystem::path>> read_override_image(const std::string& project,
                                                                        const std::string& rel_path,
                                                                        const std::string& version,
                                                                        const ThumbnailResolution& resolution);
  // The file's choice for that content id before the content's render; the
  // metadata always comes from the render.
  CacheResult<std::optional<CachedRender>> read_render_for_file(const FileThumbnailRef& file,
                                                                const std::string& content_id,
                                                                const ThumbnailResolution& resolution);
  CacheResult<std::vector<bool>> has_overrides(const std::vector<FileThumbnailRef>& files);
  // Copies the working-copy choice to `content_id`; true when a row was written.
  CacheResult<bool> pin_override_to_version(const FileThumbnailRef& file, const std::string& content_id,
                                            const ThumbnailResolution& resolution, bool replace);
  // Removes the working-copy choices and, when given, those of `version`.
  CacheResult<bool> clear_override(const std::string& project, const std::string& rel_path,
                                   const std::optional<std::string>& version);

  // --- pending promotions ---
  // Paths holding a line feed cannot be stored in the joined list and are left out.
  CacheResult<void> add_pending_promotion(const std::string& commit_id, const std::string& repo_path,
                                          const std::vector<std::string>& staged_paths);
  CacheResult<std::vector<PendingPromotion>> load_pending_promotions(const std::string& repo_path);
  CacheResult<void> delete_pending_promotion(const std::string& commit_id, const std::string& repo_path);

  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tw2::file_metadata
