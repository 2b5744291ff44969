/*
 * Turns the parsed tree of a KiCad schematic into drawing calls on a sink. The entry point tallies
 * element kinds it does not know, draws the page frame, hands the drawable children of the root to
 * one ItemDrawer in file order, and draws the placed symbols last. Each drawing method reads its
 * element, selects a layer, then draws; a false result means the element lacked something and is
 * counted as not drawn. The context carries state between elements, such as the file version and
 * the running total of image pixels. Layer and dash pattern are settings of the sink, so they are
 * set before the calls they affect, and a dash is cleared afterwards.
 */
#include "tw2/file_metadata/extractors/kicad/schematic_drawing.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "schematic_context.hpp"
#include "tw2/file_metadata/extractors/kicad/schematic_page.hpp"

namespace tw2::file_metadata::kicad {

namespace {

constexpr DrawColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {1, r, g, b}; }
constexpr DrawColor kWireColor = rgb(0x00, 0x96, 0x00);
constexpr DrawColor kBusColor = rgb(0x00, 0x00, 0x84);
constexpr DrawColor kShapeColor = rgb(0x00, 0x00, 0xC2);
constexpr DrawColor kRuleAreaColor = rgb(0xFF, 0x00, 0x00);
constexpr DrawColor kLocalLabelColor = rgb(0x0F, 0x0F, 0x0F);
constexpr DrawColor kGlobalLabelColor = rgb(0x84, 0x00, 0x00);
constexpr DrawColor kHierLabelColor = rgb(0x72, 0x56, 0x00);
constexpr DrawColor kNetClassColor = rgb(0x48, 0x48, 0x48);
constexpr DrawColor kSheetNameColor = rgb(0x00, 0x64, 0x64);
constexpr DrawColor kPropertyColor = rgb(0x84, 0x00, 0x84);
// These widths apply when a stroke gives no positive width of its own, and they also scale the
// dash pattern then.
constexpr double kWireWidth = 0.1524, kBusWidth = 0.3048;
// The first limit holds for one image, the second for the sum kept in the context. An image of
// 8000 by 4000 pixels just fits; two of them use up the whole sum, so a third is refused.
constexpr std::uint64_t kMaxImagePixels = 32'000'000, kMaxDrawingImagePixels = 64'000'000;

// The enum is unscoped so that its values convert implicitly to the std::size_t layer that
// draw_effects_text takes.
enum Layer : std::size_t { fills = 1, images = 3, shapes = 4, outlines = 5, wires = 6, marks = 7, labels = 8, fields = 9 };

// Heads listed here reach ItemDrawer::draw. A new one also needs a branch there or in shape(),
// because shape() returns true for a head it does not handle and the element would vanish without
// being counted.
constexpr std::string_view kDrawable[] = {"wire",   "bus",       "bus_entry", "junction",      "no_connect",
                                          "label",  "global_label", "hierarchical_label", "netclass_flag",
                                          "directive_label", "text", "text_box", "polyline", "rectangle", "circle",
                                          "arc",    "bezier",    "rule_area", "image",         "sheet", "symbol"};
// These heads are neither drawn nor reported. A head found in neither list ends up in the result
// as unrecognised.
constexpr std::string_view kSilent[] = {"version",        "generator",      "generator_version", "uuid",
                                        "paper",          "title_block",    "lib_symbols",       "sheet_instances",
                                        "symbol_instances", "embedded_fonts", "embedded_files",  "bus_alias", "group"};

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view head) {
  return std::find(std::begin(list), std::end(list), head) != std::end(list);
}

// Only an atom names an element; a list opening with a quoted string is not one.
std::optional<std::string_view> head_of(const SexprNode& node) {
  // The emptiness test must come before front(). The returned view borrows the node's text, so it
  // must not outlive the tree.
  if (node.kind != SexprNode::Kind::list || node.children.empty() || node.children.front().kind != SexprNode::Kind::atom)
    return std::nullopt;
  return node.children.front().text;
}

// Line feeds only: a carriage return before them still ends a line of its own.
std::string trim_trailing_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The angle of the element's "at" child (0 when absent).
double at_angle(const SexprNode& node) {
  // Values are counted from 0 after the head, so "(at 10 20 90)" gives 90 for index 2.
  const SexprNode* at = find_child(node, "at");
  return at ? nth_number(*at, 2).value_or(0) : 0;
}

// Text is only ever set level or upright, never upside down: turns 0 and 2 give 0, turns 1 and 3
// give 90. Labels express the opposite directions through justification and anchor instead.
double text_angle(int orientation) { return orientation % 2 ? 90 : 0; }

// An empty stroke means no outline. The width stays positive even then, since callers pass it to
// set_dash regardless.
struct SheetStroke {
  StrokeStyle stroke;
  FillStyle fill;
  std::uint8_t style = 0;
  double width = 0;
};

