/*
 * Each override ignores what it is asked about and returns a successful std::expected, so code
 * under test meets no ExtractError from this class unless a derived one produces it. The answers
 * differ only in shape: an empty optional or map, a plain false, or one false for each element
 * asked about. No state is kept, so the number and order of calls make no difference.
 */
#pragma once
// A metadata provider that knows nothing: no metadata, no renders, no
// overrides, every promotion a no-op. Tests derive from it and override what
// they watch.

#include <map>
#include <optional>
#include <vector>

#include "tw2/file_metadata/provider/metadata_provider.hpp"

namespace tw2::file_metadata::test {

class QuietProvider : public MetadataProvider {
 public:
  std::expected<std::optional<nlohmann::json>, ExtractError> resolve_file_metadata(const ContentLocator&, ContentSource,
                                                                                   const std::string&,
                                                                                   const std::optional<std::string>&) override {
    // The nullopt fills the inner optional, so the expected itself tests true; a caller has to
    // look one level deeper to learn that there is no metadata.
    return std::nullopt;
  }
  std::expected<std::map<ContentLocator, nlohmann::json>, ExtractError> metadata_batch(const std::vector<ContentLocator>&) override {
    // Absence shows as a missing key, not as a null JSON value.
    return std::map<ContentLocator, nlohmann::json>{};
  }
  // For expected<void>, {} is the success state.
  std::expected<void, ExtractError> promote_renders(const ContentLocator&, const std::vector<ContentLocator>&) override { return {}; }
  std::expected<std::vector<bool>, ExtractError> has_cached_render(const std::vector<ContentLocator>& l,
                                                                   const ThumbnailResolution&) override {
    // Sized from the request so that answers line up with locators by position: three locators
    // give three falses, an empty list gives an empty vector.
    return std::vector<bool>(l.size(), false);
  }
  std::expected<std::optional<std::filesystem::path>, ExtractError> set_render_override(
      const ContentLocator&, const ThumbnailResolution&, std::span<const std::uint8_t>, const std::optional<FileThumbnailRef>&) override {
    return std::optional<std::filesystem::path>{};
  }
  std::expected<std::optional<std::filesystem::path>, ExtractError> read_current_override_image(const FileThumbnailRef&,
                                                                                                const ThumbnailResolution&) override {
    return std::optional<std::filesystem::path>{};
  }
  // false is an ordinary answer here, not a failure; failures travel in the ExtractError side.
  std::expected<bool, ExtractError> clear_override_for_locator(const FileThumbnailRef&, const ContentLocator&) override { return false; }
  std::expected<std::vector<bool>, ExtractError> has_overrides(const std::vector<FileThumbnailRef>& f) override {
    // One entry per file, as in has_cached_render, so indexing by the file's position stays in
    // range.
    return std::vector<bool>(f.size(), false);
  }
  std::expected<bool, ExtractError> promote_override(const FileThumbnailRef&, const std::string&, const ThumbnailResolution&,
                                                     bool) override {
    return false;
  }
  std::expected<std::optional<CachedRender>, ExtractError> read_render_for_file(const FileThumbnailRef&, const std::string&,
                                                                                const ThumbnailResolution&) override {
    return std::optional<CachedRender>{};
  }
  std::expected<std::optional<std::filesystem::path>, ExtractError> read_override_image_at(const FileThumbnailRef&,
                                                                                           const std::string&,
                                                                                           const ThumbnailResolution&) override {
    return std::optional<std::filesystem::path>{};
  }
  std::expected<bool, ExtractError> clear_override_at(const FileThumbnailRef&, const std::optional<std::string>&) override {
    return false;
  }
};

}  // namespace tw2::file_metadata::test
