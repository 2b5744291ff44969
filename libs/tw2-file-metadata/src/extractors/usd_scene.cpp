/*
 * Makes a WebP thumbnail of a USD scene: the content is put behind a file path, a thumbnail
 * service renders that file, and the returned pixels are encoded for the asked edge. A step that
 * fails ends the call with an error, and the steps after it do not run.
 */
#include "tw2/file_metadata/extractors/usd_scene.hpp"

#include "tw2/file_metadata/worker/thumbnail_webp.hpp"
#include "tw2/file_metadata/worker/tool_runner.hpp"

namespace tw2::file_metadata {

UsdSceneExtractor::UsdSceneExtractor(SystemThumbnailService service) : service_(std::move(service)) {
  // An empty service means Quick Look; a caller can pass its own function of file and edge
  // instead.
  if (!service_)
    service_ = [](const std::filesystem::path& file, std::uint32_t edge) { return quicklook_thumbnail(file, edge); };
}

std::vector<std::string> UsdSceneExtractor::extensions() const { return {"usd", "usda", "usdc", "usdz"}; }

ExtractResult UsdSceneExtractor::extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                                         std::optional<std::string_view> extension,
                                         std::optional<std::string_view> path) const {
  // Made before anything else, even when the file is read in place, and
  // removed when this call returns.
  auto folder = ExtractionFolder::create();
  if (!folder) return std::unexpected(folder.error());
  // A missing extension and an empty one are treated alike: both pass "dat".
  auto file = folder->source(path, content, extension && !extension->empty() ? *extension : "dat");
  if (!file) return std::unexpected(file.error());
  auto image = service_(*file, edge);
  if (!image) return std::unexpected(image.error());
  auto thumbnail = encode_thumbnail_webp(RgbaPicture{std::move(image->pixels), image->width, image->height}, edge);
  if (!thumbnail) return std::unexpected(ExtractError::failed(thumbnail.error()));
  ExtractOutput out;
  out.thumbnail = std::move(*thumbnail);
  return out;
}

}  // namespace tw2::file_metadata