SheetStroke shape_stroke(const SexprNode& node, const DrawColor& fallback) {
  const KicadStroke s = read_kicad_stroke(node);
  SheetStroke out;
  const DrawColor colour = s.color.value_or(fallback);
  out.width = s.width > 0 ? s.width : kWireWidth;
  out.style = static_cast<std::uint8_t>(s.style);
  // A negative width switches the outline off, while zero means the default width. So -1 leaves
  // the stroke empty and 0 gives a stroke of 0.1524.
  if (s.width >= 0) out.stroke = Stroke{out.width, colour};
  const KicadFill f = read_kicad_fill(node);
  // This fill takes the resolved stroke colour, and does so even when the outline itself is
  // switched off. Kinds other than the two tested here leave the shape unfilled.
  if (f.kind == KicadFill::Kind::outline) out.fill = colour;
  if (f.kind == KicadFill::Kind::color) out.fill = f.color;
  return out;
}

// The caller must supply at least four points; points past the fourth are ignored.
std::string bezier_path(const std::vector<DrawPoint>& p) {
  const auto f = format_svg_number;
  return "M" + f(p[0].x) + " " + f(p[0].y) + " C" + f(p[1].x) + " " + f(p[1].y) + " " + f(p[2].x) + " " + f(p[2].y) +
         " " + f(p[3].x) + " " + f(p[3].y);
}

// Strict standard Base64 (white space already removed).
std::optional<std::string> decode_base64(std::string_view text) {
  // Empty text passes this test and decodes to an empty string, which read_image_header then
  // refuses.
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted only as the third or fourth character of the last group. Once one has
      // been seen, only another may follow, so "QQ=A" fails.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0, ++pad;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, cut into three bytes. "TWFu" gives 19, 22, 5, 46, so n is
    // 0x4D616E, or "Man". "TQ==" gives 0x4D0000 with pad 2, and only the "M" is kept.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Each byte goes through uint8_t first, because a signed char of 0x80 or more would spread its
// sign bit over the upper bytes. The caller must make sure that four bytes exist from the given
// position.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint8_t(b[at + 3]);
}

struct ImageHeader {
  bool png = false;
  std::uint64_t width = 0, height = 0;
  std::optional<double> dpi;  // from a PNG pHYs chunk in metres
};

// Finds the pixel size without decoding the picture. Data must start as PNG or JPEG and contain
// the matching end marker somewhere later, which turns away files that were cut short.
std::optional<ImageHeader> read_image_header(std::string_view b) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  ImageHeader h;
  if (b.starts_with(kPng)) {
    // The 29 bytes are the signature, the length and type of the first chunk, and the 13 data
    // bytes of IHDR. They cover the reads of width at 16 and height at 20.
    if (b.find("IEND", 8) == std::string_view::npos || b.size() < 8 + 8 + 13 || b.substr(12, 4) != "IHDR")
      return std::nullopt;
    h.png = true;
    h.width = be32(b, 16), h.height = be32(b, 20);
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence the step of
    // 12 + len. IHDR at 8 with 13 data bytes puts the next chunk at 33.
    for (std::size_t at = 8; at + 8 <= b.size();) {
      const std::uint32_t len = be32(b, at);
      const std::string_view type = b.substr(at + 4, 4);
      // The pHYs chunk has to come before the image data, so nothing useful follows.
      if (type == "IDAT" || type == "IEND") break;
      // The data holds the horizontal density, the vertical density and a unit byte, where 1 means
      // per metre. Only the horizontal one is used: 11811 pixels per metre give about 300 dpi.
      if (type == "pHYs" && len >= 9 && at + 8 + 9 <= b.size() && std::uint8_t(b[at + 16]) == 1)
        h.dpi = be32(b, at + 8) * 0.0254;
      // The checks subtract from the size instead of adding to the position, so a huge length
      // cannot wrap round. Leaving the loop here still returns the size already read.
      if (len > b.size() - at - 8 || b.size() - at - 8 - len < 4) break;
      at += 12 + len;
    }
    return h;
  }
  if (b.size() < 4 || std::uint8_t(b[0]) != 0xFF || std::uint8_t(b[1]) != 0xD8 || std::uint8_t(b[2]) != 0xFF ||
      b.find("\xFF\xD9", 3) == std::string_view::npos)
    return std::nullopt;
  // The frame header (SOF0..SOF15 but DHT, JPG and DAC) holds the size.
  for (std::size_t at = 2; at + 4 <= b.size();) {
    if (std::uint8_t(b[at]) != 0xFF) return std::nullopt;
    const std::uint8_t marker = std::uint8_t(b[at + 1]);
    // Extra 0xFF bytes may pad the space before a marker, so move on by one and look again.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // These markers stand alone with no length field, so the two bytes after them must not be read
    // as one.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    // The length includes its own two bytes but not the marker, so the next marker is at + 2 +
    // len.
    const std::size_t len = (std::size_t(std::uint8_t(b[at + 2])) << 8) | std::uint8_t(b[at + 3]);
    if (len < 2 || at + 2 + len > b.size()) return std::nullopt;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Seven bytes cover the length, the precision byte, the height and the width, which keeps
      // the reads up to at + 8 inside the segment. Height is stored before width.
      if (len < 7) return std::nullopt;
      h.height = (std::size_t(std::uint8_t(b[at + 5])) << 8) | std::uint8_t(b[at + 6]);
      h.width = (std::size_t(std::uint8_t(b[at + 7])) << 8) | std::uint8_t(b[at + 8]);
      return h;
    }
    // Once the scan data or the end is reached without a frame header, no size can be found.
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    at += 2 + len;
  }
  return std::nullopt;
}

class ItemDrawer {
 public:
  explicit ItemDrawer(SchematicContext& ctx) : ctx_(ctx), sink_(ctx.sink) {}

