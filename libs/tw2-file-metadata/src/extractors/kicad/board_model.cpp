/*
 * Turns a parsed KiCad board tree into a flat list of drawable items, each tagged with a layer
 * name. read_kicad_board fills the copper stack and board variables first, then hands each
 * top-level child to BoardReader, which dispatches on the node's head and appends to the shared
 * model. Footprint children go through the same shape and text readers as board graphics, but with
 * the footprint's placement and variables. An item with unreadable or out-of-range geometry is
 * dropped on its own, so the rest of the board still loads. Version checking, layer listing and
 * variable expansion are separate entry points that need no reader.
 */
#include "tw2/file_metadata/extractors/kicad/board_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"

namespace tw2::file_metadata::kicad {

namespace {

// Caps the list that each text expansion searches linearly. Footprint entries past the cap are not
// recorded, so references to them fall through to the later lookups or stay literal.
constexpr std::size_t kMaxFootprintVariables = 64;
// Counted in bytes beyond the length of the source text, unlike the limit below.
constexpr std::size_t kMaxVariableGrowth = 256;
constexpr std::size_t kMaxValueCharacters = 256;  // counted in code points: never cut one

// NaN and infinities fail here, so later min, max and framing arithmetic sees finite numbers. Only
// the magnitude is limited; the sign is not checked.
bool within(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxKicadCoordinate; }
bool within(DrawPoint p) { return within(p.x) && within(p.y); }

// An inner copper layer "In{N}.Cu", N from 1 to 30.
std::optional<int> inner_layer_number(std::string_view name) {
  if (name.size() < 6 || !name.starts_with("In") || !name.ends_with(".Cu")) return std::nullopt;
  // Drops the two leading and three trailing characters: "In12.Cu" has 7, so 2 characters remain,
  // "12". The size check above guarantees at least one digit position, which also makes front()
  // valid below.
  const std::string_view digits = name.substr(2, name.size() - 5);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole middle part has to be consumed, so a name like "In1x.Cu" is not taken for layer 1.
  if (ec != std::errc{} || end != digits.data() + digits.size() || digits.front() == '+') return std::nullopt;
  if (n < 1 || n > 30) return std::nullopt;
  return n;
}

// Builds the ordered list that "*.Cu" later expands to. F.Cu and B.Cu are present even when the
// board has no layer table; only inner layers depend on the file.
std::vector<std::string> read_copper_stack(const SexprNode& root) {
  std::vector<int> inner;
  if (const SexprNode* layers = find_child(root, "layers"))
    for (std::size_t i = 1; i < layers->children.size(); ++i)
      if (auto name = nth_text(layers->children[i], 0))
        if (auto n = inner_layer_number(*name)) inner.push_back(*n);
  // Sorting the numbers rather than the names keeps In2 ahead of In10, which a string sort would
  // reverse. Sorting also puts duplicates side by side, as unique needs.
  std::sort(inner.begin(), inner.end());
  inner.erase(std::unique(inner.begin(), inner.end()), inner.end());
  std::vector<std::string> stack{"F.Cu"};
  for (int n : inner) stack.push_back("In" + std::to_string(n) + ".Cu");
  stack.emplace_back("B.Cu");
  return stack;
}

// Collects the title block values under the names that texts use to refer to them. A missing title
// block gives an empty list, and absent entries are left out rather than stored as empty, so their
// references stay literal.
TextVariables read_board_variables(const SexprNode& root) {
  TextVariables out;
  const SexprNode* tb = find_child(root, "title_block");
  if (!tb) return out;
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"title", "TITLE"}, {"date", "ISSUE_DATE"}, {"rev", "REVISION"}, {"company", "COMPANY"}};
  for (const auto& [child, variable] : names)
    if (const SexprNode* c = find_child(*tb, child))
      if (auto v = nth_text(*c, 0)) out.emplace_back(std::string(variable), std::string(*v));
  // Comments repeat under one head, so they need a walk over all children instead of find_child.
  // Only whole numbers 1 to 9 count: (comment 2 "x") becomes COMMENT2, while 2.5 or 10 is ignored.
  for (std::size_t i = 1; i < tb->children.size(); ++i) {
    const SexprNode& c = tb->children[i];
    if (!head_is(c, "comment")) continue;
    auto n = nth_number(c, 0);
    auto v = nth_text(c, 1);
    if (n && v && *n >= 1 && *n <= 9 && *n == std::floor(*n))
      out.emplace_back("COMMENT" + std::to_string(static_cast<int>(*n)), std::string(*v));
  }
  return out;
}

