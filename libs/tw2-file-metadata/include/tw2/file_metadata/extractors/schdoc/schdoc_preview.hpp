#pragma once
// The preview of Altium schematic documents ("schdoc"): the KEY=VALUE
// records of the compound file's "FileHeader" stream written as an SVG
// document in the file's own units (y up) and turned into a lossless WebP
// picture. Stateless; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata::schdoc {

// A document with more records than this is not drawn: the work budget that
// keeps a hostile file from taking unbounded time and memory.
inline constexpr std::size_t kMaxSchDocRecords = 500'000;
inline constexpr std::size_t kMaxRecordPoints = 4096;
inline constexpr std::size_t kMaxFonts = 256;
inline constexpr std::uint32_t kMaxSchDocPicture = 2048;

using SchDocRecord = std::map<std::string, std::string, std::less<>>;

// Records of the stream's bytes; a truncated list ends at the last complete
// record. At most `limit` records are read; `over_limit` is set when more
// were there.
std::vector<SchDocRecord> read_schdoc_records(std::span<const std::uint8_t> stream, bool* over_limit = nullptr,
                                              std::size_t limit = kMaxSchDocRecords);

// "%UTF8%KEY" before "KEY".
std::optional<std::string_view> schdoc_property(const SchDocRecord& record, std::string_view key);
// "#rrggbb" from a 32-bit integer value (red in the low byte), else `fallback`.
std::string schdoc_color(const SchDocRecord& record, std::string_view key, std::string_view fallback);
std::string escape_schdoc_text(std::string_view text);
// Fewest digits that read back to the same value, never in exponent form.
std::string format_schdoc_number(double value);

// The SVG document and its view (x, y, width, height) for records already
// read; nothing when there is nothing to draw.
struct SchDocDrawing {
  std::string svg;
  double x = 0, y = 0, width = 0, height = 0;
  std::uint32_t picture_width = 0, picture_height = 0;
};
std::optional<SchDocDrawing> draw_schdoc(const std::vector<SchDocRecord>& records, std::uint32_t edge);

// Failures: "not an OLE compound file: {}", "no schematic stream: {}",
// "reading the schematic stream: {}", "schematic has nothing to draw",
// "schematic has more than 500000 records", and the rasteriser's error.
ExtractResult render_schdoc_preview(std::span<const std::uint8_t> content, std::uint32_t edge);

class SchDocPreviewExtractor final : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return {"schdoc"}; }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge, std::optional<std::string_view>,
                        std::optional<std::string_view>) const override {
    return render_schdoc_preview(content, edge);
  }
};

}  // namespace tw2::file_metadata::schdoc