  // False when the element lacks what it needs.
  bool draw(std::string_view head, const SexprNode& n) {
    if (head == "wire" || head == "bus") return wire(n, head == "bus");
    if (head == "bus_entry") return bus_entry(n);
    if (head == "junction") return junction(n);
    if (head == "no_connect") return no_connect(n);
    if (head == "label") return label(n);
    if (head == "global_label") return global_label(n);
    if (head == "hierarchical_label") return hierarchical_label(n);
    if (head == "netclass_flag" || head == "directive_label") return netclass_flag(n);
    if (head == "text") return text(n);
    if (head == "text_box") return text_box(n);
    if (head == "rule_area") return rule_area(n);
    if (head == "image") return image(n);
    if (head == "sheet") return sheet(n);
    // Symbols count as handled here because draw_placed_symbols draws them after the loop over the
    // other elements.
    if (head == "symbol") return true;
    // What remains is polyline, rectangle, circle, arc and bezier.
    return shape(head, n);
  }

 private:
  void stroked_line(DrawPoint a, DrawPoint b, const KicadStroke& s, double width, const DrawColor& colour) {
    sink_.set_dash(static_cast<std::uint8_t>(s.style), width);
    sink_.line(a.x, a.y, b.x, b.y, width, colour);
    sink_.clear_dash();
  }

  bool wire(const SexprNode& n, bool bus) {
    const auto pts = read_kicad_pts(n);
    if (pts.size() < 2) return false;
    const KicadStroke s = read_kicad_stroke(n);
    const DrawColor colour = s.color.value_or(bus ? kBusColor : kWireColor);
    // A positive width from the file wins; zero or less falls back to the bus or wire default.
    const double width = s.width > 0 ? s.width : bus ? kBusWidth : kWireWidth;
    sink_.select_layer(wires);
    // A plain two-point wire goes out as a line. One with more points goes out as a single open
    // polyline instead of separate lines.
    if (pts.size() == 2) return stroked_line(pts[0], pts[1], s, width, colour), true;
    sink_.set_dash(static_cast<std::uint8_t>(s.style), width);
    sink_.polyline(pts, false, Stroke{width, colour}, std::nullopt);
    sink_.clear_dash();
    return true;
  }

  bool bus_entry(const SexprNode& n) {
    auto at = read_kicad_point(n, "at"), size = read_kicad_point(n, "size");
    if (!at || !size) return false;
    const KicadStroke s = read_kicad_stroke(n);
    sink_.select_layer(marks);
    // The size is an offset from the start, and its sign gives the direction: at (10, 20) with
    // size (2.54, -2.54) ends at (12.54, 17.46).
    stroked_line(*at, {at->x + size->x, at->y + size->y}, s, s.width > 0 ? s.width : kWireWidth,
                 s.color.value_or(kWireColor));
    return true;
  }

  bool junction(const SexprNode& n) {
    auto at = read_kicad_point(n, "at");
    if (!at) return false;
    // This radius stays when the diameter is missing, zero or negative. A diameter of 1 gives 0.5.
    double r = 0.4572;
    if (const SexprNode* d = find_child(n, "diameter"))
      if (auto v = nth_number(*d, 0); v && *v > 0) r = *v / 2;
    sink_.select_layer(marks);
    sink_.circle(at->x, at->y, r, std::nullopt, read_kicad_color(n).value_or(kWireColor));
    return true;
  }

  bool no_connect(const SexprNode& n) {
    auto at = read_kicad_point(n, "at");
    if (!at) return false;
    constexpr double k = 0.6096;
    sink_.select_layer(marks);
    sink_.line(at->x - k, at->y - k, at->x + k, at->y + k, kWireWidth, kBusColor);
    sink_.line(at->x - k, at->y + k, at->x + k, at->y - k, kWireWidth, kBusColor);
    return true;
  }

  static std::uint8_t label_justify(const KicadTextEffects& e, int orientation) {
    // Justification 0, 1 and 2 mean start, centre and end. An explicit start or end is kept;
    // centre gives way to the label's direction, so turns 0 and 1 start at the anchor and turns 2
    // and 3 end there.
    if (e.h_justify != 1) return e.h_justify;
    return orientation <= 1 ? 0 : 2;
  }

  bool label(const SexprNode& n) {
    auto raw = nth_text(n, 0);
    auto at = read_kicad_point(n, "at");
    if (!raw || !at) return false;
    const KicadTextEffects e = read_kicad_effects(n);
    // A hidden label counts as handled, so it is not reported as missing. Its properties are
    // skipped with it.
    if (e.hidden) return true;
    const int o = quarter_turns(at_angle(n));
    // Lifts the text off the wire, across its reading direction. Height 1.27 with the normal
    // thickness of 0.15875 gives 0.1905 + 0.15875 = 0.34925.
    const double off = 0.15 * e.height + text_thickness(e);
    const DrawPoint p = o % 2 ? DrawPoint{at->x - off, at->y} : DrawPoint{at->x, at->y - off};
    draw_effects_text(ctx_, labels, kicad_plain_text(*raw), e, kLocalLabelColor, text_angle(o), label_justify(e, o),
                      e.v_justify == 1 ? 2 : e.v_justify, p.x, p.y);
    properties(n, kPropertyColor);
    return true;
  }

