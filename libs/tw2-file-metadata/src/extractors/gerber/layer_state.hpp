#pragma once
// The layer under construction: messages, the object and point budget, and
// the drawing operations (strokes, flashes, region contours, aperture blocks,
// step-and-repeat) that turn interpreter operations into DrawObjects.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tw2/file_metadata/extractors/gerber/aperture.hpp"
#include "tw2/file_metadata/extractors/gerber/geometry.hpp"
#include "tw2/file_metadata/extractors/gerber/layer.hpp"

namespace tw2::file_metadata::gerber {

inline constexpr const char* kBudgetMessage =
    "the file needs more objects or points than a picture may hold; nothing more is drawn";

// An aperture block being drawn.
struct ApertureBlockState {
  std::uint32_t code = 0;
  bool valid = true;
  std::vector<DrawObject> objects;
};
// An open step-and-repeat and the objects it collected.
struct StepRepeatState {
  std::vector<DrawObject> objects;
  std::uint64_t x = 1, y = 1;
  double i = 0, j = 0;  // millimetres
};
// A region contour in progress.
struct ContourState {
  PathBuilder builder;
  std::vector<Point> vertices;  // at most three distinct
  std::uint64_t points = 0;
  bool has_arc = false;
};

class LayerState {
 public:
  using OpenBlock = ApertureBlockState;
  using StepRepeat = StepRepeatState;
  using Contour = ContourState;

  GerberLayer layer;
  LayerBudget budget;
  std::uint32_t line = 1;
  Polarity polarity = Polarity::dark;
  ApertureTransform transform;
  std::vector<OpenBlock> blocks;
  std::uint64_t skipped_levels = 0;
  std::optional<StepRepeat> step_repeat;
  bool region_open = false;
  std::optional<Contour> contour;

  void report(std::uint8_t severity, std::string text);
  // Stops the layer with `text` (severity 1) unless it is stopped already.
  void stop(std::string text);
  bool check_object_budget(std::uint64_t objects, std::uint64_t points);
  void emit(DrawObject object);

  // D01 outside a region with `aperture` (code `code`) from s to e.
  void draw_stroke(const Aperture& aperture, std::uint32_t code, Point s, Point e, const ResolvedSegment& segment,
                   bool zero_length);
  void flash(const Aperture& aperture, Point at);
  // D01 inside a region; `s` is the current point.
  void add_contour_segment(Point s, Point e, const ResolvedSegment& segment);
  void close_contour();
  void close_step_repeat();

 private:
  // The objects a flash of `aperture` at `at` draws.
  std::vector<DrawObject> instantiate(const Aperture& aperture, Point at, Polarity pol, bool with_hole) const;
  std::unordered_set<std::uint32_t> hull_noted_;
};

}  // namespace tw2::file_metadata::gerber
