/*
 * Draws one page of an EagleSchematic into a DrawingSink and returns the tally of what could not
 * be drawn. PageDrawer first picks the sheet and the part list of the page's scope, then sends
 * plain graphics, part instances, module boxes, buses and nets to the sink in that order.
 * Coordinates pass through an EagleTransform: page_ for items placed on the sheet, and one built
 * per instance for symbol and module contents. Everything shares one sink and one tally, and
 * drawing ends early once the sink reports an overflow.
 */
#include "tw2/file_metadata/extractors/eagle/sheet.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tw2/file_metadata/extractors/eagle/text.hpp"
#include "tw2/file_metadata/extractors/kicad/text_measure.hpp"

namespace tw2::file_metadata::eagle {

namespace {

using kicad::Stroke;

constexpr double kDefaultWireWidth = 0.1524;
constexpr double kFrameLine = 0.254, kFrameStrip = 4.0, kFrameLabel = 2.54;
// The shortening is the diameter of the dot, 2 * 0.995, so a pin line ends exactly where its
// circle begins.
constexpr double kPinWidth = 0.1524, kDotRadius = 0.995, kDotShortening = 1.99;
constexpr double kClockHalfWidth = 0.635, kClockDepth = 1.27, kPinNameSize = 1.524;
// Indexed by PinLength, as is the table of name offsets, so both must follow the enumerators
// point, short, middle, long.
constexpr double kPinLengths[] = {0, 2.54, 5.08, 7.62};
// Each offset is the pin length plus 2.35, for example 5.08 + 2.35 = 7.43, so names start at the
// same distance from the inner end.
constexpr double kPinNameOffsets[] = {2.35, 4.89, 7.43, 9.97};
constexpr double kJunctionRadius = 0.508;
constexpr double kModuleLine = 0.254, kPortStub = 2.54, kModuleText = 2.54, kXrefLine = 0.1524;
constexpr std::uint16_t kPinLayer = 94, kPinTextLayer = 95, kJunctionLayer = 91;
// Bounds the lines and labels of one frame, whatever counts the document gives.
constexpr int kMaxFrameCells = 256;

// The matrix is in row order: x' = m[0] * x + m[1] * y + tx, and y' likewise from m[2], m[3] and
// ty. The spin flag travels along for the text drawing.
EagleTransform make_transform(const EagleRotation& r, double tx, double ty) {
  const auto m = rotation_matrix(r);
  return {m[0], m[1], m[2], m[3], tx, ty, r.spin};
}

// Serves a single page: draw() moves the tally out, so it is meant to be called once per object.
// The schematic and the sink are held by reference.
class PageDrawer {
 public:
  PageDrawer(const EagleSchematic& s, const EaglePage& page, double dx, double dy, kicad::DrawingSink& sink)
      : s_(s), sink_(sink), dx_(dx), dy_(dy) {
    page_.tx = dx, page_.ty = dy;
    // Scope 0 means the sheets of the schematic itself, any other scope those of a module, whose
    // instances are then looked up among the module's own parts. An index out of range leaves
    // sheet_ null and draw() does nothing.
    if (page.scope == 0) {
      sheet_ = page.sheet < s.sheets.size() ? &s.sheets[page.sheet] : nullptr;
      parts_ = &s.parts, part_index_ = &s.part_index, sheet_count_ = s.sheets.size();
    } else if (page.module < s.modules.size()) {
      const EagleModule& m = s.modules[page.module];
      sheet_ = page.sheet < m.sheets.size() ? &m.sheets[page.sheet] : nullptr;
      parts_ = &m.parts, part_index_ = &m.part_index, sheet_count_ = m.sheets.size();
    }
    sheet_number_ = page.sheet + 1;
  }