  bool global_label(const SexprNode& n) {
    auto raw = nth_text(n, 0);
    auto at = read_kicad_point(n, "at");
    if (!raw || !at) return false;
    const KicadTextEffects e = read_kicad_effects(n);
    if (e.hidden) return true;
    const std::string text = kicad_plain_text(*raw);
    std::uint8_t shape = 2;
    if (const SexprNode* s = find_child(n, "shape")) shape = read_label_shape(nth_text(*s, 0).value_or(""), 2);
    const double s = e.height, t = text_thickness(e), w = ctx_.measure(text, e);
    // These are half the frame height, the body length and the depth of a pointed end. For text
    // 1.27 high, 5 wide and of normal thickness, h is 1.27, L is 6.11125 and a is 1.11125.
    const double h = t + 0.875 * s, L = t + w + 0.75 * s, a = 0.875 * s;
    // The frame is laid out with the anchor at the origin and the body towards negative x. Point 0
    // is the middle of the anchor side and point 3 the middle of the far side; moving either
    // outwards makes a tip.
    std::vector<DrawPoint> pts = {{0, 0}, {0, -h}, {-L, -h}, {-L, 0}, {-L, h}, {0, h}};
    bool first_moved = false;
    if (shape == 0) {
      pts[0] = {a, 0}, first_moved = true;
    } else if (shape == 1) {
      pts[3] = {-L - a, 0};
    } else if (shape == 2 || shape == 3) {
      pts[0] = {a, 0}, pts[3] = {-L - a, 0}, first_moved = true;
    }
    // A tip on the anchor side sticks out by a, so the whole frame moves back until the tip is on
    // the anchor again. With the numbers above, an input label then has its far side at -7.2225.
    if (first_moved)
      for (auto& p : pts) p.x -= a;
    const int o = quarter_turns(at_angle(n));
    for (auto& p : pts) {
      // The extra half turn swings the body from negative to positive x for a label at angle 0.
      const DrawPoint r = rotate_point(p, o * 90.0 + 180);
      p = {r.x + at->x, r.y + at->y};
    }
    const DrawColor colour = e.color.value_or(kGlobalLabelColor);
    sink_.select_layer(labels);
    sink_.polyline(pts, true, Stroke{t, colour}, std::nullopt);
    // The text begins further in when the anchor side is pointed: 1.42875 instead of 0.47625 at
    // height 1.27. The four anchors are indexed by quarter turn: right, up, left, down.
    const double d = 0.375 * s + (first_moved ? 0.75 * s : 0), f = 0.0715 * s;
    const DrawPoint anchors[] = {{at->x + d, at->y + f}, {at->x + f, at->y - d}, {at->x - d, at->y + f},
                                 {at->x + f, at->y + d}};
    draw_effects_text(ctx_, labels, text, e, kGlobalLabelColor, text_angle(o), label_justify(e, o), 1, anchors[o].x,
                      anchors[o].y);
    properties(n, kPropertyColor);
    return true;
  }

  // Draws the small outline used by both hierarchical labels and sheet pins. The templates are
  // measured in half text heights and already run towards positive x, so no extra half turn is
  // needed as in global_label.
  void hierarchical_shape(std::uint8_t shape, int o, DrawPoint at, const KicadTextEffects& e, const DrawColor& fallback) {
    static const std::vector<DrawPoint> templates[] = {
        {{0, 0}, {1, 1}, {2, 1}, {2, -1}, {1, -1}},
        {{2, 0}, {1, -1}, {0, -1}, {0, 1}, {1, 1}},
        {{0, 0}, {1, -1}, {2, 0}, {1, 1}},
        {{0, -1}, {2, -1}, {2, 1}, {0, 1}},
    };
    // Shapes 0 and 1 have their own template, 2 and 3 share the diamond, and 4 is the square. At
    // height 1.27 a unit is 0.635, so the square is 1.27 on each side.
    const auto& tpl = templates[shape <= 1 ? shape : shape <= 3 ? 2 : 3];
    const double unit = e.height / 2;
    std::vector<DrawPoint> pts;
    for (DrawPoint p : tpl) {
      const DrawPoint r = rotate_point({p.x * unit, p.y * unit}, o * 90.0);
      pts.push_back({r.x + at.x, r.y + at.y});
    }
    sink_.select_layer(labels);
    sink_.polyline(pts, true, Stroke{text_thickness(e), e.color.value_or(fallback)}, std::nullopt);
  }

  bool hierarchical_label(const SexprNode& n) {
    auto raw = nth_text(n, 0);
    auto at = read_kicad_point(n, "at");
    if (!raw || !at) return false;
    const KicadTextEffects e = read_kicad_effects(n);
    if (e.hidden) return true;
    std::uint8_t shape = 0;
    if (const SexprNode* s = find_child(n, "shape")) shape = read_label_shape(nth_text(*s, 0).value_or(""), 0);
    const int o = quarter_turns(at_angle(n));
    hierarchical_shape(shape, o, *at, e, kHierLabelColor);
    // The outline is one text height long, so this starts the text just past it: 1.4605 against
    // 1.27 for text 1.27 high and wide.
    const double l = 0.15 * e.height + e.width;
    const DrawPoint anchors[] = {{at->x + l, at->y}, {at->x, at->y - l}, {at->x - l, at->y}, {at->x, at->y + l}};
    draw_effects_text(ctx_, labels, kicad_plain_text(*raw), e, kHierLabelColor, text_angle(o), label_justify(e, o), 1,
                      anchors[o].x, anchors[o].y);
    properties(n, kPropertyColor);
    return true;
  }

