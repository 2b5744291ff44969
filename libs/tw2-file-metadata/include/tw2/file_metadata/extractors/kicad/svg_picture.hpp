#pragma once
// Finished SVG drawings to pictures (the thumbnail path of the electronics
// drawers) and small helpers they share. The vector scene of the interactive
// drawing command is not here: it belongs with the CAD renderer.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "tw2/file_metadata/provider/extractor.hpp"

namespace tw2::file_metadata::kicad {

inline constexpr std::uint32_t kMaxPictureSide = 4096;

// side = min(requested, limit); the longer side of the drawing (at least 1
// unit) becomes `side`, the other keeps the aspect ratio; each 1..side.
std::pair<std::uint32_t, std::uint32_t> fit_raster_size(std::uint32_t requested, std::uint32_t limit, double width,
                                                        double height);

// Renders the document scaled to width x height and encodes lossless WebP.
// Errors: "drawing SVG parse error: {}", "failed to create pixmap",
// "pixmap to image failed", "WebP encode: {}".
std::expected<EncodedPicture, std::string> rasterise_svg_picture(std::string_view svg, std::uint32_t width,
                                                                 std::uint32_t height);

using SkippedKinds = std::map<std::string, std::uint64_t>;
void note_skipped_kind(SkippedKinds& kinds, std::string_view name);
std::string strip_char(std::string_view text, char byte);
// ((-1, 0), (0, 1)) x m: the first row negated.
std::array<double, 4> mirror_matrix_x(const std::array<double, 4>& m);

}  // namespace tw2::file_metadata::kicad
