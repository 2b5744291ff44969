/*
 * Turns the bytes of a drawing into a CadDrawing with its scene, bounds, units, release and
 * counts. The bytes are parsed into a document, one walk draws the model-space entities into a
 * scene builder under a shared budget, and the header facts are filled in last. A walk that spends
 * its budget gives an error, not a partial scene. The small tables translate unit codes and
 * version strings for the result.
 */
#include "tw2/cad/drawing.hpp"

#include <cmath>

#include "tw2/cad/dxf_document.hpp"
#include "tw2/cad/walk.hpp"

namespace tw2::cad {

std::string DrawingError::text() const {
  switch (kind) {
    case Kind::Read: return "could not read the drawing: " + message;
    case Kind::ReaderPanicked: return "the drawing reader panicked";
    case Kind::OverBudget: return "the drawing exceeds the budget of " + std::to_string(budget) + " primitives";
  }
  return {};
}

std::optional<UnitInfo> unit_info(std::uint16_t code) {
  static const UnitInfo table[] = {
      {"in", 0.0254},         {"ft", 0.3048},
      {"mi", 1609.344},       {"mm", 0.001},
      {"cm", 0.01},           {"m", 1.0},
      {"km", 1000.0},         {"\u00B5in", 2.54e-8},
      {"mil", 2.54e-5},       {"yd", 0.9144},
      {"\u00C5", 1e-10},      {"nm", 1e-9},
      {"\u00B5m", 1e-6},      {"dm", 0.1},
      {"dam", 10.0},          {"hm", 100.0},
      {"Gm", 1e9},            {"AU", 149597870700.0},
      {"ly", 9460730472580800.0}, {"pc", 3.085677581491367e16},
      {"US ft", 0.3048006096012192}, {"US in", 0.0254000508001016},
      {"US yd", 0.9144018288036576}, {"US mi", 1609.3472186944373},
  };
  // Codes start at 1, so code 4 reads table[3], millimetres. Code 0 and codes past 24 have no
  // entry, and read_cad_info then leaves the units unset.
  if (code < 1 || code > 24) return std::nullopt;
  return table[code - 1];
}

std::optional<std::string> release_name(std::string_view v) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"AC1009", "AutoCAD R12"},   {"AC1012", "AutoCAD R13"},   {"AC1014", "AutoCAD R14"},
      {"AC1015", "AutoCAD 2000"},  {"AC1018", "AutoCAD 2004"},  {"AC1021", "AutoCAD 2007"},
      {"AC1024", "AutoCAD 2010"},  {"AC1027", "AutoCAD 2013"},  {"AC1032", "AutoCAD 2018"}};
  for (auto [code, name] : table)
    if (code == v) return std::string(name);
  return std::nullopt;
}

namespace {

std::string version_string(DxfVersion v) {
  switch (v) {
    case DxfVersion::R12: return "AC1009";
    case DxfVersion::R13: return "AC1012";
    case DxfVersion::R14: return "AC1014";
    case DxfVersion::V2000: return "AC1015";
    case DxfVersion::V2004: return "AC1018";
    case DxfVersion::V2007: return "AC1021";
    case DxfVersion::V2010: return "AC1024";
    case DxfVersion::V2013: return "AC1027";
    case DxfVersion::V2018: return "AC1032";
    default: return "UNKNOWN";
  }
}

}  // namespace

std::expected<CadDrawing, DrawingError> read_cad_info(std::span<const std::uint8_t> bytes, bool dxf,
                                                      std::uint64_t budget) {
  if (!dxf) return std::unexpected(DrawingError{DrawingError::Kind::Read, "DWG drawings cannot be read in this build", 0});
  // The document lives only for this call, so it reads the caller's bytes in place.
  auto doc = DxfDocument::read_borrowed(bytes);
  if (!doc) return std::unexpected(DrawingError{DrawingError::Kind::Read, doc.error(), 0});

  SceneBuilder builder(budget);
  // Asks for one primitive per entity, but never for more than the budget, however long the entity
  // list is.
  if (const auto& model = doc->model_space()) builder.reserve(std::min<std::uint64_t>(model->size(), budget));
  WalkState walk(*doc, builder, budget);
  BlockContext top;
  if (const auto& model = doc->model_space()) {
    for (std::uint32_t index : *model) {
      if (index >= doc->entities().size()) continue;
      // Past the budget the result is refused whatever follows.
      if (builder.stopped() || walk.exhausted()) break;
      const DxfEntity& e = doc->entities()[index];
      // Counted before drawing, so entities that draw nothing are part of entity_count too.
      ++walk.top_level;
      walk.handle = e.handle;
      draw_entity(walk, e, Affine2::identity(), top, false);
    }
  }
  // Asked before the builder is moved from, because exhausted() reads the builder through the
  // walk's reference.
  bool over = walk.exhausted();
  CadScene scene = std::move(builder).finish_scene();
  if (over) return std::unexpected(DrawingError{DrawingError::Kind::OverBudget, {}, budget});

  CadDrawing out;
  out.version = version_string(doc->version);
  // "UNKNOWN" is not in the release table, so such a drawing gets no release name.
  out.release = release_name(out.version);
  if (auto u = unit_info(doc->insertion_units)) {
    out.units = std::string(u->symbol);
    out.unit_scale = u->metres;
  }
  // Stays true when the drawing has no "*Active" viewport.
  out.plan_view = true;
  if (const DxfViewport* vp = doc->viewport("*Active")) {
    if (vp->view_mode & 1) {
      out.plan_view = false;
    } else {
      Point3 d = vp->direction;
      double L = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      // Looking down the z axis to within one part in a million. (0, 0, 5) passes; (1, 0, 1) has L
      // of about 1.414 and fails on x; (0, 0, -1) fails on z. A direction of practically no length
      // counts as a plan view.
      out.plan_view = L < 1e-12 || (std::abs(d.x) <= L * 1e-6 && std::abs(d.y) <= L * 1e-6 && d.z > 0);
    }
  }
  out.layer_count = doc->layer_count();
  out.entity_count = walk.top_level;
  out.drawn_count = walk.drawn;
  out.diagnostic_count = walk.diagnostics;
  // Read before the next line moves the scene away.
  out.bounds = scene.bounds;
  out.scene = std::move(scene);
  out.dxf = true;
  return out;
}

}  // namespace tw2::cad