  bool netclass_flag(const SexprNode& n) {
    auto at = read_kicad_point(n, "at");
    if (!at) return false;
    const KicadTextEffects e = read_kicad_effects(n);
    double L = 2.54;
    // Zero is a valid length here; only a missing or negative one keeps the default.
    if (const SexprNode* l = find_child(n, "length"))
      if (auto v = nth_number(*l, 0); v && *v >= 0) L = *v;
    const DrawColor colour = e.color.value_or(kNetClassColor);
    // The angle is used as given, not rounded to quarter turns as for the other labels.
    const double width = text_thickness(e), angle = at_angle(n);
    auto map = [&](DrawPoint p) {
      const DrawPoint r = rotate_point(p, angle);
      return DrawPoint{r.x + at->x, r.y + at->y};
    };
    std::string shape;
    if (const SexprNode* s = find_child(n, "shape")) shape = nth_text(*s, 0).value_or("");
    sink_.select_layer(labels);
    auto open = [&](std::vector<DrawPoint> pts) {
      for (auto& p : pts) p = map(p);
      sink_.polyline(pts, false, Stroke{width, colour}, std::nullopt);
    };
    auto stem = [&](double to) {
      const DrawPoint b = map({0, -to});
      sink_.line(at->x, at->y, b.x, b.y, width, colour);
    };
    if (shape == "rectangle") {
      // One stroke draws the stem and the box, then returns along the stem to the anchor. With L
      // at 2.54 the box lies between 2.1336 and 2.9464 from the anchor.
      open({{0, 0}, {0, -(L - 0.4064)}, {-0.8128, -(L - 0.4064)}, {-0.8128, -(L + 0.4064)}, {0.8128, -(L + 0.4064)},
            {0.8128, -(L - 0.4064)}, {0, -(L - 0.4064)}, {0, 0}});
    } else if (shape == "diamond") {
      open({{0, 0}, {0, -(L - 0.508)}, {-1.016, -L}, {0, -(L + 0.508)}, {1.016, -L}, {0, -(L - 0.508)}, {0, 0}});
    } else if (shape == "round") {
      // The stem stops at the edge of the ring, so no line shows inside the unfilled circle.
      stem(L - 0.508);
      const DrawPoint c = map({0, -L});
      sink_.circle(c.x, c.y, 0.508, Stroke{width, colour}, std::nullopt);
    } else {
      // A missing or unknown shape is drawn as a filled dot too.
      stem(L - 0.3556);
      const DrawPoint c = map({0, -L});
      sink_.circle(c.x, c.y, 0.3556, std::nullopt, colour);
    }
    properties(n, kNetClassColor);
    return true;
  }

  bool text(const SexprNode& n) {
    auto raw = nth_text(n, 0);
    auto at = read_kicad_point(n, "at");
    if (!raw || !at) return false;
    const KicadTextEffects e = read_kicad_effects(n);
    if (e.hidden) return true;
    const int o = quarter_turns(at_angle(n));
    draw_effects_text(ctx_, shapes, trim_trailing_newlines(kicad_plain_text(*raw)), e, kShapeColor, text_angle(o),
                      e.h_justify, e.v_justify, at->x, at->y);
    return true;
  }