// Folds only A to Z, so the result does not depend on the locale and bytes of multi-byte
// characters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Context for reading text and shapes. Board-level items use a default instance, so both levels
// can share the same readers.
struct Footprint {
  Placement placement;
  TextVariables variables;
  // A footprint without a name still gets an empty string here, which differs from no value: the
  // first lets FOOTPRINT_NAME expand to nothing, the second leaves the reference as written.
  std::optional<std::string> id;  // nothing outside a footprint
};

// Holds a reference to the model, which must outlive the reader. The copper stack and board
// variables have to be filled before the first top_level call, since layer lists and texts read
// them as items are added.
class BoardReader {
 public:
  BoardReader(BoardModel& model) : model_(model) {}

  void top_level(const SexprNode& child) {
    if (child.kind != SexprNode::Kind::list || child.children.empty()) return;
    const auto head = nth_text_head(child);
    static const Footprint board_level{};
    if (head == "footprint" || head == "module") {
      footprint(child);
    } else if (head == "gr_text") {
      text(child, board_level, 0);
    } else if (head == "gr_text_box") {
      text_box(child, board_level);
    } else if (head == "gr_line" || head == "gr_rect" || head == "gr_circle" || head == "gr_arc" ||
               head == "gr_poly" || head == "gr_curve") {
      if (auto s = shape(child, board_level.placement)) add(layer_of(child), std::move(*s));
    } else if (head == "segment") {
      segment(child);
    } else if (head == "arc") {
      track_arc(child);
    } else if (head == "via") {
      via(child);
    } else if (head == "zone") {
      zone(child);
    } else if (!head.empty() && !is_silent(head)) {
      // A list headed by a list has no kind name to tally.
      note_skipped_kind(model_.skipped, head);
    }
  }

 private:
  static std::string_view nth_text_head(const SexprNode& node) {
    const SexprNode& h = node.children.front();
    return h.kind == SexprNode::Kind::list ? std::string_view{} : std::string_view(h.text);
  }
  // Heads that carry settings or structure rather than a drawing of their own. Anything neither
  // handled nor listed here ends up in the skipped tally, so a new kind shows up there by default.
  static bool is_silent(std::string_view head) {
    static const std::string_view silent[] = {"version",      "generator",      "generator_version", "general",
                                              "paper",        "title_block",    "layers",            "setup",
                                              "net",          "net_class",      "property",          "embedded_fonts",
                                              "embedded_files", "group",        "generated"};
    return std::find(std::begin(silent), std::end(silent), head) != std::end(silent);
  }
  // Gives an empty string when the node names no layer; zone relies on that to detect the need for
  // a fallback.
  static std::string layer_of(const SexprNode& node) {
    if (const SexprNode* l = find_child(node, "layer"))
      if (auto v = nth_text(*l, 0)) return std::string(*v);
    return {};
  }

  void add(std::string layer, BoardItemValue value) { model_.items.push_back({std::move(layer), std::move(value)}); }