  // The overflow test comes before each item, so a full sink costs at most the rest of one item,
  // and the tally so far is still returned.
  SkippedItems draw() {
    if (!sheet_) return std::move(skipped_);
    for (const auto& p : sheet_->plain) {
      if (sink_.overflowed()) return std::move(skipped_);
      // Frames are taken out here because primitive() has no case for them and would drop them in
      // silence.
      if (const auto* f = std::get_if<EagleFrame>(&p))
        frame(*f);
      else
        primitive(p, page_, nullptr);
    }
    for (const auto& i : sheet_->instances) {
      if (sink_.overflowed()) return std::move(skipped_);
      instance(i);
    }
    for (const auto& m : sheet_->module_instances) {
      if (sink_.overflowed()) return std::move(skipped_);
      module_instance(m);
    }
    for (const auto* list : {&sheet_->busses, &sheet_->nets})
      for (const auto& n : *list) {
        if (sink_.overflowed()) return std::move(skipped_);
        net(n);
      }
    return std::move(skipped_);
  }

 private:
  // An empty result means the element is not drawn. A call may add to the tally, so callers ask
  // once per element and not once per line.
  std::optional<DrawColor> colour(std::uint16_t layer) { return eagle_layer_color(s_, layer, sink_, skipped_); }

  void text(const EagleTextRecord& t, const EagleTransform& tr) { draw_eagle_text(t, tr, s_, sink_, skipped_); }

  void wire(const EagleWire& w, const EagleTransform& tr) {
    const auto c = colour(w.layer);
    if (!c) return;
    const double width = w.width > 0 ? w.width : kDefaultWireWidth;
    const std::uint8_t dash = w.style == WireStyle::longdash    ? 2
                              : w.style == WireStyle::shortdash ? 3
                              : w.style == WireStyle::dashdot   ? 4
                                                                : 0;
    // The dash stays set in the sink until cleared, so both calls sit after the only early return.
    if (dash) sink_.set_dash(dash, width);
    const DrawPoint a = tr.sink_point(w.x1, w.y1), b = tr.sink_point(w.x2, w.y2);
    // The midpoint is worked out in the wire's own coordinates and then mapped like the ends, so
    // the arc bends the right way under a mirrored transform too. Without a midpoint the wire is a
    // straight line.
    if (auto m = kicad::arc_midpoint_from_angle({w.x1, w.y1}, {w.x2, w.y2}, w.curve)) {
      sink_.path(kicad::arc_svg_path(a, tr.sink_point(m->x, m->y), b), Stroke{width, *c}, std::nullopt, false);
    } else {
      sink_.line(a.x, a.y, b.x, b.y, width, *c);
    }
    if (dash) sink_.clear_dash();
  }

