#pragma once
// The one object through which the program asks for a file's thumbnail and
// metadata: answers from the preview cache when it can, otherwise runs the
// file's extractors and stores their output first. Shared by reference count
// and called from many threads at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tw2/file_metadata/cache/content_locator.hpp"
#include "tw2/file_metadata/cache/thumbnail_cache.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"
#include "tw2/file_metadata/provider/registry.hpp"

namespace tw2::file_metadata {

class ThumbnailCache;

// A one-shot producer of a file's bytes; run at most once.
using ContentSource = std::move_only_function<std::expected<std::vector<std::uint8_t>, ExtractError>()>;

struct ResolvedThumbnail {
  std::optional<std::string> picture_path;  // absolute path of the cached picture file
  std::optional<nlohmann::json> metadata;
  bool made_now = false;  // rendered by this call rather than read from the cache
};

class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;

  virtual std::expected<ResolvedThumbnail, ExtractError> resolve_thumbnail(
      const ContentLocator& locator, const ThumbnailResolution& resolution, ContentSource source,
      const std::string& extension, const std::optional<std::string>& path) = 0;
  virtual std::expected<std::optional<nlohmann::json>, ExtractError> resolve_file_metadata(
      const ContentLocator& locator, ContentSource source, const std::string& extension,
      const std::optional<std::string>& path) = 0;
  virtual std::expected<std::map<ContentLocator, nlohmann::json>, ExtractError> metadata_batch(
      const std::vector<ContentLocator>& locators) = 0;
  virtual std::expected<void, ExtractError> promote_renders(const ContentLocator& source,
                                                            const std::vector<ContentLocator>& targets) = 0;
  virtual std::expected<std::vector<bool>, ExtractError> has_cached_render(const std::vector<ContentLocator>& locators,
                                                                           const ThumbnailResolution& resolution) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, ExtractError> set_render_override(
      const ContentLocator& locator, const ThumbnailResolution& resolution, std::span<const std::uint8_t> picture,
      const std::optional<FileThumbnailRef>& file) = 0;
  // The working-copy choice of `file`, when its picture file exists.
  virtual std::expected<std::optional<std::filesystem::path>, ExtractError> read_current_override_image(
      const FileThumbnailRef& file, const ThumbnailResolution& resolution) = 0;
  // Removes the choices of the working copy and of the version `locator`
  // names (a working-copy locator names none).
  virtual std::expected<bool, ExtractError> clear_override_for_locator(const FileThumbnailRef& file,
                                                                       const ContentLocator& locator) = 0;
  virtual std::expected<std::vector<bool>, ExtractError> has_overrides(const std::vector<FileThumbnailRef>& files) = 0;
  virtual std::expected<bool, ExtractError> promote_override(const FileThumbnailRef& file, const std::string& content_id,
                                                             const ThumbnailResolution& resolution, bool replace) = 0;
  virtual std::expected<std::optional<CachedRender>, ExtractError> read_render_for_file(
      const FileThumbnailRef& file, const std::string& content_id, const ThumbnailResolution& resolution) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, ExtractError> read_override_image_at(
      const FileThumbnailRef& file, const std::string& version, const ThumbnailResolution& resolution) = 0;
  virtual std::expected<bool, ExtractError> clear_override_at(const FileThumbnailRef& file,
                                                              const std::optional<std::string>& version) = 0;
};

// The provider over an open cache and the registry; `fallback` serves
// extensions without a preview extractor of their own.
std::shared_ptr<MetadataProvider> make_metadata_provider(std::shared_ptr<ThumbnailCache> cache,
                                                         std::shared_ptr<const ExtractorRegistry> registry,
                                                         SharedExtractor fallback = nullptr);

}  // namespace tw2::file_metadata