  void footprint(const SexprNode& node) {
    Footprint fp;
    fp.id = std::string(nth_text(node, 0).value_or(""));
    // A footprint without "at" keeps the default placement, but one whose "at" lacks a readable x
    // or y is dropped with all its children.
    if (const SexprNode* at = find_child(node, "at")) {
      auto x = nth_number(*at, 0), y = nth_number(*at, 1);
      if (!x || !y) return;
      fp.placement = {*x, *y, nth_number(*at, 2).value_or(0)};
    }
    if (!within(DrawPoint{fp.placement.x, fp.placement.y})) return;
    // Variables are gathered in a pass of their own because a text may refer to a property that
    // appears later in the footprint. File order matters too: lookup takes the first match, so an
    // earlier entry wins over a later duplicate.
    for (std::size_t i = 1; i < node.children.size() && fp.variables.size() < kMaxFootprintVariables; ++i) {
      const SexprNode& c = node.children[i];
      const bool fp_text = head_is(c, "fp_text");
      auto kind = nth_text(c, 0);
      auto value = nth_text(c, 1);
      if (!kind || !value) continue;
      if (fp_text && *kind == "value") fp.variables.emplace_back("Value", std::string(*value));
      if (fp_text && *kind == "reference") fp.variables.emplace_back("Reference", std::string(*value));
      if (head_is(c, "property")) fp.variables.emplace_back(std::string(*kind), std::string(*value));
    }
    for (std::size_t i = 1; i < node.children.size(); ++i) {
      const SexprNode& c = node.children[i];
      if (c.kind != SexprNode::Kind::list || c.children.empty()) continue;
      const auto head = nth_text_head(c);
      if (head == "fp_text") {
        text(c, fp, 1);
      } else if (head == "property") {
        // A property is drawn only if it has both a position and a layer; otherwise it serves just
        // as a variable. Its text is argument 1, because argument 0 is the property name.
        if (find_child(c, "at") && find_child(c, "layer")) text(c, fp, 1);
      } else if (head == "fp_text_box") {
        text_box(c, fp);
      } else if (head == "fp_line" || head == "fp_rect" || head == "fp_circle" || head == "fp_arc" ||
                 head == "fp_poly" || head == "fp_curve") {
        if (auto s = shape(c, fp.placement)) add(layer_of(c), std::move(*s));
      } else if (head == "zone") {
        // No placement is passed, so zone points inside a footprint are taken as board
        // coordinates, unlike its shapes, texts and pads.
        zone(c);
      } else if (head == "pad") {
        pad(c, fp.placement);
      } else if (head == "image" || head == "target" || head == "barcode" || head == "dimension" ||
                 head == "table" || head == "leader" || head.starts_with("fp_") || head.starts_with("gr_")) {
        // Inside a footprint only these heads are tallied; other unhandled children are passed
        // over silently, the reverse of the default at the top level.
        note_skipped_kind(model_.skipped, head);
      }
    }
  }

