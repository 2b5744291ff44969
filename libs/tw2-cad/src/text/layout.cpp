/*
 * Decodes drawing text and lays it out as glyph contours. Strings first become code points, on
 * which percent codes and backslash escapes are recognised. Single-line text goes through
 * decode_text_codes and layout_text_line, which returns contours already placed; parse_mtext
 * instead returns paragraphs of equally formatted runs and leaves placement to its caller. The
 * emit functions map finished contours into the scene and report whether anything was drawn.
 */
#include "tw2/cad/text/layout.hpp"
#include "tw2/cad/text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tw2::cad {

namespace {

// True for values that may stand as a character: up to 0x10FFFF and outside the surrogate range.
bool scalar(std::uint32_t v) { return v < 0x110000 && !(v >= 0xD800 && v <= 0xDFFF); }

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Never fails: a byte that does not start a valid UTF-8 sequence is passed on as the code point of
// the same value, and decoding resumes at the next byte. The bytes E9 41 thus give U+00E9 and "A".
std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char b = byte(i);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    std::uint32_t cp = 0;
    // The length is checked before any continuation byte is read, so a sequence cut off at the end
    // of the string is not read past.
    bool ok = n > 0 && i + n <= s.size();
    if (ok) {
      cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
      for (std::size_t k = 1; k < n && ok; ++k) {
        ok = (byte(i + k) & 0xC0) == 0x80;
        cp = cp << 6 | (byte(i + k) & 0x3F);
      }
      // Smallest value allowed for each sequence length. C0 80 decodes to 0, which is below 0x80,
      // so this overlong form is refused and its two bytes pass singly.
      static const std::uint32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = ok && cp >= min_for[n] && scalar(cp);
    }
    if (!ok) {
      out.push_back(b);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view t) {
  std::string out;
  for (char32_t c : t) append_utf8(out, c);
  return out;
}

// Looks for a "%%" code starting exactly at i. The result's consumed count covers the percent
// signs, so the caller can skip the code by adding it to i.
PercentCode percent_code_at(std::u32string_view s, std::size_t i) {
  if (i + 3 > s.size() || s[i] != '%' || s[i + 1] != '%') return {};
  char32_t c = ascii_lower(s[i + 2]);
  switch (c) {
    case '%': return {PercentCode::Kind::CodePoint, U'%', 3};
    case 'c': return {PercentCode::Kind::CodePoint, U'\u00D8', 3};
    case 'd': return {PercentCode::Kind::CodePoint, U'\u00B0', 3};
    case 'p': return {PercentCode::Kind::CodePoint, U'\u00B1', 3};
    // These codes are swallowed without any output or effect on the text.
    case 'k':
    case 'o':
    case 'u': return {PercentCode::Kind::NoOutput, 0, 3};
    default: break;
  }
  if (c >= '0' && c <= '9') {
    // Takes at most three decimal digits: "%%065" gives "A" and consumes 5, while in "%%0651" the
    // last "1" stays ordinary text.
    std::uint32_t v = 0;
    std::size_t n = 0;
    while (n < 3 && i + 2 + n < s.size() && s[i + 2 + n] >= '0' && s[i + 2 + n] <= '9')
      v = v * 10 + (s[i + 2 + n++] - '0');
    if (scalar(v)) return {PercentCode::Kind::CodePoint, v, 2 + n};
    return {PercentCode::Kind::NoOutput, 0, 2 + n};
  }
  return {};
}

// Expects the text just after "\U+" and reads exactly four characters, all of which must be used
// by the number. One leading plus is tolerated, so "+0B0" gives 0xB0. Surrogates are refused.
std::optional<char32_t> unicode_escape_value(std::u32string_view s) {
  if (s.size() < 4) return std::nullopt;
  std::string digits;
  for (std::size_t k = 0; k < 4; ++k) {
    if (s[k] > 0x7F) return std::nullopt;
    digits += static_cast<char>(s[k]);
  }
  std::string_view d = digits;
  if (d.front() == '+') d.remove_prefix(1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, 16);
  if (ec != std::errc{} || p != d.data() + d.size() || d.empty()) return std::nullopt;
  if (!scalar(v)) return std::nullopt;
  return static_cast<char32_t>(v);
}

std::string decode_text_codes(std::string_view text) {
  std::u32string s = to_code_points(text), out;
  std::size_t i = 0;
  while (i < s.size()) {
    PercentCode pc = percent_code_at(s, i);
    if (pc.kind != PercentCode::Kind::NotCode) {
      if (pc.kind == PercentCode::Kind::CodePoint) out.push_back(pc.code_point);
      i += pc.consumed;
      continue;
    }
    // The bounds test makes i + 3 at most the size, so substr can yield an empty view but cannot
    // throw. A valid escape is 7 long, the three characters of "\U+" and four digits; an invalid
    // one stays in the text as written.
    if (s[i] == '\\' && i + 2 < s.size() && s[i + 1] == 'U' && s[i + 2] == '+') {
      if (auto v = unicode_escape_value(std::u32string_view(s).substr(i + 3))) {
        out.push_back(*v);
        i += 7;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return to_utf8(out);
}

// Tries the character, then a space for white space, then "?". The result is null only if the face
// lacks "?" as well.
std::shared_ptr<const GlyphOutline> glyph_with_fallback(const LoadedFace& face, char32_t c) {
  if (auto g = face.glyph(c)) return g;
  if (is_white(c))
    if (auto g = face.glyph(U' ')) return g;
  return face.glyph(U'?');
}

// Counts the start point, one point per line and three per cubic: a start with three lines makes
// 4.
std::uint64_t contour_points(const Contour& c) {
  std::uint64_t n = 1;
  for (const auto& cmd : c.commands) n += cmd.kind == ContourCommand::Kind::CubicTo ? 3 : 1;
  return n;
}

// Returns nothing for a missing face, an unusable height or a line without advance. over_points is
// set only on refusal and never cleared, so the caller must start it at false.
std::vector<Contour> layout_text_line(const TextLine& line, bool* over_points) {
  std::vector<Contour> out;
  if (!line.face || !std::isfinite(line.height) || !(line.height > 0)) return out;
  const LoadedFace& face = *line.face;
  std::vector<std::shared_ptr<const GlyphOutline>> glyphs;
  for (char32_t c : to_code_points(line.text))
    if (auto g = glyph_with_fallback(face, c)) glyphs.push_back(std::move(g));
  if (glyphs.empty()) return out;
  // Counted before anything is outlined, so that a refused line costs no memory.
  std::uint64_t points = 0;
  for (const auto& g : glyphs) {
    for (const auto& c : g->contours) points += contour_points(c);
    if (points > line.max_points) {
      if (over_points) *over_points = true;
      return out;
    }
  }
  double total = 0;
  for (const auto& g : glyphs) total += g->advance;
  // The total width is a divisor below when the line is fitted between two points.
  if (!(total > 0)) return out;

  double cap = face.capital_height();
  // Scales font units so that a capital letter is as tall as the line height: height 3.5 with a
  // capital height of 1400 gives 0.0025.
  double s = line.height / cap;
  double h = s * (line.width_factor > 0 ? line.width_factor : 1.0);
  double w = total * h;
  Point2 anchor = line.insertion;
  double angle = line.rotation, offset = 0;
  std::uint8_t ha = line.horizontal_alignment;
  // Both modes stretch the line from the insertion point to the alignment point and take the
  // direction from them instead of the rotation. If the text is 10 wide and the points are 20
  // apart, k is 2: mode 3 doubles width and height, mode 5 only the width.
  if ((ha == 3 || ha == 5) && line.alignment_point) {
    Point2 a = *line.alignment_point;
    double d = std::hypot(a.x - line.insertion.x, a.y - line.insertion.y);
    if (d > 0) {
      double k = d / w;
      h *= k;
      if (ha == 3) s *= k;
      angle = std::atan2(a.y - line.insertion.y, a.x - line.insertion.x);
    } else {
      // Coinciding points give no direction, so size and rotation stay as they were.
      anchor = a;
    }
  } else {
    if ((ha != 0 || line.vertical_alignment != 0) && line.alignment_point) anchor = *line.alignment_point;
    if (ha == 1 || ha == 4) offset = -w / 2;
    else if (ha == 2) offset = -w;
  }
  // v moves the baseline along the text's own up axis. Horizontal mode 4 centres vertically as
  // well and so overrides the vertical alignment. The descender is normally negative, so bottom
  // alignment lifts the text.
  double v = 0;
  if (ha == 4) v = -s * cap / 2;
  else if (line.vertical_alignment == 1) v = -s * face.descender();
  else if (line.vertical_alignment == 2) v = -s * cap / 2;
  else if (line.vertical_alignment == 3) v = -s * cap;

  // Mirroring flips the axes themselves. The pen, the offset and v all run along them, so mirrored
  // text also advances in the opposite direction from the anchor.
  double fx = line.backward ? -1 : 1, fy = line.upside_down ? -1 : 1;
  Point2 X{fx * std::cos(angle), fx * std::sin(angle)};
  Point2 Y{fy * -std::sin(angle), fy * std::cos(angle)};
  double t = std::tan(line.oblique);
  double pen = offset;
  for (const auto& g : glyphs) {
    // The first pair is the image of the glyph's x axis, the second that of its y axis, the third
    // the origin. The slant is added along X, so it follows rotation and mirroring.
    Affine2 m{h * X.x,
              h * X.y,
              s * t * X.x + s * Y.x,
              s * t * X.y + s * Y.y,
              anchor.x + pen * X.x + v * Y.x,
              anchor.y + pen * X.y + v * Y.y};
    for (const auto& c : g->contours) out.push_back(m.apply(c));
    pen += h * g->advance;
  }
  return out;
}

// The outcome is read from the builder's state around the call. Any new primitive counts as drawn,
// even if the builder stopped on the way; Skipped also covers a builder that this very call
// brought to a stop.
TextOutcome emit_mapped_contours(SceneBuilder& builder, const std::vector<Contour>& contours,
                                 const Affine2& transform, const DrawStyle& style, const StrokeSpec& stroke) {
  if (contours.empty()) return TextOutcome::Skipped;
  std::vector<Contour> mapped;
  mapped.reserve(contours.size());
  for (const auto& c : contours) mapped.push_back(transform.apply(c));
  std::size_t before = builder.primitive_count();
  bool stopped_before = builder.stopped();
  builder.add_contours(mapped, style, stroke);
  if (builder.primitive_count() > before) return TextOutcome::Drawn;
  if (!stopped_before && builder.stopped()) return TextOutcome::Skipped;
  return TextOutcome::NoContours;
}

TextOutcome emit_text_contours(SceneBuilder& builder, const std::vector<Contour>& contours,
                               const Affine2& transform, const DrawStyle& style) {
  return emit_mapped_contours(builder, contours, transform, style, {StrokeKind::Fill, 0, nullptr, 0});
}

// Extends the last run while the format is unchanged and otherwise starts a new one, so
// neighbouring runs differ in format.
void append_text_char(MTextState& state, char32_t c) {
  // Every operation keeps a paragraph; a state without one was built wrong by
  // its caller, and appending to nothing would write past the list.
  if (state.paragraphs.empty()) {
    std::fputs("always one paragraph\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  MTextParagraph& p = state.paragraphs.back();
  if (!p.empty() && p.back().format == state.current) {
    p.back().text.push_back(c);
    return;
  }
  p.push_back({state.current, std::u32string(1, c)});
}

namespace {

// The whole text must be a number apart from outer blanks, so "2.5x" is refused. from_chars also
// accepts "inf" and "nan", which is why callers test the result with isfinite.
std::optional<double> parse_double(std::u32string_view p) {
  std::string s;
  for (char32_t c : p) {
    if (c > 0x7F) return std::nullopt;
    s += static_cast<char>(c);
  }
  std::string_view v = s;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // from_chars takes no "+", and dropping ours must not let a "+-" through as a sign.
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') return std::nullopt;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc{} || ptr != v.data() + v.size() || v.empty()) return std::nullopt;
  return d;
}

// Unlike parse_double this trims no blanks. A value too large for T is refused rather than
// wrapped, such as 70000 for a 16-bit type.
template <class T>
std::optional<T> parse_unsigned(std::u32string_view p) {
  std::string s;
  for (char32_t c : p) {
    if (c > 0x7F) return std::nullopt;
    s += static_cast<char>(c);
  }
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  T out{};
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc{} || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

std::u32string trim32(std::u32string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return std::u32string(s);
}

}  // namespace

// A single pass over the code points in which st.current is the format for the next character.
// Percent codes are tested first, so "%%123" yields a literal "{" instead of opening a group.
// Malformed markup never fails the parse; it is dropped or kept as text.
std::vector<MTextParagraph> parse_mtext(std::string_view value) {
  std::u32string s = to_code_points(value);
  std::u32string_view sv = s;
  MTextState st;
  // Braces save and restore only the format; paragraphs begun inside a group remain. A closing
  // brace without a partner is ignored.
  std::vector<MTextFormat> saved;
  std::size_t i = 0;
  auto add = [&](char32_t c) { append_text_char(st, c); };
  while (i < s.size()) {
    PercentCode pc = percent_code_at(sv, i);
    if (pc.kind != PercentCode::Kind::NotCode) {
      if (pc.kind == PercentCode::Kind::CodePoint) add(pc.code_point);
      i += pc.consumed;
      continue;
    }
    char32_t c = s[i];
    if (c == '{') {
      saved.push_back(st.current);
      ++i;
      continue;
    }
    if (c == '}') {
      if (!saved.empty()) {
        st.current = saved.back();
        saved.pop_back();
      }
      ++i;
      continue;
    }
    // The closing brace is already handled, so nothing above "{" is markup and it can be copied at
    // once.
    if (c > '{') {
      add(c);
      ++i;
      continue;
    }
    if (c == '^') {
      if (i + 1 < s.size() && s[i + 1] == 'J') {
        st.paragraphs.emplace_back();
        i += 2;
      } else if (i + 1 < s.size() && s[i + 1] == 'I') {
        add(U' ');
        i += 2;
      } else {
        add(c);
        ++i;
      }
      continue;
    }
    if (c != '\\') {
      add(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) {
      add(c);
      ++i;
      continue;
    }
    char32_t L = s[i + 1];
    bool letter = (L >= 'A' && L <= 'Z') || (L >= 'a' && L <= 'z');
    // Escaped punctuation and digits become literal, so "\{" prints a brace without opening a
    // group, and "\~" gives a no-break space.
    if (!letter && !(L >= '[' && L <= '`')) {
      add(L == '~' ? U'\u00A0' : L);
      i += 2;
      continue;
    }
    switch (L) {
      case 'K': case 'L': case 'O': case 'k': case 'l': case 'o':
        i += 2;
        continue;
      case 'N': case 'P': case 'X':
        st.paragraphs.emplace_back();
        i += 2;
        continue;
      case 'M':
        if (i + 2 < s.size() && s[i + 2] == '+') {
          // Skips the whole eight-character code. i may pass the end of the text, which the loop
          // condition copes with.
          i += 8;
        } else {
          add(L);
          i += 2;
        }
        continue;
      case 'U':
        if (i + 2 < s.size() && s[i + 2] == '+') {
          if (auto v = unicode_escape_value(sv.substr(i + 3))) {
            add(*v);
            i += 7;
            continue;
          }
        }
        // A failed escape loses only its backslash: "\U+ZZZZ" prints as "U+ZZZZ".
        add(L);
        i += 2;
        continue;
      case 'A': case 'C': case 'F': case 'H': case 'Q': case 'S': case 'T': case 'W': case 'c': case 'f':
      case 'p': {
        std::size_t start = i + 2, end = start;
        while (end < s.size() && s[end] != '\\' && s[end] != '{' && s[end] != '}') ++end;
        // The parameter must end in a semicolon before the next backslash or brace. Otherwise only
        // the two-character code is removed: "\C1 text" prints "1 text".
        std::size_t semi = sv.substr(start, end - start).find(U';');
        if (semi == std::u32string_view::npos) {
          i += 2;
          continue;
        }
        std::u32string_view param = sv.substr(start, semi);
        i = start + semi + 1;
        if (L == 'H') {
          std::u32string p = trim32(param);
          // A trailing "x" makes the height relative, and relative heights multiply: "\H2x;" then
          // "\H0.5x;" gives factor 1, and "\H2x;" after an absolute 5 gives an absolute 10.
          bool factor = !p.empty() && p.back() == 'x';
          if (factor) p.pop_back();
          auto v = parse_double(p);
          if (!v || !std::isfinite(*v) || !(*v > 0)) continue;
          MTextHeight& hgt = st.current.height;
          if (!factor) hgt = {MTextHeight::Kind::Absolute, *v};
          else if (hgt.kind == MTextHeight::Kind::None) hgt = {MTextHeight::Kind::Factor, *v};
          else hgt.value *= *v;
        } else if (L == 'W') {
          auto v = parse_double(param);
          if (v && std::isfinite(*v) && *v > 0) st.current.width_factor = *v;
        } else if (L == 'Q') {
          auto v = parse_double(param);
          if (v && std::isfinite(*v)) st.current.oblique_degrees = *v;
        } else if (L == 'C') {
          if (auto v = parse_unsigned<std::uint16_t>(param)) {
            // 0 and 256 remove the override, which returns the text to the entity's colour.
            if (*v == 0 || *v == 256) st.current.colour = {};
            else st.current.colour = {MTextColour::Kind::Index, *v, {}};
          }
        } else if (L == 'c') {
          if (auto v = parse_unsigned<std::uint32_t>(param))
            st.current.colour = {MTextColour::Kind::True, 0,
                                 {static_cast<std::uint8_t>(*v >> 16), static_cast<std::uint8_t>(*v >> 8),
                                  static_cast<std::uint8_t>(*v)}};
        } else if (L == 'F' || L == 'f') {
          // Only the part before the first "|" names the font, so "Arial|b0|i0" gives "Arial". A
          // blank name returns to the style's font.
          std::u32string_view name = param.substr(0, param.find(U'|'));
          std::u32string t = trim32(name);
          if (t.empty()) st.current.font.reset();
          else st.current.font = to_utf8(t);
        } else if (L == 'S') {
          // Stacked text is written inline with a slash, set off by a space from what precedes it:
          // "3\S1#2;" becomes "3 1/2".
          MTextParagraph& p = st.paragraphs.back();
          if (!p.empty() && !p.back().text.empty() && !is_white(p.back().text.back())) add(U' ');
          for (char32_t k : param) add(k == '^' || k == '#' ? U'/' : k);
        }
        continue;
      }
      default:
        add(L);
        i += 2;
        continue;
    }
  }
  // A member of a local is not moved implicitly on return, so without std::move the list would be
  // copied.
  return std::move(st.paragraphs);
}

}  // namespace tw2::cad
