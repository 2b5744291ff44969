#pragma once
// What the schematic item handlers and the symbol drawer share during one
// draw_kicad_schematic call.

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tw2/file_metadata/extractors/kicad/common_elements.hpp"
#include "tw2/file_metadata/extractors/kicad/drawing_sink.hpp"
#include "tw2/file_metadata/extractors/kicad/svg_picture.hpp"
#include "tw2/file_metadata/extractors/kicad/text_measure.hpp"

namespace tw2::file_metadata::kicad {

// A label's or symbol's "~" value is shown from this file version on.
inline constexpr double kTildeShownVersion = 20250318;

struct ResolvedLibSymbol {
  const SexprNode* drawing = nullptr;  // null: not found
  double pin_name_offset = 0.508;
  bool pin_names_hidden = false;
  bool pin_numbers_hidden = false;
};

struct UnitGraphics {
  std::vector<const SexprNode*> parts;
  long long unit_count = 0;
  std::optional<std::uint64_t> cost;  // measured once; UINT64_MAX when too large
};

struct SymbolPlacement {
  double x = 0, y = 0;
  double a = 1, b = 0, c = 0, d = -1;
  double angle = 0;
  bool dnp = false;
  long long unit = 1, body_style = 1;
  std::map<std::string, std::string> alternates;
  std::optional<DrawBounds> bounds;

  DrawPoint map(DrawPoint p) const { return {x + a * p.x + b * p.y, y + c * p.x + d * p.y}; }
  void include(DrawPoint p) {
    if (!bounds) {
      bounds = DrawBounds{p.x, p.y, p.x, p.y};
      return;
    }
    bounds->min_x = std::min(bounds->min_x, p.x), bounds->max_x = std::max(bounds->max_x, p.x);
    bounds->min_y = std::min(bounds->min_y, p.y), bounds->max_y = std::max(bounds->max_y, p.y);
  }
};

struct SchematicContext {
  SchematicContext(DrawingSink& s, const SexprNode& r) : sink(s), root(r) {}
  DrawingSink& sink;
  const SexprNode& root;
  double version = 0;
  TextMeasurer measurer;
  SkippedKinds not_drawn;
  std::uint64_t image_pixels = 0;
  std::map<std::string, const SexprNode*, std::less<>> library;
  std::map<std::string, ResolvedLibSymbol, std::less<>> resolved;
  std::map<std::tuple<std::string, long long, long long>, UnitGraphics> units;

  double measure(std::string_view text, const KicadTextEffects& e) {
    return measurer.measure(text, e.bold, e.italic, e.width);
  }
};

// Orientation in quarter turns (halves away from zero, modulo 4).
int quarter_turns(double degrees);
// The effects' thickness, or the one KiCad derives from the text height.
double text_thickness(const KicadTextEffects& e);
void draw_effects_text(SchematicContext& ctx, std::size_t layer, std::string_view text, const KicadTextEffects& e,
                       const DrawColor& fallback, double angle, std::uint8_t h_justify, std::uint8_t v_justify,
                       double x, double y);

void build_lib_symbol_index(SchematicContext& ctx);
// Budget pre-check, then every placed symbol in file order.
void draw_placed_symbols(SchematicContext& ctx);

}  // namespace tw2::file_metadata::kicad
