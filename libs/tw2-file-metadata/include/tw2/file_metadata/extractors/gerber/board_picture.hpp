#pragma once
// Previews of printed-circuit-board fabrication files: a Gerber layer or a
// drill file drawn alone in its layer kind's colour on a dark background, as
// lossless WebP. A file that cannot be drawn fails with the reason as the
// error's detail (the texts below, the stopped layer's own message, the
// job's refusal, the pixel budget's text). Diagnostics are single lines on
// standard error beginning "[tw2-file-metadata] gerber: ".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/file_metadata/extractors/gerber/layer.hpp"
#include "tw2/file_metadata/extractors/gerber/raster.hpp"
#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata::gerber {

enum class BoardLayerKind : std::uint8_t { copper, solder_mask, silkscreen, paste, outline, drill, other };

// "Copper", "Solder mask", "Silkscreen", "Paste", "Outline", "Drill", "Layer".
std::string_view layer_kind_name(BoardLayerKind kind);
Rgb layer_kind_colour(BoardLayerKind kind);

inline constexpr Rgb kBackground{0x1F, 0x21, 0x24};

inline constexpr const char* kNotGerberOrDrill = "not a Gerber or drill file";
inline constexpr const char* kNothingToDraw = "the file has nothing to draw";
inline constexpr const char* kBeyondRange = "the drawing lies beyond the drawable range";
inline constexpr const char* kNoPixmap = "failed to create pixmap";
inline constexpr const char* kLayerStopped = "the file needs more than a picture may hold; nothing more is drawn";
inline constexpr const char* kJobWithoutPath = "a Gerber job file is read from its folder, which is unknown";

// The 65 extensions of the renderer.
const std::vector<std::string>& gerber_preview_extensions();

bool is_gerber_job_extension(std::optional<std::string_view> extension);
// Format tests on the first 4096 bytes (false for binary heads).
bool is_gerber_file(std::span<const std::uint8_t> bytes);
bool is_drill_file(std::span<const std::uint8_t> bytes);
// "gm1".."gm16" style: digits only, no leading zero, 1 to 16.
bool is_numbered_extension(std::string_view digits);

struct ClassifiedLayer {
  GerberLayer layer;
  BoardLayerKind kind = BoardLayerKind::other;
};
std::optional<ClassifiedLayer> classify_gerber_layers(std::span<const std::uint8_t> bytes,
                                                      std::optional<std::string_view> extension);

// Bounds snapped outward to the 5 mm grid with at least 1 mm of margin.
BoardFrame frame_around(const Bounds& bounds);
// Longer side = size clamped to 1..4096; the other keeps the aspect ratio.
std::pair<std::uint32_t, std::uint32_t> picture_size(std::uint32_t size, double width, double height);

struct BoardLayers;
// The frame of a board (its outline's bounds, else all layers') and the
// unsnapped union of all layers' bounds; nothing when no layer has bounds.
std::optional<std::pair<BoardFrame, Bounds>> board_frame(const BoardLayers& board);
// The top side of the board as made: substrate, copper, mask, silkscreen,
// holes. Fails when a layer exceeds the pixel budget (kPixelBudgetText) and
// with the texts above.
std::expected<EncodedPicture, std::string> board_picture(const BoardLayers& board, std::uint32_t size);

// Lossless WebP with alpha, at the effort that is quickest on drawn
// pictures; the encoder's error text when encoding fails.
std::expected<EncodedPicture, std::string> encode_lossless_webp(const Pixmap& picture);
// The same; nothing (with a diagnostic) when encoding fails.
std::optional<EncodedPicture> encode_webp_picture(const Pixmap& picture);
// The same for opaque 0xAARRGGBB words, `width` to a row.
std::optional<EncodedPicture> encode_webp_picture(const std::uint32_t* argb, std::uint32_t width, std::uint32_t height);

// The whole preview: a board picture for a job file (which needs its path,
// to read the files it lists), else a single-layer picture. Never an error:
// whatever stops the picture gives an output without thumbnail.
ExtractResult render_gerber_preview(std::span<const std::uint8_t> bytes, std::uint32_t size,
                                    std::optional<std::string_view> path, std::optional<std::string_view> extension);

class GerberPreviewExtractor : public FileExtractor {
 public:
  std::vector<std::string> extensions() const override { return gerber_preview_extensions(); }
  ExtractResult extract(std::span<const std::uint8_t> content, std::uint32_t edge,
                        std::optional<std::string_view> extension,
                        std::optional<std::string_view> path) const override {
    return render_gerber_preview(content, edge, path, extension);
  }
};

}  // namespace tw2::file_metadata::gerber
