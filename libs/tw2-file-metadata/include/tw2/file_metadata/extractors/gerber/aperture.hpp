#pragma once
// Aperture definitions (AD): the standard templates C, R, O, P with an
// optional hole, macro apertures and aperture blocks, and the outlines a
// flash of each draws.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tw2/file_metadata/extractors/gerber/draw_object.hpp"
#include "tw2/file_metadata/extractors/gerber/geometry.hpp"
#include "tw2/file_metadata/extractors/gerber/macro.hpp"

namespace tw2::file_metadata::gerber {

inline constexpr std::uint64_t kMaxLayerObjects = 2'000'000;
inline constexpr std::uint64_t kMaxLayerPoints = 20'000'000;

struct Hole {
  enum class Kind : std::uint8_t { none, circle, rectangle };
  Kind kind = Kind::none;
  double width = 0;   // circle: the diameter
  double height = 0;
};

struct CircleAperture { double diameter = 0; Hole hole; };
struct RectangleAperture { double width = 0, height = 0; Hole hole; };
struct ObroundAperture { double width = 0, height = 0; Hole hole; };
struct PolygonAperture { double diameter = 0; std::uint32_t vertices = 3; double rotation = 0; Hole hole; };
struct MacroAperture { std::vector<MacroPrimitive> primitives; };
struct BlockAperture { std::vector<DrawObject> objects; };

struct Aperture {
  std::variant<CircleAperture, RectangleAperture, ObroundAperture, PolygonAperture, MacroAperture, BlockAperture>
      shape;
  // What a flash stores: path points of the primitives or block objects (0
  // for a standard template) and objects (1 for a standard template).
  std::uint64_t stored_points = 0;
  std::uint64_t stored_objects = 1;
  bool is_standard() const { return shape.index() < 4; }
};
using SharedAperture = std::shared_ptr<const Aperture>;
SharedAperture make_block_aperture(std::vector<DrawObject> objects);

struct ParsedApertureDefinition {
  std::uint32_t code = 0;
  std::string template_name;
  std::optional<std::string> parameters;
};
std::expected<ParsedApertureDefinition, std::string> parse_aperture_definition(std::string_view word);

struct ApertureDefinition {
  std::string error;  // set: the AD failed
  SharedAperture aperture;
  std::uint32_t code = 0;
  std::vector<std::string> problems;
};

// Budget counters shared by the definitions and the drawing of one layer.
struct LayerBudget {
  std::uint64_t objects = 0;
  std::uint64_t points = 0;
};

using MacroTable = std::unordered_map<std::string, std::shared_ptr<const ApertureMacro>>;

// Evaluates one AD word. Nothing (no value) when the budget is exhausted;
// macros used are added to `macros_used`.
std::optional<ApertureDefinition> evaluate_aperture_definition(std::string_view word, const MacroTable& macros,
                                                               Unit unit, LayerBudget& budget,
                                                               std::vector<std::string>& macros_used);

Hole read_aperture_hole(const std::vector<double>& params, std::size_t first, std::vector<std::string>& problems);

// The fill path of a standard aperture flashed at `origin` with `t`; the hole
// included when `with_hole`. Nothing when the path cannot be built.
std::optional<FillShape> standard_aperture_outline(const Aperture& aperture, const ApertureTransform& t, Point origin,
                                                   bool with_hole);

}  // namespace tw2::file_metadata::gerber