  // Reads one graphic of either family and returns it in the frame that the placement maps to. The
  // family prefix is cut at the first underscore, so "gr_line" and "fp_line" both become "line".
  // Empty means the shape could not be read or lies out of range.
  std::optional<BoardShape> shape(const SexprNode& node, const Placement& pl) {
    const auto head = nth_text_head(node);
    const std::string_view kind = head.substr(head.find('_') + 1);
    BoardShape s;
    s.stroke = read_kicad_stroke(node);
    s.width = s.stroke.width;
    s.filled = read_kicad_fill(node).kind != KicadFill::Kind::none;
    if (!std::isfinite(s.width) || s.width > kMaxKicadCoordinate) return std::nullopt;
    auto pt = [&](std::string_view name) { return read_kicad_point_placed(node, name, pl); };
    if (kind == "line") {
      auto a = pt("start"), b = pt("end");
      if (!a || !b) return std::nullopt;
      s.kind = BoardShapeKind::line, s.points = {*a, *b};
    } else if (kind == "arc") {
      s.kind = BoardShapeKind::arc;
      // Read without placement, because the older form below must first derive its points in the
      // local frame; all three are placed together afterwards.
      auto a = read_kicad_point(node, "start"), m = read_kicad_point(node, "mid"), b = read_kicad_point(node, "end");
      const SexprNode* angle = find_child(node, "angle");
      if (a && b && !m && angle) {
        // Older form: centre in "start", arc start in "end", swept by "angle".
        const auto sweep = nth_number(*angle, 0);
        if (!sweep) return std::nullopt;
        // Copies are needed, since a and b are overwritten below while turn still works from the
        // original centre and start.
        const DrawPoint c = *a, start = *b;
        auto turn = [&](double degrees) {
          const double t = degrees * std::numbers::pi / 180;
          const double dx = start.x - c.x, dy = start.y - c.y;
          return DrawPoint{c.x + dx * std::cos(t) - dy * std::sin(t), c.y + dx * std::sin(t) + dy * std::cos(t)};
        };
        // Converts to the start, mid, end form. With centre (0,0), start (10,0) and angle 90, the
        // half turn gives mid (7.07, 7.07) and the full turn gives end (0, 10).
        a = start, m = turn(*sweep / 2), b = turn(*sweep);
      }
      if (!a || !m || !b) return std::nullopt;
      s.points = {place(pl, *a), place(pl, *m), place(pl, *b)};
    } else if (kind == "circle") {
      auto c = pt("center"), e = pt("end");
      if (!c || !e) return std::nullopt;
      s.kind = BoardShapeKind::circle, s.points = {*c, *e};
    } else if (kind == "rect") {
      auto a = read_kicad_point(node, "start"), b = read_kicad_point(node, "end");
      if (!a || !b) return std::nullopt;
      const SexprNode* radius = find_child(node, "radius");
      const double r = radius ? nth_number(*radius, 0).value_or(0) : 0;
      // A zero-width or zero-height box has no corners to round, so it stays a plain rectangle.
      // The rounded outline is built in local coordinates and each point is placed afterwards, so
      // it turns with the footprint.
      if (r > 0 && a->x != b->x && a->y != b->y) {
        s.kind = BoardShapeKind::polygon;
        s.points = rounded_rect_outline(a->x, a->y, b->x, b->y, r);
        for (auto& p : s.points) p = place(pl, p);
      } else {
        s.kind = BoardShapeKind::rectangle, s.points = {place(pl, *a), place(pl, *b)};
      }
    } else if (kind == "poly") {
      auto pts = read_kicad_shape_points(node, pl);
      if (!pts) return std::nullopt;
      s.kind = BoardShapeKind::polygon, s.points = std::move(*pts);
    } else if (kind == "curve") {
      auto pts = read_kicad_pts(node);
      // A curve is stored as exactly four points: fewer reject it, and extra ones are cut off.
      if (pts.size() < 4) return std::nullopt;
      pts.resize(4);
      for (auto& p : pts) p = place(pl, p);
      s.kind = BoardShapeKind::curve, s.points = std::move(pts);
    } else {
      return std::nullopt;
    }
    // Checked after placement, because a local point within range can leave it once the footprint
    // offset is added. One bad point rejects the whole shape.
    for (const auto& p : s.points)
      if (!within(p)) return std::nullopt;
    return s;
  }

  // Shared by text and text_box; it fills everything except position and angle, which the callers
  // set. The index says which argument holds the string: 0 for board texts and boxes, 1 where a
  // kind or property name comes first.
  std::optional<BoardText> text_common(const SexprNode& node, const Footprint& fp, std::size_t text_index) {
    auto raw = nth_text(node, text_index);
    if (!raw) return std::nullopt;
    BoardText t;
    t.effects = read_kicad_effects(node);
    if (t.effects.hidden) return std::nullopt;
    // A heavy stroke counts as bold even without a bold flag. At height 1 the limit is 0.2, so
    // thickness 0.25 is bold and 0.15 is not.
    if (t.effects.thickness > 0 && t.effects.thickness >= 0.2 * t.effects.height) t.effects.bold = true;
    if (!within(t.effects.height) || !within(t.effects.width) || !within(t.effects.thickness)) return std::nullopt;
    const auto id = fp.id ? std::optional<std::string_view>(*fp.id) : std::nullopt;
    // Variables are expanded first, so the plain-text conversion also covers whatever their values
    // bring in.
    t.text = kicad_plain_text(expand_board_text_variables(*raw, fp.variables, id, model_.variables));
    const SexprNode* layer = find_child(node, "layer");
    t.knockout = read_kicad_flag(node, "knockout") == 1 || (layer && read_kicad_flag(*layer, "knockout") == 1);
    return t;
  }