  // `context`: the placeholder context inside a placed symbol.
  void primitive(const EaglePrimitive& p, const EagleTransform& tr, const PlaceholderContext* context,
                 bool smashed = false) {
    if (const auto* w = std::get_if<EagleWire>(&p)) return wire(*w, tr);
    if (const auto* c = std::get_if<EagleCircle>(&p)) {
      const auto col = colour(c->layer);
      if (!col) return;
      // Only the centre is mapped; the radius goes out as it is, which holds as long as the
      // transform keeps lengths.
      const DrawPoint m = tr.sink_point(c->x, c->y);
      // A circle without a positive width is a filled disc, any other an outline.
      if (c->width > 0)
        sink_.circle(m.x, m.y, c->radius, Stroke{c->width, *col}, std::nullopt);
      else
        sink_.circle(m.x, m.y, c->radius, std::nullopt, *col);
      return;
    }
    if (const auto* r = std::get_if<EagleRectangle>(&p)) {
      const auto col = colour(r->layer);
      if (!col) return;
      // A rectangle turns about its own centre before the outer transform applies. From (0,0) to
      // (4,2) with a quarter turn, the centre (2,1) stays and the shape covers 1 to 3 in x and -1
      // to 3 in y.
      const auto m = rotation_matrix(r->rotation);
      const double cx = (r->x1 + r->x2) / 2, cy = (r->y1 + r->y2) / 2;
      std::vector<DrawPoint> pts;
      for (DrawPoint q : {DrawPoint{r->x1, r->y1}, DrawPoint{r->x2, r->y1}, DrawPoint{r->x2, r->y2}, DrawPoint{r->x1, r->y2}}) {
        const double x = q.x - cx, y = q.y - cy;
        pts.push_back(tr.sink_point(cx + m[0] * x + m[1] * y, cy + m[2] * x + m[3] * y));
      }
      sink_.polyline(pts, true, std::nullopt, *col);
      return;
    }
    if (const auto* poly = std::get_if<EaglePolygon>(&p)) {
      const auto col = colour(poly->layer);
      if (!col || poly->vertices.empty()) return;
      std::vector<DrawPoint> pts;
      const auto& v = poly->vertices;
      // The curve of a vertex belongs to the edge that leaves it, and the last edge returns to the
      // first vertex through the modulo.
      for (std::size_t i = 0; i < v.size(); ++i) {
        const EagleVertex& a = v[i];
        const EagleVertex& b = v[(i + 1) % v.size()];
        const DrawPoint ma = tr.sink_point(a.x, a.y);
        pts.push_back(ma);
        if (auto mid = kicad::arc_midpoint_from_angle({a.x, a.y}, {b.x, b.y}, a.curve)) {
          auto arc = kicad::arc_to_polyline(ma, tr.sink_point(mid->x, mid->y), tr.sink_point(b.x, b.y), 8);
          // The ends of the arc are the two vertices, which the loop adds itself, so only the
          // points between them are inserted.
          if (arc.size() > 2) pts.insert(pts.end(), arc.begin() + 1, arc.end() - 1);
        }
      }
      kicad::StrokeStyle stroke;
      // Without a positive width the polygon is filled but gets no outline.
      if (poly->width > 0) stroke = Stroke{poly->width, *col};
      sink_.polyline(pts, true, stroke, *col);
      return;
    }
    if (const auto* t = std::get_if<EagleText>(&p)) {
      EagleTextRecord rec{t->rotation, t->text, t->x, t->y, t->size, t->distance, t->layer, t->align};
      // Outside a symbol there is no context, so a text that starts with '>' is passed on
      // unexpanded.
      if (!context || !t->text.starts_with('>')) return text(rec, tr);
      // For a smashed instance the symbol's placeholders are left out, and the placed attributes
      // that instance() draws stand in their place. Ordinary symbol texts have been drawn above by
      // then.
      if (smashed) return;
      auto value = expand_eagle_placeholder(t->text, *context);
      if (!value) {
        if (!is_silent_placeholder(t->text)) count_skipped(skipped_, "placeholder:unknown");
        return;
      }
      rec.text = *value;
      text(rec, tr);
    }
  }

  // Draws a sheet frame with its border strips. The corners may come in either order, so they are
  // sorted first. Labels are collected while the lines are drawn and go out last, with an overflow
  // test before each.
  void frame(const EagleFrame& f) {
    const auto col = colour(f.layer);
    if (!col) return;
    const double left = std::min(f.x1, f.x2), right = std::max(f.x1, f.x2);
    const double bottom = std::min(f.y1, f.y2), top = std::max(f.y1, f.y2);
    auto pt = [&](double x, double y) { return page_.sink_point(x, y); };
    auto line = [&](double x1, double y1, double x2, double y2) {
      const DrawPoint a = pt(x1, y1), b = pt(x2, y2);
      sink_.line(a.x, a.y, b.x, b.y, kFrameLine, *col);
    };
    sink_.polyline({pt(left, bottom), pt(right, bottom), pt(right, top), pt(left, top)}, true,
                   Stroke{kFrameLine, *col}, std::nullopt);
    // Negative or excessive counts become 256. Zero stays zero and gives neither dividers nor
    // labels; the divisions below use at least 1 for it.
    auto cells = [](std::int32_t n) { return n < 0 || n > kMaxFrameCells ? kMaxFrameCells : n; };
    const int columns = cells(f.columns), rows = cells(f.rows);
    const double cw = (right - left) / std::max(columns, 1), rh = (top - bottom) / std::max(rows, 1);
    struct Label {
      std::string text;
      double x, y;
    };
    std::vector<Label> labels;
    // With a width of 100 and 5 columns, cw is 20: dividers stand at 20, 40, 60 and 80 from the
    // left, and the labels 1 to 5 at 10, 30, 50, 70 and 90, in the middle of the strip.
    auto horizontal_border = [&](double edge, double inner) {
      line(left, inner, right, inner);
      for (int k = 1; k < columns; ++k) line(left + k * cw, edge, left + k * cw, inner);
      for (int k = 0; k < columns; ++k) labels.push_back({std::to_string(k + 1), left + (k + 0.5) * cw, (edge + inner) / 2});
    };
    // Rows count from the top down, so y falls as k grows and the label A is the uppermost.
    auto vertical_border = [&](double edge, double inner) {
      line(inner, bottom, inner, top);
      for (int k = 1; k < rows; ++k) line(edge, top - k * rh, inner, top - k * rh);
      for (int k = 0; k < rows; ++k)
        labels.push_back({eagle_row_label(static_cast<std::size_t>(k) + 1), (edge + inner) / 2, top - (k + 0.5) * rh});
    };
    if (f.border_top) horizontal_border(top, top - kFrameStrip);
    if (f.border_bottom) horizontal_border(bottom, bottom + kFrameStrip);
    if (f.border_left) vertical_border(left, left + kFrameStrip);
    if (f.border_right) vertical_border(right, right - kFrameStrip);
    for (const auto& l : labels) {
      if (sink_.overflowed()) return;
      text({{}, l.text, l.x, l.y, kFrameLabel, 50, f.layer, TextAlign::center}, page_);
    }
  }

