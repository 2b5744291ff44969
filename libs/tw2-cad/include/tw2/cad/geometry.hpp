#pragma once
// Curve geometry of drawing entities: object coordinate systems, arcs as
// cubics, NURBS sampling, bulged and wide polylines, solids, faces, hatches
// with their pattern generator and limits, and wipeouts. Each entity becomes
// contours handed to the scene builder. Pure functions apart from the builder.

#include <optional>
#include <vector>

#include "tw2/cad/dxf_document.hpp"
#include "tw2/cad/outcome.hpp"
#include "tw2/cad/scene.hpp"

namespace tw2::cad {

// The arbitrary-axis rule: plane of extrusion `n` lifted by `elevation`.
Affine2 ocs_transform(Point3 n, double elevation);

// (end - start) mod 2*pi in [0, 2*pi); 1e-12 or less is a full turn.
double normalised_sweep(double start, double end);

// P(t) = centre + a cos t + b sin t from t0 over `sweep`, at most 45 degrees per cubic.
Contour arc_to_cubics(Point2 centre, Point2 a, Point2 b, double t0, double sweep);

struct BulgeVertex {
  double x = 0, y = 0, bulge = 0;
};
std::optional<Contour> bulge_polyline_contour(const std::vector<BulgeVertex>& vertices, bool closed);

// Up to min(16 * controls, 4096) + 1 samples of a (rational) B-spline.
std::optional<std::vector<Point2>> evaluate_nurbs(int degree, const std::vector<double>& knots,
                                                  const std::vector<Point2>& controls,
                                                  const std::vector<double>& weights);

std::vector<Point2> flatten_contour(const Contour& contour, double tolerance);

// Transforms the contours and adds them as one primitive; the outcome is
// Drawn, Skipped (empty input, or this call exhausted the budget) or the
// "geometry produces no drawable contours" diagnostic.
EntityOutcome add_stroked_contour_list(SceneBuilder& builder, const std::vector<Contour>& contours,
                                       const Affine2& transform, const DrawStyle& style);
EntityOutcome add_filled_contour(SceneBuilder& builder, const std::vector<Contour>& contours,
                                 const Affine2& transform, const DrawStyle& style);
inline EntityOutcome add_stroked_contour(SceneBuilder& builder, const Contour& c, const Affine2& t,
                                         const DrawStyle& style) {
  return add_stroked_contour_list(builder, {c}, t, style);
}

// Line-edge tests that the hatch patterns of one drawing may spend in all.
// Each family is bounded on its own, but a drawing can repeat families (and
// the hatches that carry them, through block references) without end; once
// this is spent, further patterns draw their boundaries instead.
inline constexpr double kHatchMaxTestsPerDrawing = 2e8;
struct HatchWork {
  double tests_left = kHatchMaxTestsPerDrawing;
};

// Draws LINE, CIRCLE, ARC, ELLIPSE, SPLINE, LWPOLYLINE, POLYLINE (all but the
// mesh forms), SOLID, TRACE, 3DFACE, HATCH and WIPEOUT. Nothing for any other
// kind. `gradient` is the resolved first gradient colour of a hatch, if any;
// `work`, when given, is the drawing's remaining hatch budget.
std::optional<EntityOutcome> draw_geometry(SceneBuilder& builder, const DxfEntity& entity,
                                           const Affine2& transform, const DrawStyle& style,
                                           std::optional<Rgb> gradient = std::nullopt, HatchWork* work = nullptr);

// The first gradient colour a HATCH carries: the true colour (421) of its
// first colour record, else that record's colour index (63).
std::optional<DxfColour> hatch_gradient_colour(const DxfEntity& hatch);

// Hatch limits: lines per family, pieces in all, line-edge tests per family.
inline constexpr std::size_t kHatchMaxLines = 50000;
inline constexpr std::size_t kHatchMaxPieces = 50000;
inline constexpr double kHatchMaxTests = 2e7;

}  // namespace tw2::cad