  void text(const SexprNode& node, const Footprint& fp, std::size_t text_index) {
    auto t = text_common(node, fp, text_index);
    if (!t) return;
    const SexprNode* at = find_child(node, "at");
    if (!at) return;
    auto x = nth_number(*at, 0), y = nth_number(*at, 1);
    if (!x || !y) return;
    t->position = place(fp.placement, {*x, *y});
    // Taken as written: the footprint's rotation moves the position above but is not added to the
    // angle.
    t->angle = nth_number(*at, 2).value_or(0);
    if (!within(t->position)) return;
    add(layer_of(node), std::move(*t));
  }

  void text_box(const SexprNode& node, const Footprint& fp) {
    auto corners = read_kicad_shape_points(node, fp.placement);
    if (!corners) return;
    const std::string layer = layer_of(node);
    const KicadStroke stroke = read_kicad_stroke(node);
    if (!std::isfinite(stroke.width) || stroke.width > kMaxKicadCoordinate) return;
    const std::uint8_t border = read_kicad_flag(node, "border");
    // The border is added before the text is read, so a box whose text is hidden or missing still
    // shows its frame. A flag of 1 draws it regardless of width, while 2 needs a positive stroke
    // width.
    if (border == 1 || (border == 2 && stroke.width > 0))
      add(layer, BoardShape{BoardShapeKind::polygon, *corners, stroke.width, false, stroke});
    auto t = text_common(node, fp, 0);
    if (!t) return;
    // The anchor is computed from the axis-aligned bounds of the placed corners, so the corners
    // may come in any order.
    double min_x = corners->front().x, max_x = min_x, min_y = corners->front().y, max_y = min_y;
    for (const auto& p : *corners) {
      min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
      min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
    // The order is left, top, right, bottom, as the justification below uses them. Each margin
    // keeps the default of 0.8 times the text height unless the file gives a number for that slot.
    std::array<double, 4> margins;
    margins.fill(0.8 * t->effects.height);
    if (const SexprNode* m = find_child(node, "margins"))
      for (std::size_t i = 0; i < 4; ++i)
        if (auto v = nth_number(*m, i)) margins[i] = *v;
    const auto& e = t->effects;
    // For a box from x 10 to 30 with text height 1 and default margins, justification 0 anchors at
    // 10.8, 2 at 29.2, and any other value at the centre, 20.
    t->position.x = e.h_justify == 0 ? min_x + margins[0] : e.h_justify == 2 ? max_x - margins[2] : (min_x + max_x) / 2;
    t->position.y = e.v_justify == 0 ? min_y + margins[1] : e.v_justify == 2 ? max_y - margins[3] : (min_y + max_y) / 2;
    if (const SexprNode* angle = find_child(node, "angle")) t->angle = nth_number(*angle, 0).value_or(0);
    // The margins move the anchor off the box, and a far one would stretch the view.
    if (!within(t->position)) return;
    add(layer, std::move(*t));
  }

  // Negative widths become 0. A NaN passes through, because max returns its first argument when
  // the comparison is false, and the callers' range check then rejects it.
  double track_width(const SexprNode& node) { return std::max(read_kicad_stroke(node).width, 0.0); }

  void segment(const SexprNode& node) {
    auto a = read_kicad_point(node, "start"), b = read_kicad_point(node, "end");
    const double w = track_width(node);
    if (!a || !b || !within(*a) || !within(*b) || !within(w)) return;
    add(layer_of(node), BoardSegment{*a, *b, w});
  }

  void track_arc(const SexprNode& node) {
    auto a = read_kicad_point(node, "start"), m = read_kicad_point(node, "mid"), b = read_kicad_point(node, "end");
    const double w = track_width(node);
    if (!a || !m || !b || !within(*a) || !within(*m) || !within(*b) || !within(w)) return;
    add(layer_of(node), BoardArc{*a, *m, *b, w});
  }

  // Expands layer patterns to concrete names, without duplicates and in order of first appearance.
  // The order matters, because pads and vias use the first entry as their item layer.
  std::vector<std::string> layer_list(const SexprNode& node) {
    std::vector<std::string> out;
    const SexprNode* layers = find_child(node, "layers");
    if (!layers) return out;
    auto push = [&](std::string name) {
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    };
    for (std::size_t i = 1; i < layers->children.size(); ++i) {
      const SexprNode& c = layers->children[i];
      if (c.kind == SexprNode::Kind::list) continue;
      const std::string_view name = c.text;
      // Must be tested before the general "*." case, which would give only the front and back
      // layers and lose the inner copper.
      if (name == "*.Cu") {
        for (const auto& l : model_.copper_stack) push(l);
      } else if (name.starts_with("*.") || name.starts_with("F&B.")) {
        // Both prefixes end at the first dot, so "*.Mask" and "F&B.Mask" each give F.Mask and
        // B.Mask.
        const std::string_view rest = name.substr(name.find('.') + 1);
        push("F." + std::string(rest));
        push("B." + std::string(rest));
      } else {
        push(std::string(name));
      }
    }
    return out;
  }

  void via(const SexprNode& node) {
    auto at = read_kicad_point(node, "at");
    const auto s = child_number(node, "size", 0);
    if (!at || !within(*at) || !s || !within(*s)) return;
    BoardVia v{*at, *s, std::nullopt, layer_list(node)};
    // A missing or unreadable drill leaves the value empty and keeps the via; only a number out of
    // range discards it.
    if (const SexprNode* drill = find_child(node, "drill")) {
      v.drill = nth_number(*drill, 0);
      if (v.drill && !within(*v.drill)) return;
    }
    // The default applies only when the node has no layer list at all; a list that is present but
    // empty stays empty.
    if (!find_child(node, "layers")) v.layers = {"F.Cu", "B.Cu"};
    // Copied out before the via is moved, since the layer name lives inside the object being
    // handed over.
    std::string first = v.layers.empty() ? std::string() : v.layers.front();
    add(std::move(first), std::move(v));
  }

  void pad(const SexprNode& node, const Placement& fp) {
    // The position in each of these arrays is cast straight to the enum, so their order must match
    // the enumerators of PadType and PadShape. Reordering one side alone would silently mislabel
    // pads.
    static const std::string_view types[] = {"thru_hole", "smd", "connect", "np_thru_hole"};
    static const std::string_view shapes[] = {"circle", "rect", "oval", "trapezoid", "roundrect", "custom"};
    auto type = nth_text(node, 1), shape_name = nth_text(node, 2);
    if (!type || !shape_name) return;
    auto ti = std::find(std::begin(types), std::end(types), *type);
    auto si = std::find(std::begin(shapes), std::end(shapes), *shape_name);
    if (ti == std::end(types) || si == std::end(shapes)) return;
    BoardPad p;
    p.type = static_cast<PadType>(ti - std::begin(types));
    p.shape = static_cast<PadShape>(si - std::begin(shapes));
    const SexprNode* at = find_child(node, "at");
    if (!at) return;
    auto x = nth_number(*at, 0), y = nth_number(*at, 1);
    if (!x || !y) return;
    p.position = place(fp, {*x, *y});
    p.angle = nth_number(*at, 2).value_or(0);
    const SexprNode* size = find_child(node, "size");
    if (!size) return;
    auto w = nth_number(*size, 0);
    if (!w) return;
    p.width = *w;
    // A single size value means a pad as high as it is wide.
    p.height = nth_number(*size, 1).value_or(*w);
    if (!within(p.position) || !within(p.width) || !within(p.height)) return;
    if (const SexprNode* drill = find_child(node, "drill")) {
      PadHole h;
      std::optional<double> dw, dh;
      // An oval hole has its keyword as argument 0, which shifts the two dimensions to 1 and 2. A
      // round hole has one number, used for both.
      if (nth_text(*drill, 0) == "oval") {
        dw = nth_number(*drill, 1), dh = nth_number(*drill, 2);
      } else {
        dw = nth_number(*drill, 0), dh = dw;
      }
      if (auto off = read_kicad_point(*drill, "offset")) h.offset = *off;
      // Without two positive dimensions the pad stays but has no hole, whereas a positive
      // dimension or an offset out of range drops the whole pad.
      if (dw && dh && *dw > 0 && *dh > 0) {
        if (!within(*dw) || !within(*dh) || !within(h.offset)) return;
        h.width = *dw, h.height = *dh;
        p.hole = h;
      }
    }
    p.layers = layer_list(node);
    if (const SexprNode* d = find_child(node, "rect_delta")) {
      p.delta_x = nth_number(*d, 0).value_or(0);
      p.delta_y = nth_number(*d, 1).value_or(0);
      // The delta widens the outline and the framed view like a size does.
      if (!within(p.delta_x) || !within(p.delta_y)) return;
    }
    // Rounded pads start from a quarter ratio; an explicit number replaces it, and an unreadable
    // one keeps this default.
    p.corner_ratio = p.shape == PadShape::roundrect ? 0.25 : 0;
    if (const SexprNode* r = find_child(node, "roundrect_rratio")) p.corner_ratio = nth_number(*r, 0).value_or(p.corner_ratio);
    if (const SexprNode* r = find_child(node, "chamfer_ratio")) p.chamfer_ratio = nth_number(*r, 0).value_or(0);
    if (const SexprNode* c = find_child(node, "chamfer"))
      for (std::size_t i = 1; i < c->children.size(); ++i) {
        const std::string_view corner = c->children[i].text;
        if (corner == "top_left") p.chamfer_corners |= kChamferTopLeft;
        if (corner == "top_right") p.chamfer_corners |= kChamferTopRight;
        if (corner == "bottom_left") p.chamfer_corners |= kChamferBottomLeft;
        if (corner == "bottom_right") p.chamfer_corners |= kChamferBottomRight;
      }
    if (const SexprNode* o = find_child(node, "options"))
      if (const SexprNode* anchor = find_child(*o, "anchor")) p.rect_anchor = nth_text(*anchor, 0) == "rect";
    if (const SexprNode* prims = find_child(node, "primitives"))
      for (std::size_t i = 1; i < prims->children.size(); ++i) {
        const SexprNode& c = prims->children[i];
        // Primitives are read with a default placement, so they stay in the pad's own frame. One
        // that cannot be read is left out without losing the pad.
        if (c.kind == SexprNode::Kind::list && !c.children.empty() && nth_text_head(c).starts_with("gr_"))
          if (auto s = shape(c, Placement{})) p.primitives.push_back(std::move(*s));
      }
    std::string first = p.layers.empty() ? std::string() : p.layers.front();
    add(std::move(first), std::move(p));
  }

  // Only filled polygons become items, so a zone without any adds nothing, and its outline is not
  // used. A keepout area is skipped entirely.
  void zone(const SexprNode& node) {
    if (find_child(node, "keepout")) return;
    std::string layer = layer_of(node);
    if (layer.empty())
      if (const SexprNode* ls = find_child(node, "layers"))
        if (auto v = nth_text(*ls, 0)) layer = *v;
    bool teardrop = false;
    if (const SexprNode* attr = find_child(node, "attr")) teardrop = find_child(*attr, "teardrop") != nullptr;
    for (std::size_t i = 1; i < node.children.size(); ++i) {
      const SexprNode& c = node.children[i];
      if (!head_is(c, "filled_polygon")) continue;
      auto pts = read_kicad_pts(c);
      // Rejects this fill only; the zone's other fills are still read.
      if (pts.empty() || !std::all_of(pts.begin(), pts.end(), [](DrawPoint p) { return within(p); })) continue;
      std::string own = layer_of(c);
      // A fill's own layer wins over the zone's. The zone layer is copied, not moved, because
      // later fills may need it again.
      add(own.empty() ? layer : std::move(own), BoardZone{std::move(pts), teardrop});
    }
  }

  BoardModel& model_;
};

}  // namespace

