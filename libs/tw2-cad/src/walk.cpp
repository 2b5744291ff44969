/*
 * Walks DXF entities recursively and sends each to a drawing routine, to an expansion of its
 * parts, or to an outcome that draws nothing. draw_entity resolves the layer, picks the route by
 * type string and records the outcome in the shared WalkState. Inserts, dimensions and compound
 * kinds come back into draw_entity with a child context, one nesting level deeper. The depth,
 * visit and expansion counters in WalkState follow that recursion, and the loops over block
 * content, grid cells and expanded parts stop once it reports exhaustion. expand_entity draws
 * nothing itself: it rewrites a compound entity as LINE or SPLINE entities that borrow their
 * groups from the returned Expansion.
 */
#include <algorithm>
#include "tw2/cad/walk.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_set>

#include "checked_int.hpp"
#include "tw2/cad/geometry.hpp"

namespace tw2::cad {

namespace {

constexpr double kWalkDeg = std::numbers::pi / 180;

// Skipped and expanded outcomes change neither counter. An INSERT therefore adds nothing for
// itself, while its content is counted by the nested draw_entity calls.
void record(WalkState& w, const EntityOutcome& o) {
  if (o.kind == EntityOutcome::Kind::Drawn) ++w.drawn;
  if (o.kind == EntityOutcome::Kind::Diagnostic) ++w.diagnostics;
}

bool over(const WalkState& w) { return w.exhausted(); }

// The depth limit is not tested here, so callers must test it first. The loop ends with break
// rather than return so that the depth is lowered again when the budget runs out.
void draw_block_content(WalkState& w, const DxfBlock& block, const Affine2& t, const BlockContext& ctx) {
  ++w.expansions;
  ++w.depth;
  for (std::uint32_t index : block.entities) {
    if (over(w)) break;
    // Counted before the range check, so an index that names no entity still adds a visit.
    ++w.visits;
    if (index >= w.doc.entities().size()) continue;
    draw_entity(w, w.doc.entities()[index], t, ctx, true);
  }
  --w.depth;
}

EntityOutcome draw_insert(WalkState& w, const DxfEntity& e, const Affine2& parent, std::string_view layer,
                          const BlockContext& ctx) {
  const DxfBlock* block = w.doc.block(e.text(2));
  if (!block) return EntityOutcome::diagnostic("INSERT of a missing block");
  if (block->xref) return EntityOutcome::diagnostic("XREF");
  // Ends the recursion of a block that inserts itself, directly or through other blocks. It comes
  // after the two diagnostics, so a missing block is reported at any depth.
  if (w.depth >= kMaxBlockDepth) return EntityOutcome::skipped();
  BlockContext child = child_context(w.doc, e, layer, ctx);
  Point3 ins = e.point(10);
  double sx = e.num(41, 1), sy = e.num(42, 1), rot = e.num(50) * kWalkDeg;
  // A count of 0, or no count at all, still gives one row or column.
  const auto count = [&](int code) { return int_or<std::int64_t>(std::clamp(e.num(code, 1), 1.0, 1e9), 1); };
  // Clamping to 1..1e9 comes before the conversion, so -1e300 gives one row and 1e300 gives 1e9
  // columns. Such a grid relies on the over() tests in the loop conditions to end early.
  const std::int64_t cols = count(70), rows = count(71);
  double cs = e.num(44), rs = e.num(45);
  // The cell transform below is flat, so the insertion height enters here, through the entity's
  // own coordinate system, and x and y enter in the cell transform.
  Affine2 base = compose_affine(parent, ocs_transform(e.extrusion(), ins.z));
  // Example: base (1, 0), scale 2, rotation 90 degrees, insertion (10, 0), column spacing 5. Block
  // point (3, 0) in column 1 becomes (2, 0), then (4, 0), then (9, 0), then (0, 9) and ends at
  // (10, 9). The spacing is rotated but not scaled, because the cell offset is added after the
  // scale.
  for (std::int64_t r = 0; r < rows && !over(w); ++r)
    for (std::int64_t c = 0; c < cols && !over(w); ++c) {
      // p -> insertion + R * (S * (p - base) + cell offset)
      Affine2 local = compose_affine(
          Affine2::translate(ins.x, ins.y),
          compose_affine(Affine2::rotate(rot),
                         compose_affine(Affine2::translate(double(c) * cs, double(r) * rs),
                                        compose_affine(Affine2::scale(sx, sy),
                                                       Affine2::translate(-block->base.x, -block->base.y)))));
      draw_block_content(w, *block, compose_affine(base, local), child);
    }
  // Attributes are placed by the parent transform alone, without the insert's scale, rotation or
  // cell offset, and are drawn once however many cells the grid has.
  for (const auto& attrib : e.children) {
    if (attrib.type != "ATTRIB") continue;
    auto alayer = effective_layer(w.doc, attrib, child.layer, true);
    if (!alayer) continue;
    EntityOutcome o;
    // Bit 1 of group 70 marks an invisible attribute.
    if (int_or(attrib.num(70), 0) & 1) {
      o = EntityOutcome::skipped();
    } else {
      DrawStyle style = resolve_style(w.doc, w.builder, w.linetypes, w.handle, attrib, *alayer, child);
      // A multi-line attribute embeds its MTEXT after group 101.
      auto embedded = std::find_if(attrib.groups.begin(), attrib.groups.end(), [](const DxfGroup& g) { return g.code == 101; });
      if (embedded != attrib.groups.end()) {
        // The copy narrows the groups to those after the marker, so lookups find the MTEXT's
        // values and not the attribute's own. The style was resolved from the full attribute
        // before this step.
        DxfEntity m = attrib;
        m.groups = std::span<const DxfGroup>(embedded + 1, attrib.groups.end());
        o = draw_mtext(w, m, parent, style);
      } else {
        o = draw_text(w, attrib, parent, style, true);
      }
    }
    // These attributes do not pass through draw_entity, so their outcomes have to be recorded
    // here.
    record(w, o);
  }
  return EntityOutcome::expanded();
}

// The parts keep the compound entity's coordinates, so the transform is passed on unchanged. The
// child context differs from ctx only in its layer, which is the one already resolved for the
// compound entity.
EntityOutcome draw_expansion(WalkState& w, const DxfEntity& e, const Affine2& t, std::string_view layer,
                             const BlockContext& ctx) {
  if (w.depth >= kMaxBlockDepth) return EntityOutcome::skipped();
  BlockContext child = ctx;
  child.layer = std::string(layer);
  ++w.expansions;
  ++w.depth;
  // Must stay alive until the loop ends, since the parts' groups are views into its storage.
  Expansion x = expand_entity(e);
  for (const auto& sub : x.entities) {
    if (over(w)) break;
    ++w.visits;
    draw_entity(w, sub, t, child, true);
  }
  --w.depth;
  return EntityOutcome::expanded();
}

EntityOutcome draw_dimension(WalkState& w, const DxfEntity& e, const Affine2& t, std::string_view layer,
                             const BlockContext& ctx) {
  // Covers the draw_block_content call below, which does not test the depth itself.
  if (w.depth > kMaxBlockDepth - 1) return EntityOutcome::skipped();
  BlockContext child = child_context(w.doc, e, layer, ctx);
  std::string_view name = e.text(2);
  const DxfBlock* block = name.empty() ? nullptr : w.doc.block(name);
  if (!block) {
    // The result can be dropped: the depth was tested above and has not changed, so this call
    // cannot return skipped.
    draw_expansion(w, e, t, layer, child);
    return EntityOutcome::expanded();
  }
  // A factor of zero would flatten the picture and an infinite or NaN one would spoil each
  // coordinate, so both fall back to 1.
  auto factor = [](double v) { return v != 0 && std::isfinite(v) ? v : 1.0; };
  // The dimension's picture is its block placed at the block insertion
  // point, turned by the block rotation (degrees) and scaled by the block's
  // X and Y factors. From DXF 2000 on, groups 41 and 42 of a dimension hold
  // its text line spacing and measured value instead, so only older files
  // give scale factors there.
  const Point3 ins = e.point(12);
  const double rot = e.num(54) * kWalkDeg;
  const bool scales = w.doc.version != DxfVersion::Unknown && w.doc.version < DxfVersion::V2000;
  // Example: 42 = 2 in an older file doubles the height, while 42 = 37.5 in a 2018 file is a
  // measurement and leaves sy at 1. An unknown version is treated like a newer file.
  const double sx = scales ? factor(e.num(41, 1)) : 1.0, sy = scales ? factor(e.num(42, 1)) : 1.0;
  const Affine2 local = compose_affine(Affine2::translate(ins.x, ins.y),
                                       compose_affine(Affine2::rotate(std::isfinite(rot) ? rot : 0.0),
                                                      Affine2::scale(sx, sy)));
  draw_block_content(w, *block, compose_affine(t, local), child);
  return EntityOutcome::expanded();
}

}  // namespace

void draw_entity(WalkState& w, const DxfEntity& e, const Affine2& t, const BlockContext& ctx, bool in_block) {
  auto layer_opt = effective_layer(w.doc, e, ctx.layer, in_block);
  // An entity without an effective layer leaves here unrecorded, so it shows up in neither
  // counter.
  if (!layer_opt) return;
  std::string_view layer = *layer_opt;
  std::string_view k = e.type;
  EntityOutcome o;
  // Each kind listed here needs a branch in expand_entity. Without one the expansion is empty and
  // the entity disappears with no diagnostic.
  static const std::unordered_set<std::string_view> expanded_kinds = {"HELIX", "LEADER", "MULTILEADER", "MLEADER",
                                                                      "MLINE", "MESH"};
  // These kinds draw nothing but are reported by name, whereas the silent kinds below leave no
  // trace in the counters.
  static const std::unordered_set<std::string_view> reported = {
      "IMAGE", "3DSOLID", "REGION", "BODY", "SURFACE", "PLANESURFACE", "EXTRUDEDSURFACE", "LOFTEDSURFACE",
      "REVOLVEDSURFACE", "SWEPTSURFACE", "NURBSURFACE", "ACAD_TABLE", "TOLERANCE", "SHAPE", "PDFUNDERLAY",
      "DWFUNDERLAY", "DGNUNDERLAY", "OLE2FRAME", "OLEFRAME"};
  static const std::unordered_set<std::string_view> silent = {
      "POINT", "BLOCK", "ENDBLK", "RAY", "XLINE", "VIEWPORT", "ATTDEF", "SEQEND", "LIGHT", "SECTIONLINE",
      "DRAWINGVIEW", "VERTEX"};
  // Bit 16 marks a polygon mesh and bit 64 a polyface mesh. Both are expanded into lines; other
  // polylines reach geometry() through the last branch.
  int poly_flags = k == "POLYLINE" ? int_or(e.num(70), 0) : 0;
  auto geometry = [&] {
    DrawStyle style = resolve_style(w.doc, w.builder, w.linetypes, w.handle, e, layer, ctx);
    std::optional<Rgb> gradient;
    if (k == "HATCH")
      if (auto g = hatch_gradient_colour(e)) gradient = resolve_colour(w.doc, *g, layer, ctx.colour);
    auto drawn = draw_geometry(w.builder, e, t, style, gradient, &w.hatch_work);
    return drawn ? *drawn : EntityOutcome::diagnostic(k);
  };
  // The common kinds go straight to their geometry, past the kind tables.
  if (k == "LINE" || k == "LWPOLYLINE" || k == "CIRCLE" || k == "ARC") {
    o = geometry();
  } else if (k == "INSERT") {
    o = draw_insert(w, e, t, layer, ctx);
  } else if (k == "DIMENSION" || k == "ARC_DIMENSION" || k == "LARGE_RADIAL_DIMENSION") {
    o = draw_dimension(w, e, t, layer, ctx);
  } else if (expanded_kinds.contains(k) || (k == "POLYLINE" && (poly_flags & (16 | 64)))) {
    o = draw_expansion(w, e, t, layer, ctx);
  } else if (k == "TEXT") {
    o = draw_text(w, e, t, resolve_style(w.doc, w.builder, w.linetypes, w.handle, e, layer, ctx), false);
  } else if (k == "ATTRIB") {
    // Reached by an ATTRIB walked as an entity of its own. Those held as children of an INSERT are
    // handled in draw_insert, with the same visibility test.
    o = (int_or(e.num(70), 0) & 1)
            ? EntityOutcome::skipped()
            : draw_text(w, e, t, resolve_style(w.doc, w.builder, w.linetypes, w.handle, e, layer, ctx), true);
  } else if (k == "MTEXT") {
    o = draw_mtext(w, e, t, resolve_style(w.doc, w.builder, w.linetypes, w.handle, e, layer, ctx));
  } else if (reported.contains(k)) {
    o = EntityOutcome::diagnostic(k);
  } else if (silent.contains(k)) {
    o = EntityOutcome::skipped();
  } else {
    // Unlisted kinds are tried as geometry and become a diagnostic when draw_geometry returns
    // nothing.
    o = geometry();
  }
  record(w, o);
}

namespace {

// Copies the parent, then replaces its type, children and groups. The new groups are owned by
// x.storage and the entity only views them; adding later vectors to the storage does not move the
// groups inside earlier ones.
DxfEntity derived(const DxfEntity& parent, std::string_view type, Expansion& x, std::vector<DxfGroup> groups) {
  DxfEntity e = parent;
  e.type = type;
  e.children = {};
  x.storage.push_back(std::move(groups));
  e.groups = x.storage.back();
  // The parts keep the compound entity's own colour, lineweight and linetype.
  return e;
}

void add_line(Expansion& x, const DxfEntity& parent, Point3 a, Point3 b) {
  x.entities.push_back(derived(parent, "LINE", x,
                               {DxfGroup::number(10, a.x), DxfGroup::number(20, a.y), DxfGroup::number(30, a.z),
                                DxfGroup::number(11, b.x), DxfGroup::number(21, b.y), DxfGroup::number(31, b.z)}));
}

// Points given by (base, base + 10, base + 20) runs, in order.
std::vector<Point3> points_of(std::span<const DxfGroup> groups, int base) {
  std::vector<Point3> out;
  for (const auto& g : groups) {
    // Each base code starts a point, and y or z groups before the first one are ignored. With base
    // 10, the groups 10=1, 20=2, 10=5 give (1, 2, 0) and (5, 0, 0).
    if (g.code == base) out.push_back({g.num(), 0, 0});
    else if (out.empty()) continue;
    else if (g.code == base + 10) out.back().y = g.num();
    else if (g.code == base + 20) out.back().z = g.num();
  }
  return out;
}

// Writing i + 1 < size avoids the unsigned wrap of size - 1 on an empty list. Closing needs three
// points, as with two it would retrace the only segment.
void add_polyline(Expansion& x, const DxfEntity& parent, const std::vector<Point3>& pts, bool closed) {
  for (std::size_t i = 0; i + 1 < pts.size(); ++i) add_line(x, parent, pts[i], pts[i + 1]);
  if (closed && pts.size() > 2) add_line(x, parent, pts.back(), pts.front());
}

}  // namespace

// Kinds without a branch, and entities without usable points, give an empty Expansion rather than
// an error.
Expansion expand_entity(const DxfEntity& e) {
  Expansion x;
  std::string_view k = e.type;
  if (k == "HELIX") {
    // A helix carries its own spline.
    x.entities.push_back(derived(e, "SPLINE", x, std::vector<DxfGroup>(e.groups.begin(), e.groups.end())));
  } else if (k == "LEADER") {
    add_polyline(x, e, points_of(e.groups, 10), false);
  } else if (k == "MLINE") {
    // Each element is a line parallel to the vertices: at every vertex it
    // sits on the miter, at the distance the vertex's first parameter for
    // that element gives. Vertices are world coordinates.
    struct Vertex {
      Point3 at, miter;
      std::vector<double> offsets;  // one per element
    };
    const std::size_t elements = std::min(int_or<std::size_t>(e.num(73), 0), e.groups.size());
    std::vector<Vertex> vs;
    auto g = e.groups;
    for (std::size_t i = 0; i < g.size(); ++i) {
      const int c = g[i].code;
      // Code 11 opens a new vertex. Its miter starts at zero, so a vertex without miter groups
      // stays in place whatever the offsets are.
      if (c == 11) vs.push_back({{g[i].num(), 0, 0}, {0, 0, 0}, {}});
      if (vs.empty()) continue;
      Vertex& v = vs.back();
      if (c == 21) v.at.y = g[i].num();
      else if (c == 31) v.at.z = g[i].num();
      else if (c == 13) v.miter.x = g[i].num();
      else if (c == 23) v.miter.y = g[i].num();
      else if (c == 33) v.miter.z = g[i].num();
      else if (c == 74) {
        // The first of the element's parameters is its offset along the miter.
        const bool has_offset = g[i].num() >= 1 && i + 1 < g.size() && g[i + 1].code == 41;
        // A zero is stored even when the offset is absent, so that later elements keep their
        // index.
        v.offsets.push_back(has_offset ? g[i + 1].num() : 0.0);
      }
    }
    const bool closed = (int_or(e.num(71), 0) & 2) != 0;
    // Lines made stay in proportion to the groups read: a declared element
    // count cannot multiply the work.
    std::size_t given = 0;
    for (const auto& v : vs) given = std::max(given, v.offsets.size());
    std::size_t drawn_elements = std::min(elements, given);
    // One element makes at most one line per vertex, so this bounds the total at 4 * groups + 16
    // lines. With 1000 groups and 10 vertices, at most 401 elements are drawn.
    if (!vs.empty()) drawn_elements = std::min(drawn_elements, (4 * g.size() + 16) / vs.size());
    // Without usable elements the vertices themselves are joined as a single line.
    if (drawn_elements == 0 || vs.empty()) {
      std::vector<Point3> centre;
      for (const auto& v : vs) centre.push_back(v.at);
      add_polyline(x, e, centre, closed);
    } else {
      for (std::size_t el = 0; el < drawn_elements; ++el) {
        std::vector<Point3> line;
        for (const auto& v : vs) {
          const double d = el < v.offsets.size() ? v.offsets[el] : 0.0;
          // Example: a vertex at (10, 0) with miter (0, 1) and offset -0.5 gives (10, -0.5).
          line.push_back({v.at.x + v.miter.x * d, v.at.y + v.miter.y * d, v.at.z + v.miter.z * d});
        }
        add_polyline(x, e, line, closed);
      }
    }
  } else if (k == "MULTILEADER" || k == "MLEADER") {
    // Leader lines sit between "LEADER_LINE{" and "}" markers.
    bool in_line = false;
    std::vector<DxfGroup> run;
    for (const auto& g : e.groups) {
      if (g.code == 304 && g.text().starts_with("LEADER_LINE")) {
        in_line = true;
        run.clear();
      } else if (g.code == 305 && in_line) {
        // Lines are made only at the closing marker, so a run that is never closed, or is
        // restarted by another opening marker, draws nothing.
        add_polyline(x, e, points_of(run, 10), false);
        in_line = false;
      } else if (in_line) {
        run.push_back(g);
      }
    }
  } else if (k == "MESH") {
    std::vector<Point3> v;
    std::size_t i = 0;
    auto g = e.groups;
    while (i < g.size() && g[i].code != 92) ++i;
    std::size_t nv = i < g.size() ? std::min(int_or<std::size_t>(g[i].num(), 0), g.size()) : 0;
    // The group right after each x is taken as its y, and z stays 0.
    for (++i; i < g.size() && v.size() < nv; ++i)
      if (g[i].code == 10) v.push_back({g[i].num(), i + 1 < g.size() ? g[i + 1].num() : 0, 0});
    while (i < g.size() && g[i].code != 93) ++i;
    // Each face is a corner count followed by that many indices, all under code 90. For 4, 0, 1,
    // 2, 3 the step of n + 1 = 5 lands on the next face's count.
    for (++i; i < g.size() && g[i].code == 90;) {
      std::size_t n = std::min(int_or<std::size_t>(g[i].num(), 0), g.size());
      std::vector<Point3> face;
      for (std::size_t k2 = 1; k2 <= n && i + k2 < g.size(); ++k2) {
        // An unreadable index becomes the largest value and fails the range test, so that corner
        // is left out and the remaining ones are joined.
        const auto idx = int_or(g[i + k2].num(), std::numeric_limits<std::size_t>::max());
        if (idx < v.size()) face.push_back(v[idx]);
      }
      add_polyline(x, e, face, true);
      i += n + 1;
    }
  } else if (k == "POLYLINE") {
    // Anything without bit 64 is read as a grid, so callers should pass only meshes, as
    // draw_entity does.
    int flags = int_or(e.num(70), 0);
    std::vector<Point3> verts;
    if (flags & 64) {  // polyface mesh: coordinate vertices, then face records
      for (const auto& v : e.children) {
        int vf = int_or(v.num(70), 0);
        // Bits 64 and 128 together mark a coordinate vertex, and 128 without 64 a face record.
        // Collecting the vertices first lets a face refer to any of them.
        if ((vf & 64) && (vf & 128)) verts.push_back(v.point(10));
      }
      for (const auto& v : e.children) {
        int vf = int_or(v.num(70), 0);
        if (!((vf & 128) && !(vf & 64))) continue;
        // 0 names no vertex, which the face's edges then skip.
        const int idx[4] = {int_or(v.num(71), 0), int_or(v.num(72), 0), int_or(v.num(73), 0), int_or(v.num(74), 0)};
        int n = idx[3] != 0 ? 4 : 3;
        for (int s = 0; s < n; ++s) {
          // A negative index hides the edge that starts there but still names its vertex by
          // magnitude. For 1, -2, 3, 0 the face is a triangle: edges 1-2 and 3-1 are drawn and 2-3
          // is not.
          int a = idx[s], b = idx[(s + 1) % n];
          if (a <= 0) continue;  // negative: invisible edge
          // Unsigned, as the magnitude of the smallest int is no int.
          const std::uint64_t ia = std::uint64_t(a) - 1, ib = (b < 0 ? 0 - std::uint64_t(b) : std::uint64_t(b)) - 1;
          if (b != 0 && ia < verts.size() && ib < verts.size()) add_line(x, e, verts[ia], verts[ib]);
        }
      }
    } else {  // polygon mesh: an M x N grid
      for (const auto& v : e.children) verts.push_back(v.point(10));
      const std::size_t m = int_or<std::size_t>(e.num(71), 0), n = int_or<std::size_t>(e.num(72), 0);
      // Divided, not multiplied: a product of two huge counts can wrap to the vertex count.
      if (m > 0 && n > 0 && verts.size() % m == 0 && verts.size() / m == n) {
        for (std::size_t r = 0; r < m; ++r)
          for (std::size_t c = 0; c < n; ++c) {
            // Bit 32 joins the last column to the first, and bit 1 the last row to the first. An
            // open 3 x 4 grid gives 9 + 8 = 17 lines, and one closed both ways gives 24.
            if (c + 1 < n || (flags & 32)) add_line(x, e, verts[r * n + c], verts[r * n + (c + 1) % n]);
            if (r + 1 < m || (flags & 1)) add_line(x, e, verts[r * n + c], verts[((r + 1) % m) * n + c]);
          }
      }
    }
  } else if (k == "DIMENSION" || k == "ARC_DIMENSION" || k == "LARGE_RADIAL_DIMENSION") {
    // Without its block only the measured points remain: the extension points.
    if (e.find(13) && e.find(14)) add_line(x, e, e.point(13), e.point(14));
  }
  return x;
}

}  // namespace tw2::cad
