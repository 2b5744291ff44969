/*
 * Turns an EAGLE text record into a text call on the drawing sink, and resolves the '>'
 * placeholders such texts may hold. Drawing first asks for the layer's colour, which also selects
 * the layer on the sink, then folds the text's own rotation and the surrounding transform into one
 * angle and one pair of justifications. Mirroring is never passed on to the sink: it is expressed
 * by swapping justification. Placeholder expansion is separate from drawing, so the text handed to
 * the drawing step is output as it stands.
 */
#include "tw2/file_metadata/extractors/eagle/text.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tw2::file_metadata::eagle {

namespace {

constexpr DrawColor rgb(std::uint32_t v) {
  return {1, static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Into 0..360, rounded to 9 decimals, 360 counting as 0.
double normalise_degrees(double a) {
  // NaN and infinities become 0, since fmod would turn them into NaN.
  if (!std::isfinite(a)) return 0;
  a = std::fmod(a, 360.0);
  // fmod keeps the sign of its input: -90 stays -90 and becomes 270 here.
  if (a < 0) a += 360;
  a = std::round(a * 1e9) / 1e9;
  // Rounding can lift a value such as 359.9999999999 to exactly 360, so the wrap is tested again
  // after it.
  return a >= 360 ? 0 : a;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

const std::array<DrawColor, 16> kEaglePalette = {
    rgb(0x000000), rgb(0x000080), rgb(0x008000), rgb(0x008080), rgb(0x800000), rgb(0x800080),
    rgb(0x808000), rgb(0x808080), rgb(0xC0C0C0), rgb(0x0000FF), rgb(0x00FF00), rgb(0x00FFFF),
    rgb(0xFF0000), rgb(0xFF00FF), rgb(0xFFFF00), rgb(0x000000)};

// Row-major 2x2 matrix. Mirroring negates the first row, so x is flipped after the turn: 90
// degrees gives {0, -1, 1, 0}, and mirrored {0, 1, 1, 0}.
std::array<double, 4> rotation_matrix(const EagleRotation& r) {
  double a = std::isfinite(r.angle) ? std::fmod(r.angle, 360.0) : 0;
  if (a < 0) a += 360;
  double c, s;
  // Quarter turns get exact values, because the computed cosine of 90 degrees is a tiny non-zero
  // number that would tilt axis-parallel lines.
  if (a == 0) {
    c = 1, s = 0;
  } else if (a == 90) {
    c = 0, s = 1;
  } else if (a == 180) {
    c = -1, s = 0;
  } else if (a == 270) {
    c = 0, s = -1;
  } else {
    const double t = a * std::numbers::pi / 180;
    c = std::cos(t), s = std::sin(t);
  }
  std::array<double, 4> m = {c, -s, s, c};
  if (r.mirrored) m[0] = -m[0], m[1] = -m[1];
  return m;
}

// Empty only for a hidden layer, which callers take as "do not draw". An undefined layer is
// counted as skipped but still drawn, in palette entry 0.
std::optional<DrawColor> eagle_layer_color(const EagleSchematic& schematic, std::uint16_t layer, DrawingSink& sink,
                                           SkippedItems& skipped) {
  auto it = schematic.layers.find(layer);
  if (it == schematic.layers.end()) {
    count_skipped(skipped, "layer:undefined");
    sink.select_layer(std::min<std::size_t>(layer, 255));
    return kEaglePalette[0];
  }
  if (!it->second.visible) return std::nullopt;
  sink.select_layer(std::min<std::size_t>(layer, 255));
  // Colour numbers wrap around the palette: 17 picks entry 1.
  return kEaglePalette[it->second.color % 16];
}

void draw_eagle_text(const EagleTextRecord& t, const EagleTransform& tr, const EagleSchematic& schematic,
                     DrawingSink& sink, SkippedItems& skipped) {
  // Blank text leaves before the layer lookup, so it neither selects a layer nor counts an
  // undefined one.
  if (t.text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return;
  const auto colour = eagle_layer_color(schematic, t.layer, sink, skipped);
  if (!colour) return;
  // Both tables are indexed by alignment, 0 to 8. The values run from 0 to 2 so that 2 - x swaps
  // the outer ones and leaves 1 alone.
  static constexpr std::uint8_t vertical[] = {2, 2, 2, 1, 1, 1, 0, 0, 0};
  static constexpr std::uint8_t horizontal[] = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  const auto ai = std::min<std::size_t>(static_cast<std::size_t>(t.align), 8);
  std::uint8_t h = horizontal[ai], v = vertical[ai];
  double m00 = tr.m00, m10 = tr.m10;
  const bool transform_mirrored = tr.determinant() < 0;
  // Taking the mirror out first leaves a pure rotation for atan2: a plain x flip has m00 = -1 and
  // would otherwise read as 180 degrees instead of 0.
  if (transform_mirrored) m00 = -m00;
  const double transform_angle = normalise_degrees(std::atan2(m10, m00) * 180 / std::numbers::pi);
  double a = normalise_degrees(t.rotation.angle + transform_angle);
  if (!t.rotation.spin && !tr.spin) {
    // Two mirrors cancel, so only exactly one of them swaps the justification.
    if (transform_mirrored != t.rotation.mirrored) {
      // |cos a| >= |sin a| decided on the angle itself: the computed cosine
      // and sine of 135 or 315 degrees differ in the last bit.
      const double folded = std::fmod(a, 180.0);
      if (folded <= 45 || folded >= 135)
        h = static_cast<std::uint8_t>(2 - h);
      else
        v = static_cast<std::uint8_t>(2 - v);
    }
    // Keeps text from standing on its head: 180 becomes 0 and 270 becomes 90, with both
    // justifications swapped so the text covers the same area. 90 itself is left alone.
    if (a > 90 && a <= 270) {
      h = static_cast<std::uint8_t>(2 - h), v = static_cast<std::uint8_t>(2 - v);
      a -= 180;
    }
  }
  const double f = t.size * (11.0 / 7.0) * 0.72;
  kicad::TextStyle style;
  // The size cancels out of this ratio, but a zero size would divide by zero, so the spacing is
  // then left unset.
  style.line_spacing = f != 0 ? std::optional(t.size * (1 + t.distance / 100) / f) : std::nullopt;
  style.size = f, style.width = f;
  style.color = *colour;
  style.angle = a;
  style.h_justify = h, style.v_justify = v;
  const DrawPoint p = tr.sink_point(t.x, t.y);
  sink.text(t.text, style, p.x, p.y);
}

bool is_silent_placeholder(std::string_view text) {
  if (text.starts_with('>')) text.remove_prefix(1);
  const std::string u = upper_ascii(text);
  return u == "DRAWING_NAME" || u == "LAST_DATE_TIME" || u == "PLOT_DATE_TIME" || u == "LAST_DATE";
}

// Text without '>' comes back unchanged; an empty result means nothing was found. Built-in names
// match in either case, the later map lookups use the name as written.
std::optional<std::string> expand_eagle_placeholder(std::string_view text, const PlaceholderContext& c) {
  if (!text.starts_with('>')) return std::string(text);
  const std::string_view name = text.substr(1);
  const std::string u = upper_ascii(name);
  const EaglePart* part = c.part;
  if (u == "NAME" && part) {
    const std::size_t gates = c.device_set ? c.device_set->gates.size() : 0;
    // A part U1 with gate A in a two-gate set reads "U1A"; gate "G$1" is left off and gives "U1".
    if (gates < 2 || (c.gate.size() > 1 && c.gate.starts_with("G$"))) return part->name;
    return part->name + std::string(c.gate);
  }
  if (u == "PART" && part) return part->name;
  if (u == "GATE") return std::string(c.gate);
  if (u == "VALUE" && part) {
    if (part->value) return *part->value;
    return part->device_set + part->device;
  }
  if (u == "SHEET") return std::to_string(c.sheet_number) + "/" + std::to_string(c.sheet_count);
  if (u == "SHEETS") return std::to_string(c.sheet_count);
  if (u == "SHEETNR") return std::to_string(c.sheet_number);
  // Tested before the attributes, so an attribute of the same name cannot supply a text.
  if (is_silent_placeholder(name)) return std::nullopt;
  // The nearest source wins: the part's attributes, then those of its technology, then the
  // globals.
  if (part)
    if (auto it = part->attributes.find(name); it != part->attributes.end()) return it->second;
  if (part && c.device)
    if (auto t = c.device->technologies.find(part->technology); t != c.device->technologies.end())
      if (auto it = t->second.find(name); it != t->second.end()) return it->second;
  if (c.globals)
    if (auto it = c.globals->find(name); it != c.globals->end()) return it->second;
  return std::nullopt;
}

}  // namespace tw2::file_metadata::eagle
