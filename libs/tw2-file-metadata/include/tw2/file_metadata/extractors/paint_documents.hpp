#pragma once
// Painting documents with a preview of their own: ZBrush files (run-length
// coded colour planes in the header area) and Clip Studio files (an SQLite
// database appended inside, whose CanvasPreview table holds the picture).
// No metadata.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata {

struct RgbPlanes {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The embedded ZBrush preview, or why there is none ("ZBrush header too
// short", "implausible ZBrush preview dimension {}", "unknown ZBrush layout
// {}", "ZBrush file ends before its preview", "RLE: got {} bytes, expected {}").
std::expected<RgbPlanes, std::string> decode_zbrush_preview(std::span<const std::uint8_t> content);

// Without a usable preview the request goes to `fallback` (the system
// thumbnail extractor); with none, the reason is the failure.
class ZbrushExtractor final : public FileExtractor {
 public:
  explicit ZbrushExtractor(SharedExtractor fallback = nullptr) : fallback_(std::move(fallback)) {}
  std::vector<std::string> extensions() const override { return {"zbr", "ztl", "zpr", "zmo", "zmt"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;

 private:
  SharedExtractor fallback_;
};

// Failures: "SQLite DB not found in .clip", "tempdir: {}", "io error: {}",
// "SQLite open: {}", "query: {}", "image decode: {}". The database copy lives
// in a private temporary folder removed before returning.
class ClipStudioExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"clip"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override;
};

}  // namespace tw2::file_metadata