// Returns nothing if the root is not a board. A board with no usable items still gives a model,
// with its copper stack and any variables.
std::optional<BoardModel> read_kicad_board(const SexprNode& root) {
  if (!head_is(root, "kicad_pcb")) return std::nullopt;
  BoardModel model;
  model.copper_stack = read_copper_stack(root);
  model.variables = read_board_variables(root);
  BoardReader reader(model);
  for (std::size_t i = 1; i < root.children.size(); ++i) reader.top_level(root.children[i]);
  return model;
}

// Returns a key naming the version condition, or nothing. A missing or unreadable version is
// treated like an older one, so callers cannot tell these cases apart.
std::optional<std::string> check_board_version(const SexprNode& root) {
  if (!head_is(root, "kicad_pcb")) return std::nullopt;
  const SexprNode* version = find_child(root, "version");
  if (!version) return std::nullopt;
  auto v = nth_number(*version, 0);
  if (v && *v >= kKicad11BoardVersion) return std::string("kicad11_transform");
  return std::nullopt;
}

// The views point into the item, so they are valid only while it lives unchanged. A pad or via can
// give an empty list, while other kinds give exactly one entry, which may be an empty name.
std::vector<std::string_view> board_item_layers(const BoardItem& item) {
  std::vector<std::string_view> out;
  if (const auto* pad = std::get_if<BoardPad>(&item.value)) {
    for (const auto& l : pad->layers) out.push_back(l);
  } else if (const auto* via = std::get_if<BoardVia>(&item.value)) {
    for (const auto& l : via->layers) out.push_back(l);
  } else {
    out.push_back(item.layer);
  }
  return out;
}

