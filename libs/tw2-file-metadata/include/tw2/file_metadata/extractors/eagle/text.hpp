#pragma once
// What every drawn EAGLE element shares: the element transform, the layer
// colour (which also selects the sink layer), texts drawn as real text kept
// readable under rotation and mirroring, and the expansion of ">NAME"-style
// placeholders inside placed symbols.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tw2/file_metadata/extractors/eagle/schematic.hpp"
#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"

namespace tw2::file_metadata::eagle {

using kicad::DrawColor;
using kicad::DrawingSink;
using kicad::DrawPoint;

// Maps (x, y) to (m00 x + m01 y + tx, m10 x + m11 y + ty); the sink gets y
// negated (see `sink_point`).
struct EagleTransform {
  double m00 = 1, m01 = 0, m10 = 0, m11 = 1;
  double tx = 0, ty = 0;
  bool spin = false;

  DrawPoint map(double x, double y) const { return {m00 * x + m01 * y + tx, m10 * x + m11 * y + ty}; }
  DrawPoint sink_point(double x, double y) const {
    const DrawPoint p = map(x, y);
    return {p.x, -p.y};
  }
  double determinant() const { return m00 * m11 - m01 * m10; }
};

extern const std::array<DrawColor, 16> kEaglePalette;

// [[cos, -sin], [sin, cos]], x negated afterwards when mirrored; exact for
// quarter turns.
std::array<double, 4> rotation_matrix(const EagleRotation& rotation);

// Black (and "layer:undefined" counted) for a layer missing from the table;
// nothing for a hidden layer; otherwise its palette colour. Selects sink
// layer min(number, 255) whenever a colour is given.
std::optional<DrawColor> eagle_layer_color(const EagleSchematic& schematic, std::uint16_t layer, DrawingSink& sink,
                                           SkippedItems& skipped);

struct EagleTextRecord {
  EagleRotation rotation;
  std::string_view text;
  double x = 0, y = 0, size = 0, distance = 50;
  std::uint16_t layer = 0;
  TextAlign align = TextAlign::bottom_left;
};

void draw_eagle_text(const EagleTextRecord& text, const EagleTransform& transform, const EagleSchematic& schematic,
                     DrawingSink& sink, SkippedItems& skipped);

struct PlaceholderContext {
  const EaglePart* part = nullptr;
  std::string_view gate;
  const EagleDeviceSet* device_set = nullptr;
  const EagleDevice* device = nullptr;
  const Attributes* globals = nullptr;
  std::size_t sheet_number = 1, sheet_count = 1;
};

// The value of a ">NAME" text (a text without ">" is its own value); nothing
// for silent or unknown placeholders.
std::optional<std::string> expand_eagle_placeholder(std::string_view text, const PlaceholderContext& context);
// DRAWING_NAME, LAST_DATE_TIME, PLOT_DATE_TIME, LAST_DATE (ASCII case
// ignored), after an optional ">".
bool is_silent_placeholder(std::string_view text);

}  // namespace tw2::file_metadata::eagle
