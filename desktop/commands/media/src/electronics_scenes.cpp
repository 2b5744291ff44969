/*
 * Turns Eagle schematics, Gerber jobs and single Gerber files into CAD scenes that a viewer can
 * open. Each entry point answers with a scene, with "too large" when a limit was hit, or with
 * "nothing to draw", which also covers input that cannot be read. The Gerber functions set the
 * bounds on a SceneBuilder, paint into it through GerberPainter and hand it to finished(), which
 * makes the final checks. Eagle pages go into a KiCad drawing scene instead and are finished
 * there.
 */
#include "tw2/commands/media/electronics_scenes.hpp"

#include <algorithm>
#include <cmath>

#include "tw2/cad/drawing.hpp"
#include "tw2/cad/scene.hpp"
#include "tw2/file_metadata/extractors/eagle/preview.hpp"
#include "tw2/file_metadata/extractors/eagle/schematic.hpp"
#include "tw2/file_metadata/extractors/eagle/sheet.hpp"
#include "tw2/file_metadata/extractors/gerber/board_job.hpp"
#include "tw2/file_metadata/extractors/gerber/board_picture.hpp"
#include "tw2/file_metadata/extractors/gerber/board_shape.hpp"
#include "tw2/file_metadata/extractors/kicad/drawing_scene.hpp"

namespace tw2::commands::media {

namespace gerber = file_metadata::gerber;
using Outcome = DrawingLoadOutcome;

namespace {

Outcome nothing_to_draw() { return {Outcome::Kind::Failed, {}, false, "nothing to draw"}; }
Outcome too_large() { return {Outcome::Kind::TooLarge, {}, false, {}}; }

// A Gerber path as the scene's contours: each move starts one.
std::vector<cad::Contour> gerber_contours(const gerber::Path& path) {
  std::vector<cad::Contour> out;
  // Position in the point list, shared by all verbs: move and line use one point, cubic three and
  // close none. Move, line, cubic, close thus uses five points.
  std::size_t p = 0;
  auto at = [&](std::size_t k) {
    return cad::Point2{static_cast<double>(path.points[k].x), static_cast<double>(path.points[k].y)};
  };
  for (gerber::PathVerb verb : path.verbs) {
    switch (verb) {
      case gerber::PathVerb::move:
        if (p >= path.points.size()) return out;
        out.push_back({});
        out.back().start = at(p++);
        break;
      case gerber::PathVerb::line:
        // When the points run out, or a drawing verb comes before the first move, the contours
        // built so far are returned.
        if (p >= path.points.size() || out.empty()) return out;
        out.back().commands.push_back(cad::ContourCommand::line(at(p++)));
        break;
      case gerber::PathVerb::cubic:
        // The cubic reads p to p + 2, so p + 3 may equal the size: with five points and p = 2 it
        // still fits.
        if (p + 3 > path.points.size() || out.empty()) return out;
        out.back().commands.push_back(cad::ContourCommand::cubic(at(p), at(p + 1), at(p + 2)));
        p += 3;
        break;
      case gerber::PathVerb::close:
        if (!out.empty()) out.back().closed = true;
        break;
    }
  }
  return out;
}

// The drawing's rectangle as one closed contour.
cad::Contour frame_contour(double x0, double y0, double x1, double y1) {
  // Three lines are enough, because closing the contour draws the fourth side.
  cad::Contour c;
  c.start = {x0, y0};
  for (cad::Point2 p : {cad::Point2{x1, y0}, cad::Point2{x1, y1}, cad::Point2{x0, y1}})
    c.commands.push_back(cad::ContourCommand::line(p));
  c.closed = true;
  return c;
}

// Paints Gerber shapes with a layer, colour and inversion that the caller sets before each layer.
// It only refers to the builder, so it must not be used once the builder has been moved into
// finished().
struct GerberPainter {
  cad::SceneBuilder& builder;
  cad::Contour frame;  // filled first under a negative image
  std::uint16_t layer = 0;
  cad::Rgb colour;
  bool invert = false;  // dark shapes erase, clear ones paint (a mask drawn by its openings)

