/*
 * Draws a schematic thumbnail from the FileHeader stream of an OLE compound file.
 * render_schdoc_preview pulls the stream out, read_schdoc_records splits it into key and value
 * records, draw_schdoc works out the visible area and builds an SVG, and the kicad helpers size
 * and rasterise it. Records name their owner by position in the list, so its order must stay as
 * read. Writer collects shapes and texts apart, which puts text above shapes. Coordinates keep an
 * upward y axis until one group transform flips the picture, and each text is flipped back.
 */
#include "tw2/file_metadata/extractors/schdoc/schdoc_preview.hpp"

#include <glib.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "tw2/file_metadata/extractors/kicad/svg_picture.hpp"
#include "../gsf_start.hpp"

namespace tw2::file_metadata::schdoc {

namespace {

// Drops one reference rather than destroying the object, so an object that others still hold lives
// on. Taking void* lets one deleter serve each GObject type.
struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. A null
// error gives "unknown error".
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The result is a view into the caller's text; text of white space alone gives an empty view.
std::string_view trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// from_chars takes a leading '-' only; a '+' is allowed too, but not both.
std::string_view without_plus(std::string_view s) {
  if (!s.starts_with('+')) return s;
  s.remove_prefix(1);
  // "+-5" turns into an empty view, which both number readers refuse.
  return s.starts_with('-') ? std::string_view() : s;
}

// The whole value must be one integer: "12x", "1.0" and a value too large for 64 bits all give
// nothing. Unlike number(), it does not trim, so " 5" is refused here too.
std::optional<std::int64_t> integer(const SchDocRecord& r, std::string_view key) {
  auto v = schdoc_property(r, key);
  if (!v) return std::nullopt;
  std::string_view s = without_plus(*v);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// Accepts surrounding white space and exponents such as "1e3". from_chars would also read "inf"
// and "nan", so the finite check keeps them out of the geometry.
std::optional<double> number(const SchDocRecord& r, std::string_view key) {
  auto v = schdoc_property(r, key);
  if (!v) return std::nullopt;
  const std::string_view s = without_plus(trimmed(*v));
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// Only "T" or "t" counts as set; a missing key or any other value, such as "1", is false.
bool flag(const SchDocRecord& r, std::string_view key) {
  auto v = schdoc_property(r, key);
  return v && (*v == "T" || *v == "t");
}

std::string text_of(const SchDocRecord& r, std::string_view key) {
  auto v = schdoc_property(r, key);
  return v ? std::string(*v) : std::string();
}

struct Point {
  double x, y;
};

// Half a pair counts as no location, so callers have a single case to test.
std::optional<Point> location(const SchDocRecord& r) {
  auto x = number(r, "LOCATION.X"), y = number(r, "LOCATION.Y");
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

std::optional<Point> corner(const SchDocRecord& r) {
  auto x = number(r, "CORNER.X"), y = number(r, "CORNER.Y");
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

// The index k of a key "Xk" or "%UTF8%Xk", k written as std::to_string does.
std::optional<std::int64_t> x_key_index(std::string_view key) {
  if (key.starts_with("%UTF8%")) key.remove_prefix(6);
  // The first digit must be 1 to 9 because schdoc_points looks the point up again as "X" plus the
  // number: "X01" would give 1, yet "X1" might not exist.
  if (key.size() < 2 || key[0] != 'X' || key[1] < '1' || key[1] > '9') return std::nullopt;
  std::int64_t k = 0;
  auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), k);
  if (ec != std::errc{} || end != key.data() + key.size()) return std::nullopt;
  return k;
}

// Only indices that have an X key can give a point, so they are taken from
// the record's keys: a large LOCATIONCOUNT on many records that hold no
// points would otherwise cost thousands of look-ups each.
std::vector<Point> schdoc_points(const SchDocRecord& r) {
  std::vector<Point> out;
  const auto count = std::clamp<std::int64_t>(integer(r, "LOCATIONCOUNT").value_or(0), 0, kMaxRecordPoints);
  if (count == 0) return out;
  std::vector<std::int64_t> indices;
  for (const auto& entry : r)
    if (const auto k = x_key_index(entry.first); k && *k <= count) indices.push_back(*k);
  // The points are joined in numeric order, while keys compared as text would put "X10" before
  // "X2".
  std::sort(indices.begin(), indices.end());
  // A record may hold both "X3" and "%UTF8%X3", which give the same index; without this the point
  // would appear twice.
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  for (const std::int64_t k : indices) {
    auto x = number(r, "X" + std::to_string(k)), y = number(r, "Y" + std::to_string(k));
    // An index without a readable X and Y is left out, and its neighbours are joined directly.
    if (x && y) out.push_back({*x, *y});
  }
  return out;
}

struct Font {
  std::string name = "sans-serif";
  double size = 10;
  bool italic = false, bold = false;
};

// The bounds mean nothing until any is true. The first point sets both ends; starting from the
// zeros would pull the origin into each drawing.
struct Box {
  bool any = false;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  void add(double x, double y) {
    if (!any) {
      min_x = max_x = x, min_y = max_y = y, any = true;
      return;
    }
    min_x = std::min(min_x, x), max_x = std::max(max_x, x), min_y = std::min(min_y, y), max_y = std::max(max_y, y);
  }
};

std::string points_text(const std::vector<Point>& pts) {
  std::string out;
  for (std::size_t i = 0; i < pts.size(); ++i)
    out += (i ? " " : "") + format_schdoc_number(pts[i].x) + "," + format_schdoc_number(pts[i].y);
  return out;
}

// Builds the SVG elements for single records. It keeps a reference to the record list, which must
// outlive it and stay unchanged, since owners are looked up by index.
class Writer {
 public:
  // u is the number of sheet units per picture pixel, and w_ the thinnest stroke used: one unit,
  // but at least one pixel. With 2000 units across 500 pixels, u is 4 and so is w_.
  Writer(const std::vector<SchDocRecord>& records, double u) : records_(records), u_(u), w_(std::max(u, 1.0)) {}

  const SchDocRecord* record(std::int64_t index) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= records_.size()) return nullptr;
    return &records_[static_cast<std::size_t>(index)];
  }
  // OWNERINDEX counts from the second record, so 0 means records_[1]. The limits are tested before
  // adding 1: the largest value would overflow, and -1 would wrongly name record 0.
  const SchDocRecord* owner(const SchDocRecord& r) const {
    auto k = integer(r, "OWNERINDEX");
    if (!k || *k < 0 || *k == std::numeric_limits<std::int64_t>::max()) return nullptr;
    return record(*k + 1);
  }

  // Hides what belongs to another part of its owner, when that owner is of kind 1. With
  // CURRENTPARTID 2, a record with OWNERPARTID 1 is left out, while one with 2, a negative number
  // or no number is drawn.
  bool drawn(const SchDocRecord& r) const {
    const SchDocRecord* o = owner(r);
    if (!o || integer(*o, "RECORD") != 1) return true;
    auto current = integer(*o, "CURRENTPARTID");
    auto own = integer(r, "OWNERPARTID");
    return !(current && own && *own >= 0 && *own != *current);
  }

  // Codes 1, 2 and 3 mean 2, 4 and 6 units, anything else 1, and no line gets thinner than a
  // pixel. At u_ = 5, codes 0 to 2 all give 5 and only code 3 gives 6.
  double line_width(const SchDocRecord& r) const {
    const auto lw = integer(r, "LINEWIDTH").value_or(0);
    if (lw == 1) return std::max(2.0, u_);
    if (lw == 2) return std::max(4.0, u_);
    if (lw == 3) return std::max(6.0, u_);
    return std::max(1.0, u_);
  }

  // AREACOLOR counts only when ISSOLID is set; otherwise the shape stays an outline.
  static std::string fill(const SchDocRecord& r) {
    return flag(r, "ISSOLID") ? schdoc_color(r, "AREACOLOR", "none") : std::string("none");
  }

  // Colours go into the markup unescaped, here and in rect and polygon, so they must be literals
  // or come from schdoc_color.
  void line(Point a, Point b, const std::string& colour, double width) {
    const auto f = format_schdoc_number;
    out_ += "<line x1=\"" + f(a.x) + "\" y1=\"" + f(a.y) + "\" x2=\"" + f(b.x) + "\" y2=\"" + f(b.y) + "\" stroke=\"" +
            colour + "\" stroke-width=\"" + f(width) + "\"/>";
  }
  void rect(double x, double y, double width, double height, const std::string& fill_colour, const std::string& colour,
            double stroke) {
    const auto f = format_schdoc_number;
    out_ += "<rect x=\"" + f(x) + "\" y=\"" + f(y) + "\" width=\"" + f(width) + "\" height=\"" + f(height) +
            "\" fill=\"" + fill_colour + "\" stroke=\"" + colour + "\" stroke-width=\"" + f(stroke) + "\"/>";
  }
  void polygon(const std::vector<Point>& pts, const std::string& fill_colour, const std::string& colour, double stroke) {
    out_ += "<polygon points=\"" + points_text(pts) + "\" fill=\"" + fill_colour + "\" stroke=\"" + colour +
            "\" stroke-width=\"" + format_schdoc_number(stroke) + "\"/>";
  }

  // Quarter turns with y pointing up: 0 is right, 2 left, 3 down, and 1 or any other code up.
  static Point direction(std::int64_t code) {
    switch (code) {
      case 0: return {1, 0};
      case 2: return {-1, 0};
      case 3: return {0, -1};
      default: return {0, 1};
    }
  }

  // Appends the outline of one record. A record that lacks a value it needs, or is of a kind not
  // listed, adds nothing and does not stop the drawing.
  void shape(const SchDocRecord& r) {
    const auto kind = integer(r, "RECORD");
    if (!kind) return;
    const auto loc = location(r);
    const auto f = format_schdoc_number;
    auto colour = [&](std::string_view fallback) { return schdoc_color(r, "COLOR", fallback); };
    switch (*kind) {
      case 2: {
        if (!loc) return;
        const double len = number(r, "PINLENGTH").value_or(0);
        // Only the two lowest bits hold the direction: 58 & 3 is 2, so that pin runs to the left.
        const Point d = direction(integer(r, "PINCONGLOMERATE").value_or(0) & 3);
        line(*loc, {loc->x + len * d.x, loc->y + len * d.y}, colour("#800000"), w_);
        return;
      }
      case 6:
      case 27: {
        const auto pts = schdoc_points(r);
        if (pts.size() < 2) return;
        out_ += "<polyline points=\"" + points_text(pts) + "\" fill=\"none\" stroke=\"" + colour("#000000") +
                "\" stroke-width=\"" + f(line_width(r)) + "\"/>";
        return;
      }
      case 7: {
        const auto pts = schdoc_points(r);
        if (pts.size() >= 3) polygon(pts, fill(r), colour("#000000"), line_width(r));
        return;
      }
      case 8: {
        auto rx = number(r, "RADIUS");
        if (!loc || !rx) return;
        // Without a second radius the ellipse is a circle. Signs are dropped because SVG does not
        // allow negative radii.
        const double ry = std::fabs(number(r, "SECONDARYRADIUS").value_or(*rx));
        out_ += "<ellipse cx=\"" + f(loc->x) + "\" cy=\"" + f(loc->y) + "\" rx=\"" + f(std::fabs(*rx)) + "\" ry=\"" +
                f(ry) + "\" fill=\"" + fill(r) + "\" stroke=\"" + colour("#000000") + "\" stroke-width=\"" +
                f(line_width(r)) + "\"/>";
        return;
      }
      case 12: {
        auto radius = number(r, "RADIUS");
        if (!loc || !radius) return;
        const double rr = std::fabs(*radius);
        const double start = number(r, "STARTANGLE").value_or(0), end = number(r, "ENDANGLE").value_or(360);
        // fmod keeps the sign, so a turn is added to negative results: from 270 to 90 gives -180,
        // then 180, an arc through angle 0.
        double sweep = std::fmod(end - start, 360.0);
        if (sweep < 0) sweep += 360;
        // From 0 to 360 leaves a sweep of 0, and SVG draws no arc whose ends coincide, so that
        // case becomes a circle. The upper test is needed because adding 360 to a tiny negative
        // sweep can round to exactly 360.
        if (sweep >= std::numeric_limits<double>::epsilon() && sweep < 360) {
          const double a = start * std::numbers::pi / 180, b = end * std::numbers::pi / 180;
          // The large-arc flag is set above 180 degrees. The sweep flag stays 1, meaning growing
          // angles, which the outer flip then shows as counter-clockwise.
          out_ += "<path d=\"M " + f(loc->x + rr * std::cos(a)) + " " + f(loc->y + rr * std::sin(a)) + " A " + f(rr) +
                  " " + f(rr) + " 0 " + (sweep > 180 ? "1" : "0") + " 1 " + f(loc->x + rr * std::cos(b)) + " " +
                  f(loc->y + rr * std::sin(b)) + "\" fill=\"none\" stroke=\"" + colour("#000000") +
                  "\" stroke-width=\"" + f(line_width(r)) + "\"/>";
        } else {
          out_ += "<circle cx=\"" + f(loc->x) + "\" cy=\"" + f(loc->y) + "\" r=\"" + f(rr) + "\" fill=\"none\" stroke=\"" +
                  colour("#000000") + "\" stroke-width=\"" + f(line_width(r)) + "\"/>";
        }
        return;
      }
      case 13: {
        const auto c = corner(r);
        if (loc && c) line(*loc, *c, colour("#000000"), line_width(r));
        return;
      }
      case 14:
      case 28: {
        const auto c = corner(r);
        if (!loc || !c) return;
        const bool frame = *kind == 28;
        // The two corners may come in any order, and SVG does not allow a negative width or
        // height.
        rect(std::min(loc->x, c->x), std::min(loc->y, c->y), std::fabs(c->x - loc->x), std::fabs(c->y - loc->y),
             frame ? schdoc_color(r, "AREACOLOR", "#ffffff") : fill(r), colour("#000000"), frame ? w_ : line_width(r));
        return;
      }
      case 15: {
        const double xs = std::fabs(number(r, "XSIZE").value_or(0)), ys = std::fabs(number(r, "YSIZE").value_or(0));
        if (!loc || !(xs > 0) || !(ys > 0)) return;
        // The location is the top left corner and y points up, so the box hangs below it: at y 500
        // with YSIZE 200 it covers 300 to 500.
        rect(loc->x, loc->y - ys, xs, ys, schdoc_color(r, "AREACOLOR", "#ffffe0"), colour("#000080"), w_);
        return;
      }
      case 16: {
        // This kind has no place of its own: it sits on the edge of its owner, which must be of
        // kind 15 and have a location.
        const SchDocRecord* o = owner(r);
        if (!o || integer(*o, "RECORD") != 15) return;
        const auto ol = location(*o);
        if (!ol) return;
        const double d = number(r, "DISTANCEFROMTOP").value_or(0);
        const double xs = number(*o, "XSIZE").value_or(0), ys = number(*o, "YSIZE").value_or(0);
        Point p{ol->x, ol->y - d};
        // The distance runs down from the top on the left side (the default) and the right (1),
        // and across from the left on the top (2) and bottom (3). With the owner at (100, 500),
        // XSIZE 80, distance 30 and side 1, the point is (180, 470).
        switch (integer(r, "SIDE").value_or(0)) {
          case 1: p = {ol->x + xs, ol->y - d}; break;
          case 2: p = {ol->x + d, ol->y}; break;
          case 3: p = {ol->x + d, ol->y - ys}; break;
          default: break;
        }
        // The mark is 2g wide and g high, centred on the point; g is at least two pixels, so it
        // stays visible in a small picture.
        const double g = std::max(2 * u_, 4.0);
        out_ += "<rect x=\"" + f(p.x - g) + "\" y=\"" + f(p.y - g / 2) + "\" width=\"" + f(2 * g) + "\" height=\"" +
                f(g) + "\" fill=\"" + colour("#000080") + "\"/>";
        return;
      }
      case 17: {
        if (!loc) return;
        const Point d = direction(integer(r, "ORIENTATION").value_or(1));
        const Point end{loc->x + 10 * d.x, loc->y + 10 * d.y};
        const std::string c = colour("#000080");
        line(*loc, end, c, w_);
        const auto style = integer(r, "STYLE").value_or(0);
        // Styles 4 to 6 get three bars across the end of the stem, each 3 units further out and
        // shorter: half lengths 8, 5.5 and 3. Other styles get the first bar alone.
        const int bars = style >= 4 && style <= 6 ? 3 : 1;
        const Point n{-d.y, d.x};
        for (int j = 0; j < bars; ++j) {
          const Point m{end.x + 3 * j * d.x, end.y + 3 * j * d.y};
          const double half = 8 - 2.5 * j;
          line({m.x - half * n.x, m.y - half * n.y}, {m.x + half * n.x, m.y + half * n.y}, c, w_);
        }
        return;
      }
      case 18: {
        if (!loc) return;
        const double width = number(r, "WIDTH").value_or(30), h = number(r, "HEIGHT").value_or(10) / 2;
        // The slanted ends take at most half the width each, so they cannot cross: width 30 and
        // height 10 give 5, while width 6 gives 3 and the hexagon becomes a diamond.
        const double a = std::min(h, width / 2), x = loc->x, y = loc->y;
        polygon({{x, y}, {x + a, y + h}, {x + width - a, y + h}, {x + width, y}, {x + width - a, y - h}, {x + a, y - h}},
                schdoc_color(r, "AREACOLOR", "#ffffe0"), colour("#000080"), w_);
        return;
      }
      case 22: {
        if (!loc) return;
        const double c = std::max(u_, 3.0);
        const std::string col = colour("#ff0000");
        line({loc->x - c, loc->y - c}, {loc->x + c, loc->y + c}, col, w_);
        line({loc->x - c, loc->y + c}, {loc->x + c, loc->y - c}, col, w_);
        return;
      }
      case 29:
        if (loc)
          out_ += "<circle cx=\"" + f(loc->x) + "\" cy=\"" + f(loc->y) + "\" r=\"" + f(std::max(u_, 2.0)) +
                  "\" fill=\"" + colour("#000080") + "\"/>";
        return;
      default: return;
    }
  }

  // Appends the label of one record in three steps: the string by kind, then the position, then
  // the font. A record that fails at the first or second adds nothing.
  void text(const SchDocRecord& r, const std::vector<Font>& fonts) {
    const auto kind = integer(r, "RECORD");
    if (!kind) return;
    std::string t;
    switch (*kind) {
      case 4:
        t = text_of(r, "TEXT");
        // Text starting with "=" is skipped rather than printed literally; kind 41 does the same.
        if (t.starts_with('=')) return;
        break;
      case 16:
      case 18: t = text_of(r, "NAME"); break;
      case 17:
        if (!flag(r, "SHOWNETNAME")) return;
        t = text_of(r, "TEXT");
        break;
      case 25:
      case 32:
      case 33:
      case 34: t = text_of(r, "TEXT"); break;
      case 28:
        t = text_of(r, "TEXT");
        // Keeps what stands before the first "~"; without one, find gives npos and the whole text
        // stays.
        t = t.substr(0, t.find('~'));
        break;
      case 41:
        t = text_of(r, "TEXT");
        if (flag(r, "ISHIDDEN") || t.starts_with('=')) return;
        break;
      default: return;
    }
    if (trimmed(t).empty()) return;
    std::optional<Point> at;
    // Kind 16 is placed from its owner, so its name is dropped when the owner has no location.
    if (*kind == 16) {
      const SchDocRecord* o = owner(r);
      if (const auto ol = o ? location(*o) : std::nullopt)
        at = Point{ol->x + 6, ol->y - number(r, "DISTANCEFROMTOP").value_or(0)};
    } else if (*kind == 18) {
      if (const auto l = location(r)) at = Point{l->x + 4, l->y - 3};
    } else {
      at = location(r);
    }
    if (!at) return;
    // A FONTID that is there but unreadable means the default font, not TEXTFONTID.
    const auto id = integer(r, schdoc_property(r, "FONTID") ? "FONTID" : "TEXTFONTID");
    // Static because font below is a reference that may point to it.
    static const Font kDefault;
    // Font ids count from 1, so id 1 is fonts[0]. Zero, negative ids and ids past the table get
    // the default font.
    const Font& font = id && *id >= 1 && static_cast<std::uint64_t>(*id) <= fonts.size()
                           ? fonts[static_cast<std::size_t>(*id - 1)]
                           : kDefault;
    const auto f = format_schdoc_number;
    // The second flip undoes that of the surrounding group, without which the letters would stand
    // on their heads. Font name and text come from the file and must be escaped.
    texts_ += "<text transform=\"translate(" + f(at->x) + " " + f(at->y) + ") scale(1 -1)\" font-size=\"" +
              f(font.size) + "\" font-family=\"" + escape_schdoc_text(font.name) + "\"" +
              (font.italic ? " font-style=\"italic\"" : "") + (font.bold ? " font-weight=\"bold\"" : "") + " fill=\"" +
              schdoc_color(r, "COLOR", "#000000") + "\">" + escape_schdoc_text(t) + "</text>";
  }

  // Moves the collected markup out, so call it once, after the last shape; take_texts works the
  // same way.
  std::string take_shapes() { return std::move(out_); }
  std::string take_texts() { return std::move(texts_); }

 private:
  const std::vector<SchDocRecord>& records_;
  double u_, w_;
  std::string out_, texts_;
};

// g_utf8_validate_len stops at a NUL byte, which is valid UTF-8; so each
// stretch between NULs is checked on its own.
bool valid_utf8(std::string_view s) {
  for (std::size_t start = 0; start <= s.size();) {
    // With no NUL left, min turns npos into the size; start then passes the end and the loop
    // stops. An empty string is checked once and is valid.
    const std::size_t nul = std::min(s.find('\0', start), s.size());
    if (!g_utf8_validate_len(s.data() + start, static_cast<gssize>(nul - start), nullptr)) return false;
    start = nul + 1;
  }
  return true;
}

// Cannot fail, since each Latin-1 byte is the code point of the same value: 0xE9 becomes 0xC3
// 0xA9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

// Each record is a four-byte little-endian length followed by "KEY=VALUE" pieces parted by "|". A
// record cut off by the end of the stream ends the reading, and those before it are kept.
std::vector<SchDocRecord> read_schdoc_records(std::span<const std::uint8_t> stream, bool* over_limit,
                                              std::size_t limit) {
  std::vector<SchDocRecord> out;
  if (over_limit) *over_limit = false;
  std::size_t at = 0;
  // at never passes the end of the stream, so this subtraction cannot wrap around.
  while (stream.size() - at >= 4) {
    const std::uint32_t n = stream[at] | (stream[at + 1] << 8) | (stream[at + 2] << 16) |
                            (static_cast<std::uint32_t>(stream[at + 3]) << 24);
    if (n > stream.size() - at - 4) break;
    // Tested only once another complete record is there, so a stream with exactly limit records is
    // not over the limit.
    if (out.size() == limit) {
      if (over_limit) *over_limit = true;
      break;
    }
    std::string_view bytes(reinterpret_cast<const char*>(stream.data()) + at + 4, n);
    at += 4 + n;
    // The closing NUL would otherwise stick to the last value, and a number there would no longer
    // parse.
    if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    const std::string text = valid_utf8(bytes) ? std::string(bytes) : latin1_to_utf8(bytes);
    SchDocRecord record;
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find('|', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view piece(text.data() + start, end - start);
      // Splits at the first "=", so a value may contain more of them. Pieces without one, such as
      // the empty piece before a leading "|", are ignored, and a repeated key keeps its last
      // value.
      if (const auto eq = piece.find('='); eq != std::string_view::npos)
        record.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
      start = end + 1;
    }
    out.push_back(std::move(record));
  }
  return out;
}

// The "%UTF8%" form of a key wins over the plain one. The result is a view into the record, valid
// only while that record lives unchanged.
std::optional<std::string_view> schdoc_property(const SchDocRecord& record, std::string_view key) {
  if (auto it = record.find("%UTF8%" + std::string(key)); it != record.end()) return it->second;
  if (auto it = record.find(key); it != record.end()) return it->second;
  return std::nullopt;
}

// Red is in the lowest byte and blue in the third: 128 gives "#800000" and 16711680 gives
// "#0000ff". The fourth byte is ignored; a missing, negative or larger value gives the fallback as
// it stands.
std::string schdoc_color(const SchDocRecord& record, std::string_view key, std::string_view fallback) {
  auto v = integer(record, key);
  if (!v || *v < 0 || *v >= (std::int64_t{1} << 32)) return std::string(fallback);
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<unsigned>(*v & 0xFF),
                static_cast<unsigned>((*v >> 8) & 0xFF), static_cast<unsigned>((*v >> 16) & 0xFF));
  return buf;
}

// Makes text fit for XML content and quoted attributes. Control characters, tabs and line breaks
// included, become spaces, as XML forbids most of them.
std::string escape_schdoc_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // U+FFFE and U+FFFF are no characters of XML: the whole drawing would
    // be refused for one of them.
    if (c == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF' && (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      out += ' ';
      i += 2;
      continue;
    }
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and each
      // non-ASCII letter would turn into spaces.
      default: out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

// to_chars ignores the locale, so the decimal mark is always a point, and the fixed form has no
// exponent. The buffer holds even the largest double, which has 309 digits. NaN and infinity
// become "0" to keep the markup valid.
std::string format_schdoc_number(double value) {
  if (!std::isfinite(value)) return "0";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

// The order matters: the sheet record gives colour, size and fonts, the records give the bounds,
// the bounds give the picture size, and only then is the scale known that Writer needs for its
// line widths. Returns nothing when there is neither a position nor a custom sheet size.
std::optional<SchDocDrawing> draw_schdoc(const std::vector<SchDocRecord>& records, std::uint32_t edge) {
  const SchDocRecord* sheet = nullptr;
  // The first record of kind 31 describes the sheet. Without one the ground is white, there is no
  // custom size and all text uses the default font.
  for (const auto& r : records)
    if (integer(r, "RECORD") == 31) {
      sheet = &r;
      break;
    }
  std::string background = "#ffffff";
  std::optional<Point> custom;
  std::vector<Font> fonts;
  if (sheet) {
    background = schdoc_color(*sheet, "AREACOLOR", "#ffffff");
    auto cx = number(*sheet, "CUSTOMX"), cy = number(*sheet, "CUSTOMY");
    if (cx && cy && *cx > 0 && *cy > 0 && flag(*sheet, "USECUSTOMSHEET")) custom = Point{*cx, *cy};
    const auto count = std::clamp<std::int64_t>(integer(*sheet, "FONTIDCOUNT").value_or(0), 0, kMaxFonts);
    // An entry is added even when its keys are missing, because a font id is a position in this
    // table.
    for (std::int64_t i = 1; i <= count; ++i) {
      const std::string n = std::to_string(i);
      Font font;
      font.size = number(*sheet, "SIZE" + n).value_or(10);
      if (auto name = schdoc_property(*sheet, "FONTNAME" + n)) font.name = *name;
      font.italic = flag(*sheet, "ITALIC" + n);
      font.bold = flag(*sheet, "BOLD" + n);
      fonts.push_back(std::move(font));
    }
  }
  Box box;
  for (const auto& r : records) {
    if (const auto l = location(r)) {
      // Widens a round shape to the square around it; without a radius both calls add the same
      // point.
      const double rad = std::fabs(number(r, "RADIUS").value_or(0));
      box.add(l->x - rad, l->y - rad);
      box.add(l->x + rad, l->y + rad);
      // Such a box reaches right and down from its location, so its far corner must be added too.
      if (integer(r, "RECORD") == 15)
        box.add(l->x + number(r, "XSIZE").value_or(0), l->y - number(r, "YSIZE").value_or(0));
    }
    if (const auto c = corner(r)) box.add(c->x, c->y);
    for (const auto& p : schdoc_points(r)) box.add(p.x, p.y);
  }
  double vx, vy, vw, vh;
  if (box.any) {
    // At least one unit each way, so that a single point does not give an empty view.
    const double w = std::max(box.max_x - box.min_x, 1.0), h = std::max(box.max_y - box.min_y, 1.0);
    if (custom) {
      // The view starts at the origin unless something lies below it, and grows where the drawing
      // passes the sheet. On a sheet 1000 wide, a drawing from -50 to 1200 gives vx = -50 and vw =
      // 1250.
      vx = std::min(box.min_x, 0.0), vy = std::min(box.min_y, 0.0);
      vw = std::max(custom->x, box.min_x + w) - vx, vh = std::max(custom->y, box.min_y + h) - vy;
    } else {
      // The margin is 2 % of the longer side, at least one unit: a drawing of 500 by 300 gets 10
      // on each side and a view of 520 by 320.
      const double m = std::max(0.02 * std::max(w, h), 1.0);
      vx = box.min_x - m, vy = box.min_y - m, vw = w + 2 * m, vh = h + 2 * m;
    }
  } else if (custom) {
    vx = 0, vy = 0, vw = custom->x, vh = custom->y;
  } else {
    return std::nullopt;
  }
  const auto [pw, ph] = kicad::fit_raster_size(edge, kMaxSchDocPicture, vw, vh);
  Writer writer(records, vw / pw);
  for (const auto& r : records)
    if (writer.drawn(r)) writer.shape(r);
  for (const auto& r : records)
    if (writer.drawn(r)) writer.text(r, fonts);
  const auto f = format_schdoc_number;
  SchDocDrawing out;
  out.x = vx, out.y = vy, out.width = vw, out.height = vh, out.picture_width = pw, out.picture_height = ph;
  // The group maps y to 2 * vy + vh - y, which swaps the upper and lower edge of the view: with vy
  // = -10 and vh = 320, y = 310 lands on -10 and y = -10 on 310. The background fills the whole
  // view, so it needs no flip.
  out.svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"" + f(vx) + " " + f(vy) + " " + f(vw) + " " + f(vh) +
            "\"><rect x=\"" + f(vx) + "\" y=\"" + f(vy) + "\" width=\"" + f(vw) + "\" height=\"" + f(vh) +
            "\" fill=\"" + background + "\"/><g transform=\"translate(0 " + f(2 * vy + vh) +
            ") scale(1 -1)\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" + writer.take_shapes() +
            writer.take_texts() + "</g></svg>";
  return out;
}

ExtractResult render_schdoc_preview(std::span<const std::uint8_t> content, std::uint32_t edge) {
  ensure_gsf_started();
  std::vector<std::uint8_t> stream;
  {
    // FALSE leaves the bytes with the caller: they are neither copied nor freed, so content must
    // outlive this input. The block releases all the gsf objects once the stream is read.
    GPtr<GsfInput> input(gsf_input_memory_new(content.data(), static_cast<gsf_off_t>(content.size()), FALSE));
    if (!input) return std::unexpected(ExtractError::failed("not an OLE compound file: cannot open the bytes"));
    GError* error = nullptr;
    GPtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &error));
    if (!ole) return std::unexpected(ExtractError::failed("not an OLE compound file: " + error_text(error)));
    GPtr<GsfInput> header(gsf_infile_child_by_name(ole.get(), "FileHeader"));
    if (!header) return std::unexpected(ExtractError::failed("no schematic stream: FileHeader is missing"));
    // A storage of that name opens too, but as an empty stream; only a stream has no children.
    if (GSF_IS_INFILE(header.get()) && gsf_infile_num_children(GSF_INFILE(header.get())) >= 0)
      return std::unexpected(ExtractError::failed("no schematic stream: FileHeader is a storage"));
    const gsf_off_t size = gsf_input_size(header.get());
    // The size is what the file declares, so it is checked before memory is set aside: at most
    // twice the content plus 1 MiB.
    if (size < 0 || static_cast<std::uint64_t>(size) > content.size() * 2 + (1u << 20))
      return std::unexpected(ExtractError::failed("reading the schematic stream: stream size out of range"));
    stream.resize(static_cast<std::size_t>(size));
    // An empty stream is not read; it gives no records and ends below as nothing to draw.
    if (size > 0 && !gsf_input_read(header.get(), static_cast<std::size_t>(size), stream.data()))
      return std::unexpected(ExtractError::failed("reading the schematic stream: short read"));
  }
  bool over = false;
  const auto records = read_schdoc_records(stream, &over);
  // A schematic over the limit is refused as a whole rather than shown in part.
  if (over)
    return std::unexpected(
        ExtractError::failed("schematic has more than " + std::to_string(kMaxSchDocRecords) + " records"));
  auto drawing = draw_schdoc(records, edge);
  if (!drawing) return std::unexpected(ExtractError::failed("schematic has nothing to draw"));
  auto picture = kicad::rasterise_svg_picture(drawing->svg, drawing->picture_width, drawing->picture_height);
  if (!picture) return std::unexpected(ExtractError::failed(picture.error()));
  ExtractOutput out;
  out.thumbnail = std::move(*picture);
  return out;
}

}  // namespace tw2::file_metadata::schdoc
