#pragma once
// Thumbnails the operating system's thumbnail service would give: fonts,
// shortcuts, SolidWorks files, HEIC/HEIF pictures, Office documents and
// ".pur" files. This machine has no such service, so a small layer of our
// own stands in for it: a font is drawn as a sample, an Office Open XML
// document gives the thumbnail it carries; for every other kind the service
// has no picture (the Unavailable kind).
//
// The picture is asked on a thread of its own and waited for at most the
// time limit; a late answer is dropped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

// Straight-alpha RGBA, rows top to bottom.
struct QuickLookImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// Premultiplied RGBA to straight: channels of pixels with alpha 1 to 254
// become min(255, (c * 255 + a / 2) / a).
void unpremultiply_rgba(std::vector<std::uint8_t>& pixels);

// The stand-in service for one file: a picture of at most size x size.
// Errors: unsupported() when it has none (also for a missing file or a
// folder); "quicklook: invalid path" (empty, or holding a NUL byte),
// "quicklook: empty image", "quicklook: buffer size mismatch".
std::expected<QuickLookImage, ExtractError> render_quicklook_image(const std::filesystem::path& path,
                                                                   std::uint32_t size);

// render_quicklook_image on its own thread, at most `limit`: "quicklook timed
// out (asset too slow to render)" afterwards.
std::expected<QuickLookImage, ExtractError> quicklook_thumbnail(const std::filesystem::path& path, std::uint32_t size,
                                                                std::chrono::seconds limit = std::chrono::seconds(120));

class QuickLookExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override;
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
