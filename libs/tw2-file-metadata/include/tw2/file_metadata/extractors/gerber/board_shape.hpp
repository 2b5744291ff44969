#pragma once
// The board's shape from its outline layer: separate edge strokes chained
// end to end (0.01 mm tolerance) into closed contours, plus any filled
// regions, as one path for an even-odd fill. Falls back to the frame's
// rectangle. At most 50,000 contours are collected.

#include <optional>

#include "tw2/file_metadata/extractors/gerber/layer.hpp"
#include "tw2/file_metadata/extractors/gerber/raster.hpp"

namespace tw2::file_metadata::gerber {

inline constexpr std::size_t kMaxOutlineContours = 50000;

// Nothing only when even the frame rectangle cannot be made.
std::optional<Path> build_board_shape(const GerberLayer* outline, const BoardFrame& frame);

}  // namespace tw2::file_metadata::gerber