  // Fills lines greedily up to the usable width and keeps existing line breaks. With a space of 1
  // and a usable width of 10, words of 4, 4 and 3 put two on the first line (9) and the third on
  // the next (13 would be too much). A word wider than the limit stays whole on its own line. Runs
  // of spaces shrink to one, and text after 5000 words is dropped.
  std::string wrap(const std::string& text, const KicadTextEffects& e, double usable) {
    std::string out;
    std::size_t words = 0;
    const double space = ctx_.measure(" ", e);
    std::size_t start = 0;
    bool first_line = true;
    // The test allows start to equal the size, so a final line feed still produces its empty last
    // line.
    while (start <= text.size() && words < 5000) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (!first_line) out += '\n';
      first_line = false;
      double running = 0;
      bool first_word = true;
      std::size_t ws = start;
      while (ws < end && words < 5000) {
        auto we = text.find(' ', ws);
        // A space found beyond this line belongs to a later one, so the word ends at the line's
        // end.
        if (we == std::string::npos || we > end) we = end;
        if (we > ws) {
          const std::string_view word(text.data() + ws, we - ws);
          const double w = ctx_.measure(word, e);
          if (first_word) {
            running = w;
          } else if (running + space + w <= usable) {
            out += ' ', running += space + w;
          } else {
            out += '\n', running = w;
          }
          out.append(word);
          first_word = false;
          ++words;
        }
        ws = we + 1;
      }
      start = end + 1;
    }
    return out;
  }

  bool text_box(const SexprNode& n) {
    auto raw = nth_text(n, 0);
    auto at = read_kicad_point(n, "at");
    auto size = read_kicad_point(n, "size");
    // Writing the size tests as !(v > 0) also refuses a NaN.
    if (!raw || !at || !size || !(size->x > 0) || !(size->y > 0)) return false;
    const SheetStroke st = shape_stroke(n, kShapeColor);
    const double x = at->x, y = at->y, w = size->x, h = size->y;
    sink_.select_layer(shapes);
    sink_.set_dash(st.style, st.width);
    sink_.polyline({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, true, st.stroke, st.fill);
    sink_.clear_dash();
    const KicadTextEffects e = read_kicad_effects(n);
    // The box has been drawn by now, so hidden effects suppress only the text.
    if (e.hidden) return true;
    double m[4];
    // The margins are in the order left, top, right, bottom. Each one missing from the file keeps
    // this default.
    std::fill(std::begin(m), std::end(m), 0.75 * e.height);
    if (const SexprNode* margins = find_child(n, "margins"))
      for (std::size_t i = 0; i < 4; ++i)
        if (auto v = nth_number(*margins, i)) m[i] = *v;
    const int o = quarter_turns(at_angle(n));
    // Upright text runs along the height, so its line length is limited by the top and bottom
    // margins.
    const double usable = o % 2 ? h - m[1] - m[3] : w - m[0] - m[2];
    std::string body = kicad_plain_text(*raw);
    if (usable > 0) body = wrap(body, e, usable);
    body = trim_trailing_newlines(std::move(body));
    const double xs[] = {x + m[0], (x + m[0] + x + w - m[2]) / 2, x + w - m[2]};
    const double ys[] = {y + m[1], (y + m[1] + y + h - m[3]) / 2, y + h - m[3]};
    // Values other than 0 and 2 become 1, which keeps the indexes into xs and ys in range.
    const int hj = e.h_justify == 0 ? 0 : e.h_justify == 2 ? 2 : 1;
    const int vj = e.v_justify == 0 ? 0 : e.v_justify == 2 ? 2 : 1;
    // For upright text the two justifications swap axes. The start of a line is at the bottom,
    // hence 2 - hj: start-justified text uses ys[2].
    DrawPoint p = o % 2 ? DrawPoint{xs[vj], ys[2 - hj]} : DrawPoint{xs[hj], ys[vj]};
    draw_effects_text(ctx_, shapes, body, e, kShapeColor, text_angle(o), e.h_justify, e.v_justify, p.x, p.y);
    return true;
  }

  bool shape(std::string_view head, const SexprNode& n) {
    const SheetStroke st = shape_stroke(n, kShapeColor);
    const auto f = format_svg_number;
    // Called only after an element's values have been checked, so a refused element leaves no dash
    // set on the sink.
    auto begin = [&] {
      sink_.select_layer(shapes);
      sink_.set_dash(st.style, st.width);
    };
    if (head == "rectangle") {
      auto s = read_kicad_point(n, "start"), e = read_kicad_point(n, "end");
      if (!s || !e) return false;
      begin();
      sink_.polyline({{s->x, s->y}, {e->x, s->y}, {e->x, e->y}, {s->x, e->y}}, true, st.stroke, st.fill);
    } else if (head == "polyline") {
      auto pts = read_kicad_pts(n);
      if (pts.size() < 2) return false;
      begin();
      // Filling closes the line, and takes at least three points. Otherwise the line stays open
      // and any fill is dropped.
      const bool filled = st.fill && pts.size() > 2;
      sink_.polyline(pts, filled, st.stroke, filled ? st.fill : std::nullopt);
    } else if (head == "arc") {
      auto s = read_kicad_point(n, "start"), m = read_kicad_point(n, "mid"), e = read_kicad_point(n, "end");
      if (!s || !m || !e) return false;
      begin();
      // A filled arc is closed with the straight line between its ends; an unfilled one stays
      // open.
      sink_.path(arc_svg_path(*s, *m, *e) + (st.fill ? " Z" : ""), st.stroke, st.fill, false);
    } else if (head == "circle") {
      auto c = read_kicad_point(n, "center");
      const auto radius = child_number(n, "radius", 0);
      if (!c || !radius || !(*radius > 0)) return false;
      begin();
      sink_.circle(c->x, c->y, *radius, st.stroke, st.fill);
    } else if (head == "bezier") {
      auto pts = read_kicad_pts(n);
      if (pts.size() < 4) return false;
      begin();
      sink_.path(bezier_path(pts) + (st.fill ? " Z" : ""), st.stroke, st.fill, false);
    } else {
      return true;
    }
    (void)f;
    sink_.clear_dash();
    return true;
  }

  // The points and the stroke both come from the nested polyline, not from the rule area itself.
  // The outline is always closed and never filled.
  bool rule_area(const SexprNode& n) {
    const SexprNode* poly = find_child(n, "polyline");
    if (!poly) return false;
    auto pts = read_kicad_pts(*poly);
    if (pts.size() < 2) return false;
    const KicadStroke s = read_kicad_stroke(*poly);
    const double width = s.width > 0 ? s.width : kWireWidth;
    sink_.select_layer(shapes);
    sink_.set_dash(static_cast<std::uint8_t>(s.style), width);
    const DrawColor colour = s.color.value_or(kRuleAreaColor);
    sink_.polyline(pts, true, s.width >= 0 ? StrokeStyle(Stroke{width, colour}) : std::nullopt, std::nullopt);
    sink_.clear_dash();
    return true;
  }

  bool image(const SexprNode& n) {
    auto at = read_kicad_point(n, "at");
    const SexprNode* data = find_child(n, "data");
    if (!at || !data) return false;
    std::string joined;
    // The Base64 text may be split over many children. Index 0 is the head "data" and must not be
    // joined in.
    for (std::size_t i = 1; i < data->children.size(); ++i)
      for (char c : data->children[i].text)
        if (!g_ascii_isspace(c)) joined += c;
    auto bytes = decode_base64(joined);
    if (!bytes) return false;
    auto header = read_image_header(*bytes);
    if (!header || header->width == 0 || header->height == 0) return false;
    const std::uint64_t pixels = header->width * header->height;
    // The sum is only compared here and raised once all checks have passed, so a refused image
    // uses up none of it.
    if (pixels > kMaxImagePixels || ctx_.image_pixels + pixels > kMaxDrawingImagePixels) return false;
    double scale = 1;
    if (const SexprNode* s = find_child(n, "scale"))
      if (auto v = nth_number(*s, 0)) scale = *v;
    if (!(scale > 0)) return false;
    // An image is taken as 300 dpi unless a PNG states a density from 10 to 100000 and the file
    // version is new enough. At 300 dpi and scale 1, 600 pixels are 50.8 mm wide.
    double pixel = 25.4 / 300;
    if (header->png && ctx_.version > 20230121 && header->dpi && *header->dpi >= 10 && *header->dpi <= 100000)
      pixel = 25.4 / *header->dpi;
    const double w = scale * pixel * static_cast<double>(header->width);
    const double h = scale * pixel * static_cast<double>(header->height);
    ctx_.image_pixels += pixels;
    // GLib allocates this string, so it is released with g_free after the sink has been given it.
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
    sink_.select_layer(images);
    // The position in the file is the centre of the image, while the sink is given a corner.
    sink_.image(header->png ? "image/png" : "image/jpeg", encoded, pixels, at->x - w / 2, at->y - h / 2, w, h);
    g_free(encoded);
    return true;
  }

  // Succeeds if the box, a field or a pin was drawn. A sheet without a usable size can therefore
  // still show its fields and pins.
  bool sheet(const SexprNode& n) {
    bool drawn = false;
    auto at = read_kicad_point(n, "at"), size = read_kicad_point(n, "size");
    if (at && size && size->x > 0 && size->y > 0) {
      const KicadStroke s = read_kicad_stroke(n);
      const DrawColor colour = s.color.value_or(kGlobalLabelColor);
      const KicadFill fill = read_kicad_fill(n);
      FillStyle f;
      if (fill.kind == KicadFill::Kind::outline) f = colour;
      if (fill.kind == KicadFill::Kind::color) f = fill.color;
      const double x = at->x, y = at->y, w = size->x, h = size->y;
      const std::vector<DrawPoint> box = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
      // Fill and outline are separate calls because they belong to different layers.
      sink_.select_layer(fills);
      sink_.polyline(box, true, std::nullopt, f);
      const double width = s.width > 0 ? s.width : kWireWidth;
      sink_.select_layer(outlines);
      sink_.set_dash(static_cast<std::uint8_t>(s.style), width);
      sink_.polyline(box, true, s.width >= 0 ? StrokeStyle(Stroke{width, colour}) : std::nullopt, std::nullopt);
      sink_.clear_dash();
      drawn = true;
    }
    for (std::size_t i = 1; i < n.children.size(); ++i) {
      const SexprNode& c = n.children[i];
      if (head_is(c, "property")) {
        auto name = nth_text(c, 0), value = nth_text(c, 1);
        auto pat = read_kicad_point(c, "at");
        if (!name || !value || !pat || value->empty()) continue;
        if (*value == "~" && ctx_.version < kTildeShownVersion) continue;
        const KicadTextEffects e = read_kicad_effects(c);
        if (e.hidden) continue;
        const auto id_value = child_number(c, "id", 0);
        DrawColor fallback = kPropertyColor;
        std::string text = kicad_plain_text(*value);
        // A field is recognised by either spelling of its name or by its numeric id. The name test
        // for the sheet name comes first, so it wins over an id of 1.
        if (*name == "Sheet name" || *name == "Sheetname" || (id_value && *id_value == 0)) {
          fallback = kSheetNameColor;
        } else if (*name == "Sheet file" || *name == "Sheetfile" || (id_value && *id_value == 1)) {
          fallback = kHierLabelColor;
          text = "File: " + text;
        }
        draw_effects_text(ctx_, fields, text, e, fallback, text_angle(quarter_turns(at_angle(c))), e.h_justify,
                          e.v_justify, pat->x, pat->y);
        drawn = true;
      } else if (head_is(c, "pin")) {
        auto name = nth_text(c, 0);
        auto pat = read_kicad_point(c, "at");
        if (!name || !pat) continue;
        const KicadTextEffects e = read_kicad_effects(c);
        if (e.hidden) continue;
        std::uint8_t shape = read_label_shape(nth_text(c, 1).value_or(""), 0);
        // A pin is drawn with input and output exchanged; the other shapes keep their code.
        if (shape <= 1) shape ^= 1;
        // XOR with 2 is a half turn: 0 becomes 2 and 1 becomes 3. The outline thus points opposite
        // to the pin's angle.
        hierarchical_shape(shape, quarter_turns(at_angle(c)) ^ 2, *pat, e, kSheetNameColor);
        drawn = true;
      }
    }
    return drawn;
  }

  void properties(const SexprNode& n, const DrawColor& fallback) {
    for (std::size_t i = 1; i < n.children.size(); ++i) {
      const SexprNode& c = n.children[i];
      if (!head_is(c, "property")) continue;
      auto name = nth_text(c, 0), value = nth_text(c, 1);
      auto at = read_kicad_point(c, "at");
      if (!name || !value || !at) continue;
      const KicadTextEffects e = read_kicad_effects(c);
      // Values holding the cross-reference variable are left out entirely, not drawn with the
      // variable's name in them.
      if (e.hidden || value->empty() || value->find("${INTERSHEET_REFS}") != std::string_view::npos) continue;
      std::string text = kicad_plain_text(*value);
      if (read_kicad_flag(c, "show_name") == 1) text = kicad_plain_text(*name) + ": " + text;
      draw_effects_text(ctx_, fields, text, e, fallback, text_angle(quarter_turns(at_angle(c))), e.h_justify,
                        e.v_justify, at->x, at->y);
    }
  }

  // Both members are references, so the context and its sink must outlive the drawer, and changes
  // to image_pixels are made in the caller's context.
  SchematicContext& ctx_;
  DrawingSink& sink_;
};

}  // namespace