std::string expand_board_text_variables(std::string_view text, const TextVariables& footprint,
                                        std::optional<std::string_view> footprint_id, const TextVariables& board) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  // Splits at the first colon: "Lib:R_0603" gives library "Lib" and name "R_0603". Without a colon
  // the whole id is the name and the library is empty.
  std::string_view library, name = footprint_id.value_or("");
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    library = name.substr(0, colon);
    name = name.substr(colon + 1);
  }
  // Footprint variables come first, ignoring ASCII case, so a property can override the built-in
  // names and the board's values. Built-in and board names must match exactly.
  auto lookup = [&](std::string_view key) -> std::optional<std::string_view> {
    for (const auto& [k, v] : footprint)
      if (ascii_iequal(k, key)) return v;
    if (footprint_id && key == "FOOTPRINT_LIBRARY") return library;
    if (footprint_id && key == "FOOTPRINT_NAME") return name;
    for (const auto& [k, v] : board)
      if (k == key) return v;
    return std::nullopt;
  };
  std::string out;
  std::size_t pos = 0;
  // A single pass from left to right: inserted values are not scanned again, so a value containing
  // a reference to itself cannot loop. An opening without a closing brace ends the loop, and the
  // tail is copied as it stands.
  while (pos < text.size()) {
    const auto open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view key = text.substr(open + 2, close - open - 2);
    auto value = lookup(key);
    if (value) {
      const std::string_view v = gerber::first_characters(*value, kMaxValueCharacters);
      // The limit is checked at each insertion: for a 20-byte text, the output including the new
      // value may reach 276 bytes. A value that would exceed it is left out whole, and a shorter
      // one later may still fit.
      if (out.size() + v.size() <= text.size() + kMaxVariableGrowth) {
        out.append(v);
      } else {
        value.reset();
      }
    }
    // Unknown names and values that did not fit keep their original "${...}" spelling, so the
    // reader sees what was not resolved.
    if (!value) out.append(text.substr(open, close - open + 1));
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace tw2::file_metadata::kicad