  // Gives the name as shown: "GND@2" becomes "GND", while "A@B" and "VCC@" keep their '@', as no
  // digits follow it. Each '!' is dropped. Lookups of pads must use the full name instead.
  static std::string pin_name(std::string_view name) {
    if (const auto at = name.rfind('@'); at != std::string_view::npos && at + 1 < name.size() &&
                                          std::all_of(name.begin() + at + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      name = name.substr(0, at);
    std::string out;
    for (char c : name)
      if (c != '!') out += c;
    return out;
  }

  // Draws line, dot, clock mark, name and pads of one pin. The pin runs from (x, y) along d, the
  // first column of its rotation matrix, to the inner end e.
  void pin(const EaglePin& p, const EagleTransform& tr, const EagleInstance& inst, const EagleDevice* device) {
    const auto rm = rotation_matrix(p.rotation);
    const DrawPoint d{rm[0], rm[2]};
    const auto li = static_cast<std::size_t>(p.length);
    const double length = kPinLengths[li];
    const DrawPoint e{p.x + length * d.x, p.y + length * d.y};
    const bool dot = p.function == PinFunction::dot || p.function == PinFunction::dotclk;
    const bool clk = p.function == PinFunction::clk || p.function == PinFunction::dotclk;
    if (const auto col = colour(kPinLayer)) {
      // On a short pin of 2.54 with a dot, the line is 0.55 long and the circle, centred at 1.545,
      // fills the rest up to 2.54. A pin of length 0 gets no line.
      const double line_length = dot ? std::max(length - kDotShortening, 0.0) : length;
      if (line_length > 1e-9) {
        const DrawPoint a = tr.sink_point(p.x, p.y), b = tr.sink_point(p.x + line_length * d.x, p.y + line_length * d.y);
        sink_.line(a.x, a.y, b.x, b.y, kPinWidth, *col);
      }
      if (dot) {
        const DrawPoint c = tr.sink_point(e.x - kDotRadius * d.x, e.y - kDotRadius * d.y);
        sink_.circle(c.x, c.y, kDotRadius, Stroke{kPinWidth, *col}, std::nullopt);
      }
      if (clk) {
        // n is perpendicular to d. The mark is a triangle with its base of 1.27 across the inner
        // end and its tip 1.27 further on.
        const DrawPoint n{-d.y, d.x};
        sink_.polyline({tr.sink_point(e.x + kClockHalfWidth * n.x, e.y + kClockHalfWidth * n.y),
                        tr.sink_point(e.x + kClockDepth * d.x, e.y + kClockDepth * d.y),
                        tr.sink_point(e.x - kClockHalfWidth * n.x, e.y - kClockHalfWidth * n.y)},
                       true, Stroke{kPinWidth, *col}, std::nullopt);
      }
    }
    if (p.visible == PinVisible::pin || p.visible == PinVisible::both) {
      const std::string name = pin_name(p.name);
      const double o = kPinNameOffsets[li];
      text({p.rotation, name, p.x + o * d.x, p.y + o * d.y, kPinNameSize, 50, kPinTextLayer, TextAlign::center_left},
           tr);
    }
    if (p.visible == PinVisible::pad || p.visible == PinVisible::both) {
      std::string pads;
      // A missing device, gate or pin entry leaves the pad text empty. The raw pin name is the key
      // here, with any '@' suffix.
      if (device)
        if (auto g = device->connects.find(inst.gate); g != device->connects.end())
          if (auto q = g->second.find(p.name); q != g->second.end())
            for (const auto& pad : q->second) pads += (pads.empty() ? "" : " ") + pad;
      // The pin direction on the page, without the translation. The pad text gets its angle from
      // this and not from the transform, so it is never mirrored or upside down.
      const DrawPoint md{tr.m00 * d.x + tr.m01 * d.y, tr.m10 * d.x + tr.m11 * d.y};
      double a = std::atan2(md.y, md.x) * 180 / std::numbers::pi;
      a = std::fmod(a, 360.0);
      if (a < 0) a += 360;
      // Rounding removes the noise of atan2, which could otherwise push an angle of 90 or 270 over
      // the limits tested below. It may also lift a value to 360, hence the next test.
      a = std::round(a * 1e9) / 1e9;
      if (a >= 360) a = 0;
      // Keeps the text readable from below or from the right: 180 becomes 0 and 270 becomes 90,
      // while 90 itself stays.
      if (a > 90 && a <= 270) a -= 180;
      const double rad = a * std::numbers::pi / 180;
      const double s = p.length == PinLength::point ? 0 : 2.54;
      const DrawPoint mp = tr.map(p.x, p.y);
      // The anchor lies 2.54 along the pin, or at its start for a point pin, and 0.35 to the upper
      // side of the text.
      const DrawPoint pos{mp.x + s * md.x - 0.35 * std::sin(rad), mp.y + s * md.y + 0.35 * std::cos(rad)};
      // If the reading direction agrees with the pin, the text ends at the anchor, otherwise it
      // begins there; either way it runs back towards the pin's start.
      const bool along = md.x * std::cos(rad) + md.y * std::sin(rad) > 0;
      text({EagleRotation{a, false, false}, pads, pos.x, pos.y, kPinNameSize, 50, kPinTextLayer,
            along ? TextAlign::bottom_right : TextAlign::bottom_left},
           EagleTransform{});
    }
  }

  // Resolves part, library, device set, gate and symbol in turn. A miss at any step leaves the
  // later pointers null, so the single test of symbol covers them all and the instance is counted
  // once.
  void instance(const EagleInstance& inst) {
    const EaglePart* part = parts_ ? find_named(*parts_, *part_index_, inst.part) : nullptr;
    auto lib_index = part ? resolve_library(s_, part->library, part->library_urn) : std::nullopt;
    const EagleLibrary* lib = lib_index ? &s_.libraries[*lib_index] : nullptr;
    const EagleDeviceSet* set = lib ? find_named(lib->device_sets, lib->device_set_index, part->device_set) : nullptr;
    const EagleGate* gate = set ? find_named(set->gates, set->gate_index, inst.gate) : nullptr;
    const EagleSymbol* symbol = gate ? find_named(lib->symbols, lib->symbol_index, gate->symbol) : nullptr;
    if (!symbol) {
      count_skipped(skipped_, "instance:unresolved");
      return;
    }
    // The device may be null: the symbol is still drawn, only without pads.
    const EagleDevice* device = find_named(set->devices, set->device_index, part->device);
    // The page offset is included here, so symbol content uses tr alone and not page_ on top of
    // it.
    const EagleTransform tr = make_transform(inst.rotation, inst.x + dx_, inst.y + dy_);
    PlaceholderContext ctx{part, inst.gate, set, device, &s_.attributes, sheet_number_, sheet_count_};
    for (const auto& p : symbol->primitives) {
      if (std::holds_alternative<EagleFrame>(p)) continue;
      primitive(p, tr, &ctx, inst.smashed);
    }
    for (const auto& p : symbol->pins) pin(p, tr, inst, device);
    // Placed attributes carry sheet coordinates, not symbol ones, and are therefore drawn with
    // page_.
    for (const auto& a : inst.attributes) {
      if (a.display == AttributeDisplay::off) continue;
      const std::string placeholder = ">" + a.name;
      std::string value;
      // The expansion from the context wins over the value stored with the attribute. If neither
      // exists the value is empty, and counted unless the name is a silent one.
      if (auto v = expand_eagle_placeholder(placeholder, ctx)) {
        value = *v;
      } else if (a.value) {
        value = *a.value;
      } else if (!is_silent_placeholder(a.name)) {
        count_skipped(skipped_, "placeholder:unknown");
      }
      const std::string shown = a.display == AttributeDisplay::name   ? a.name
                                : a.display == AttributeDisplay::both ? a.name + "=" + value
                                                                      : value;
      text({a.rotation, shown, a.x, a.y, a.size, 50, a.layer, a.align}, page_);
    }
  }

  // Draws a module as a box around its own origin with port stubs and names; the sheets inside it
  // are not drawn here. A module of 40 by 20 has its corners at ±20 and ±10.
  void module_instance(const EagleModuleInstance& mi) {
    const EagleModule* m = find_named(s_.modules, s_.module_index, mi.module);
    if (!m) {
      count_skipped(skipped_, "moduleinst:unresolved");
      return;
    }
    const EagleTransform tr = make_transform(mi.rotation, mi.x + dx_, mi.y + dy_);
    const double w = m->dx / 2, h = m->dy / 2;
    if (const auto col = colour(kPinLayer)) {
      sink_.polyline({tr.sink_point(-w, -h), tr.sink_point(w, -h), tr.sink_point(w, h), tr.sink_point(-w, h)}, true,
                     Stroke{kModuleLine, *col}, std::nullopt);
      for (const auto& p : m->ports) {
        // The port's coord runs along its side, measured from the centre of the box, and the stub
        // points outwards.
        DrawPoint a, b;
        switch (p.side) {
          case PortSide::left: a = {-w, p.coord}, b = {-w - kPortStub, p.coord}; break;
          case PortSide::right: a = {w, p.coord}, b = {w + kPortStub, p.coord}; break;
          case PortSide::top: a = {p.coord, h}, b = {p.coord, h + kPortStub}; break;
          case PortSide::bottom: a = {p.coord, -h}, b = {p.coord, -h - kPortStub}; break;
        }
        const DrawPoint ma = tr.sink_point(a.x, a.y), mb = tr.sink_point(b.x, b.y);
        sink_.line(ma.x, ma.y, mb.x, mb.y, kModuleLine, *col);
      }
    }
    text({{}, mi.name, -w, h, kModuleText, 50, kPinTextLayer, TextAlign::bottom_left}, tr);
    for (const auto& p : m->ports) {
      // Port names sit 1 inside the edge, each aligned to its own side. They are on another layer
      // than the box, so they do not depend on its colour.
      EagleTextRecord rec{{}, p.name, 0, 0, kModuleText, 50, kPinTextLayer, TextAlign::center_left};
      switch (p.side) {
        case PortSide::left: rec.x = -w + 1, rec.y = p.coord; break;
        case PortSide::right: rec.x = w - 1, rec.y = p.coord, rec.align = TextAlign::center_right; break;
        case PortSide::top: rec.x = p.coord, rec.y = h - 1, rec.align = TextAlign::top_center; break;
        case PortSide::bottom: rec.x = p.coord, rec.y = -h + 1, rec.align = TextAlign::bottom_center; break;
      }
      text(rec, tr);
    }
  }

  void net(const EagleNet& n) {
    for (const auto& seg : n.segments) {
      if (sink_.overflowed()) return;
      // Junctions take the layer of the segment's first wire; this default holds only for a
      // segment without wires.
      std::uint16_t junction_layer = kJunctionLayer;
      bool first = true;
      for (const auto& w : seg.wires)
        if (const auto* wire_ = std::get_if<EagleWire>(&w)) {
          if (first) junction_layer = wire_->layer, first = false;
          wire(*wire_, page_);
        }
      // Each junction is an element of its own: an undefined layer counts once per junction.
      for (const auto& [x, y] : seg.junctions)
        if (const auto col = colour(junction_layer)) {
          const DrawPoint c = page_.sink_point(x, y);
          sink_.circle(c.x, c.y, kJunctionRadius, std::nullopt, *col);
        }
      for (const auto& l : seg.labels) label(n.name, l);
    }
  }

  // Draws the net name at a label, with an arrow-shaped outline for a cross-reference. The column
  // and row below rely on the enumerators being ordered by rows of three.
  void label(const std::string& name, const EagleLabel& l) {
    const double s = l.size;
    const auto ai = static_cast<int>(l.align);
    const int column = ai % 3;  // 0 left, 1 centre, 2 right
    const int row = ai / 3;     // 0 bottom, 1 centre, 2 top
    const auto rm = rotation_matrix(l.rotation);
    double x = l.x, y = l.y;
    if (l.xref) {
      if (const auto col = colour(l.layer)) {
        const double t = measurer_.measure(name, false, false, 0.72 * (11.0 / 7.0) * s);
        // In the label's own axes, with size 2 and a measured width of 10: h is 1 and u is 12.
        // Left-aligned, the body runs from 0 to 13.6 and the tip is at 15.2; right-aligned, the
        // same values are negative; centred, it runs from -6 to 7.6 with the tip at 9.2.
        const double h = s / 2, u = t + 2 * h;
        const double f = column == 0 ? 1 : column == 2 ? -1 : 0;
        // The anchor is at the top or bottom of the text for those rows, so the outline moves by
        // half the size to stay centred on it.
        const double v = row == 2 ? -h : row == 0 ? h : 0;
        const double x0 = column == 1 ? -u / 2 : 0;
        const double g = column == 1 ? 1 : f;
        const double x1 = x0 + g * (u + 0.8 * s);
        std::vector<DrawPoint> pts;
        for (DrawPoint q : {DrawPoint{x0, v - 0.8 * s}, DrawPoint{x1, v - 0.8 * s}, DrawPoint{x1 + 0.8 * g * s, v},
                            DrawPoint{x1, v + 0.8 * s}, DrawPoint{x0, v + 0.8 * s}})
          pts.push_back(page_.sink_point(l.x + rm[0] * q.x + rm[1] * q.y, l.y + rm[2] * q.x + rm[3] * q.y));
        sink_.polyline(pts, true, Stroke{kXrefLine, *col}, std::nullopt);
      }
      // Moves the text by half its size into the outline, which matches the padding h. This
      // happens even if the outline has no colour to be drawn in.
      const double c = column == 0 ? 0.5 : column == 2 ? -0.5 : 0;
      x += c * s * rm[0], y += c * s * rm[2];
    }
    text({l.rotation, name, x, y, s, 50, l.layer, l.align}, page_);
  }

  const EagleSchematic& s_;
  kicad::DrawingSink& sink_;
  double dx_, dy_;
  EagleTransform page_;
  const EagleSheet* sheet_ = nullptr;
  const std::vector<EaglePart>* parts_ = nullptr;
  const NameIndex* part_index_ = nullptr;
  std::size_t sheet_number_ = 1, sheet_count_ = 0;
  SkippedItems skipped_;
  kicad::TextMeasurer measurer_;
};

}  // namespace

// Numbers rows with letters from 1: 26 gives Z, 27 gives AA and 28 gives AB. There is no letter
// for zero, so n is lowered by one before each division; 0 gives an empty string.
std::string eagle_row_label(std::size_t n) {
  std::string out;
  while (n > 0) {
    --n;
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return out;
}

// Makes a new PageDrawer for each call, so no tally carries over from one page to the next.
SkippedItems draw_eagle_page(const EagleSchematic& schematic, const EaglePage& page, double dx, double dy,
                             kicad::DrawingSink& sink) {
  return PageDrawer(schematic, page, dx, dy, sink).draw();
}

}  // namespace tw2::file_metadata::eagle