  void fill(const gerber::Path& path, bool erase) {
    cad::DrawStyle style;
    style.kind = cad::StrokeKind::Fill;
    style.layer_id = layer;
    style.colour = colour;
    style.erase = erase;
    builder.add_stroked_contours(gerber_contours(path), style);
  }
  void stroke(const gerber::StrokeShape& shape, bool erase) {
    cad::DrawStyle style;
    style.kind = cad::StrokeKind::DrawingUnits;
    style.width = shape.width;
    style.cap = 1;
    style.layer_id = layer;
    style.colour = colour;
    style.erase = erase;
    builder.add_stroked_contours(gerber_contours(shape.path), style);
  }
  // Paints one file's objects in their order. The two reversals cancel out: in a normal file dark
  // shapes paint, under either invert or a negative image they erase, and under both they paint
  // again.
  void layer_objects(const gerber::GerberLayer& source) {
    // A negative image (IPNEG) is dark everywhere its shapes do not clear.
    const bool flip = invert != source.negative;
    if (source.negative) {
      cad::DrawStyle style;
      style.kind = cad::StrokeKind::Fill;
      style.layer_id = layer;
      style.colour = colour;
      // The frame is the ground of a negative image. Normally it is painted and dark shapes cut
      // into it; when inverted it is erased first and dark shapes paint on it.
      style.erase = invert;
      builder.add_stroked_contours({frame}, style);
    }
    for (const auto& object : source.objects) {
      // Further objects are pointless once the builder has stopped, as finished() then discards
      // the scene as too large.
      if (builder.stopped()) return;
      const bool clear = (object.polarity == gerber::Polarity::clear) != flip;
      // Inside a group, a child erases when the whole group erases or when the child is itself
      // marked as not painting. A non-painting child therefore never adds colour, whatever the
      // polarity.
      if (const auto* f = std::get_if<gerber::FillShape>(&object.shape)) fill(f->path, clear);
      else if (const auto* s = std::get_if<gerber::StrokeShape>(&object.shape)) stroke(*s, clear);
      else if (const auto* g = std::get_if<gerber::GroupShape>(&object.shape))
        for (const auto& child : g->children) fill(child.fill.path, clear || !child.paints);
    }
  }
};

// Whether the scene paints anything (clearing primitives alone show nothing).
bool paints(const cad::CadScene& scene) {
  return std::any_of(scene.primitives.begin(), scene.primitives.end(), [](const auto& p) { return p.erase == 0; });
}

// Uses up the builder. The stop is tested first, so a scene that was cut short is reported as too
// large and not shown in part.
Outcome finished(cad::SceneBuilder&& builder, cad::Rgb background) {
  if (builder.stopped()) return too_large();
  builder.set_background(background);
  cad::CadScene scene = std::move(builder).finish_scene();
  if (!paints(scene)) return nothing_to_draw();
  return {Outcome::Kind::Scene, OpenDrawing{0.001, std::make_shared<const cad::CadScene>(std::move(scene))}, false, {}};
}

cad::Rgb scene_rgb(gerber::Rgb c) { return {c.r, c.g, c.b}; }

}  // namespace

Outcome eagle_schematic_scene(const std::vector<std::uint8_t>& bytes) {
  namespace eagle = file_metadata::eagle;
  if (!eagle::sniff_eagle_xml(bytes)) return nothing_to_draw();
  auto schematic = eagle::read_eagle_schematic(bytes);
  if (!schematic) return nothing_to_draw();
  const auto placed = eagle::layout_eagle_pages(*schematic, eagle::eagle_pages(*schematic));
  if (placed.empty()) return nothing_to_draw();
  // The bounds start from the first page, not from zero, which would stretch the view to the
  // origin when all pages lie away from it. This relies on the list not being empty.
  double min_x = placed[0].left, min_y = placed[0].bottom, max_x = placed[0].right, max_y = placed[0].top;
  for (const auto& p : placed) {
    min_x = std::min(min_x, p.left);
    min_y = std::min(min_y, p.bottom);
    max_x = std::max(max_x, p.right);
    max_y = std::max(max_y, p.top);
  }
  const double w = max_x - min_x, h = max_y - min_y;
  file_metadata::kicad::DrawingScene scene(256);
  for (const auto& p : placed) {
    (void)eagle::draw_eagle_page(*schematic, p.page, p.dx, p.dy, scene);
    // Tested after each page, so the remaining pages are not drawn once the scene has overflowed.
    if (scene.overflowed()) return too_large();
  }
  // Adds a margin of 5% on each side and turns the y axis over, since page tops have the larger y
  // here while the view box starts at its smallest. Pages from 0 to 200 across and 0 to 100 up
  // give x -10, y -105, width 220 and height 110.
  const file_metadata::kicad::ViewBox view{min_x - 0.05 * w, -max_y - 0.05 * h, w + 0.1 * w, h + 0.1 * h};
  auto done = file_metadata::kicad::finish_drawing_scene(std::move(scene), view, {1, 255, 255, 255});
  if (!done) {
    if (done.error() == file_metadata::kicad::SceneFinishError::TooComplex) return too_large();
    return nothing_to_draw();
  }
  return {Outcome::Kind::Scene, OpenDrawing{0.001, std::make_shared<const cad::CadScene>(std::move(*done))}, false, {}};
}

// Paints the board from the bottom up: base, copper, solder mask, silkscreen, drills. The order
// matters because later layers cover earlier ones; parts the job does not have are skipped.
Outcome gerber_job_scene(const std::vector<std::uint8_t>& bytes, const std::filesystem::path& job_path) {
  // A drawing shows the job's files whatever their times; only pictures
  // refuse files more than 60 seconds newer than the job.
  auto board = gerber::read_gerber_job(bytes, job_path, true);
  if (!board) return nothing_to_draw();
  auto frame = gerber::board_frame(*board);
  if (!frame) return nothing_to_draw();
  const auto& [rect, extent] = *frame;
  // Without an outline in the job this passes null, which leaves only the frame rectangle to build
  // the board from.
  auto outline = gerber::build_board_shape(board->outline ? &*board->outline : nullptr, rect);
  if (!outline) return nothing_to_draw();
  cad::SceneBuilder builder(cad::kPreviewBudget);
  // Puts the corners in order even for a negative size: x = 10 with width -4 gives x0 = 6 and x1 =
  // 10.
  const double x0 = std::min(rect.x, rect.x + rect.width), y0 = std::min(rect.y, rect.y + rect.height);
  const double x1 = std::max(rect.x, rect.x + rect.width), y1 = std::max(rect.y, rect.y + rect.height);
  builder.extend_bounds(x0, y0, x1, y1);
  GerberPainter paint{.builder = builder, .frame = frame_contour(x0, y0, x1, y1), .colour = {}};
  // Also resets the inversion, so that what the mask sets below does not carry over to the
  // silkscreen and the drills.
  auto layer = [&](const char* name, cad::Rgb colour) {
    paint.layer = builder.layer_id(name);
    paint.colour = colour;
    paint.invert = false;
  };
  layer("Board", {90, 78, 46});
  paint.fill(*outline, false);
  if (board->copper) {
    builder.begin_opacity_group(1.0f);
    layer("Top copper", {200, 131, 60});
    paint.layer_objects(*board->copper);
    builder.end_opacity_group();
  }
  if (board->mask) {
    // At 0.8 the mask lets a fifth of the copper and board beneath show through.
    builder.begin_opacity_group(0.8f);
    layer("Top solder mask", {28, 122, 69});
    if (board->mask_openings) {
      // The mask covers the board; its file's shapes are the holes in it.
      paint.fill(*outline, false);
      paint.invert = true;
    }
    paint.layer_objects(*board->mask);
    builder.end_opacity_group();
  }
  if (board->silkscreen) {
    builder.begin_opacity_group(1.0f);
    layer("Top silkscreen", {240, 240, 240});
    paint.layer_objects(*board->silkscreen);
    builder.end_opacity_group();
  }
  layer("Drills", {31, 33, 36});
  // Holes are painted over the finished layers in their own colour, not erased from them.
  for (const auto& drill : board->drills) paint.layer_objects(drill);
  return finished(std::move(builder), scene_rgb(gerber::kBackground));
}

Outcome gerber_file_scene(const std::vector<std::uint8_t>& bytes, std::string_view extension) {
  auto classified = gerber::classify_gerber_layers(bytes, extension);
  if (!classified) return nothing_to_draw();
  // A reading that stopped early is reported as too large before its partial objects are measured.
  if (classified->layer.stopped) return too_large();
  // Strokes reach half their width beyond their path; erasing parts of a
  // group paint nothing and so do not widen the view.
  const auto bounds = gerber::layer_bounds(classified->layer.objects);
  if (!bounds) return nothing_to_draw();
  const gerber::BoardFrame frame = gerber::frame_around(*bounds);
  // Extreme coordinates can make the frame infinite or not a number, and no view can be built from
  // that.
  if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) || !std::isfinite(frame.height))
    return nothing_to_draw();
  cad::SceneBuilder builder(cad::kPreviewBudget);
  builder.extend_bounds(frame.x, frame.y, frame.x + frame.width, frame.y + frame.height);
  GerberPainter paint{.builder = builder,
                      .frame = frame_contour(frame.x, frame.y, frame.x + frame.width, frame.y + frame.height),
                      .colour = {}};
  // The name and colour follow the detected kind. The inversion stays off, so a mask file opened
  // alone shows its shapes as drawn, not as holes in a board.
  paint.layer = builder.layer_id(gerber::layer_kind_name(classified->kind));
  paint.colour = scene_rgb(gerber::layer_kind_colour(classified->kind));
  builder.begin_opacity_group(1.0f);
  paint.layer_objects(classified->layer);
  builder.end_opacity_group();
  return finished(std::move(builder), scene_rgb(gerber::kBackground));
}

}  // namespace tw2::commands::media