// Rounds to the nearest quarter turn and returns 0 to 3, which callers use as an array index. -90
// gives -1 and then 3; 450 gives 5 and then 1.
int quarter_turns(double degrees) {
  const double r = std::round(degrees / 90);
  if (!std::isfinite(r)) return 0;
  // Reducing before the cast keeps very large angles within the range of long long. The line below
  // brings a negative remainder back into range.
  const long long q = static_cast<long long>(std::fmod(r, 4.0));
  return static_cast<int>(((q % 4) + 4) % 4);
}

double text_thickness(const KicadTextEffects& e) {
  // A thickness of zero or less means it is derived from the height: at 1.27 that is 0.254 for
  // bold and 0.15875 otherwise.
  if (e.thickness > 0) return e.thickness;
  return e.bold ? e.height / 5 : e.height * 0.125;
}

// Justification comes from the arguments, not from the effects, because labels adjust it first.
// The layer chosen here stays selected, so a caller that draws more afterwards must select its
// own.
void draw_effects_text(SchematicContext& ctx, std::size_t layer, std::string_view text, const KicadTextEffects& e,
                       const DrawColor& fallback, double angle, std::uint8_t h_justify, std::uint8_t v_justify,
                       double x, double y) {
  TextStyle style;
  style.size = e.height, style.width = e.width;
  style.color = e.color.value_or(fallback);
  style.angle = angle;
  style.bold = e.bold, style.italic = e.italic;
  style.h_justify = h_justify, style.v_justify = v_justify;
  ctx.sink.select_layer(layer);
  ctx.sink.text(text, style, x, y);
}

// The codes choose the outlines in global_label and hierarchical_shape. Input and output must stay
// 0 and 1, since sheet() swaps them by flipping the lowest bit.
std::uint8_t read_label_shape(std::string_view text, std::uint8_t fallback) {
  if (text == "input") return 0;
  if (text == "output") return 1;
  if (text == "bidirectional") return 2;
  if (text == "tri_state") return 3;
  if (text == "passive") return 4;
  return fallback;
}

std::optional<KicadDrawingResult> draw_kicad_schematic(const SexprNode& root, DrawingSink& sink) {
  if (!head_is(root, "kicad_sch")) return std::nullopt;
  SchematicContext ctx(sink, root);
  SkippedKinds unrecognised;
  for (std::size_t i = 1; i < root.children.size(); ++i)
    if (auto head = head_of(root.children[i]); head && !among(kDrawable, *head) && !among(kSilent, *head))
      note_skipped_kind(unrecognised, *head);
  build_lib_symbol_index(ctx);
  const PageSize page = read_paper_size(root);
  draw_worksheet(sink, page, read_title_block(root), root);
  // A file without a readable version is treated as newer than any known one, so a "~" sheet field
  // is shown and PNG densities are honoured. This must be set before the items are drawn.
  ctx.version = std::numeric_limits<double>::max();
  if (const SexprNode* v = find_child(root, "version"))
    if (auto n = nth_number(*v, 0)) ctx.version = *n;
  ItemDrawer items(ctx);
  for (std::size_t i = 1; i < root.children.size(); ++i) {
    // A full sink makes further drawing pointless, because the whole result is discarded below.
    if (sink.overflowed()) break;
    auto head = head_of(root.children[i]);
    if (!head || !among(kDrawable, *head)) continue;
    if (!items.draw(*head, root.children[i])) note_skipped_kind(ctx.not_drawn, *head);
  }
  draw_placed_symbols(ctx);
  if (sink.overflowed()) return std::nullopt;
  // Elements that could not be drawn join the unrecognised kinds, so the caller gets one combined
  // count for each name.
  for (const auto& [name, count] : ctx.not_drawn) unrecognised[name] += count;
  return KicadDrawingResult{{0, 0, page.width, page.height}, std::move(unrecognised)};
}

}  // namespace tw2::file_metadata::kicad
