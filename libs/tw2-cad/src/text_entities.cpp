/*
 * Draws single-line text, attributes and MTEXT from their DXF groups into the scene. Both entry
 * points resolve the text style and a font first and give a diagnostic when no face can be loaded.
 * draw_text fills in a TextLine and leaves the geometry to layout_text_line, whereas draw_mtext
 * breaks, aligns and places the glyphs itself. Either one stops the scene builder when the
 * outlines would exceed the points it has left.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "checked_int.hpp"
#include "tw2/cad/geometry.hpp"
#include "tw2/cad/text/layout.hpp"
#include "tw2/cad/walk.hpp"

namespace tw2::cad {

namespace {

constexpr double kTextDeg = std::numbers::pi / 180;

struct StyleInfo {
  std::string family, font_file;
  double width_factor = 1, fixed_height = 0, oblique = 0;  // oblique in radians
};

// An empty name means the "Standard" style. If the style is not found, the defaults remain, and
// the empty font names lead the font cache to its fallbacks.
StyleInfo text_style_info(const DxfDocument& doc, std::string_view name) {
  StyleInfo s;
  if (const DxfTextStyle* st = doc.text_style(name.empty() ? "Standard" : name)) {
    s.family = st->family;
    s.font_file = st->font_file;
    s.width_factor = st->width_factor > 0 ? st->width_factor : 1.0;
    s.fixed_height = st->fixed_height;
    s.oblique = st->oblique_degrees * kTextDeg;
  }
  return s;
}

EntityOutcome from_text(TextOutcome o) {
  switch (o) {
    case TextOutcome::Drawn: return EntityOutcome::drawn();
    case TextOutcome::Skipped: return EntityOutcome::skipped();
    default: return EntityOutcome::diagnostic(kNoContours);
  }
}

// isnormal rules out zero, subnormal numbers, infinity and NaN, so the result can be used as a
// size or a limit.
bool text_positive_normal(double v) { return std::isnormal(v) && v > 0; }

// Without an override the entity's colour passes through untouched, even white. An override that
// comes out white is turned black, as is an index outside 1 to 255.
Rgb override_colour(const MTextColour& c, Rgb entity) {
  Rgb out = entity;
  if (c.kind == MTextColour::Kind::Index) out = c.index == 0 || c.index > 255 ? Rgb{0, 0, 0} : aci_colour(static_cast<std::uint8_t>(c.index));
  else if (c.kind == MTextColour::Kind::True) out = c.rgb;
  else return entity;
  if (out == Rgb{255, 255, 255}) return {0, 0, 0};
  return out;
}

// One laid-out glyph. hscale and vscale turn font units into drawing units, shear is the tangent
// of the slant, and height is kept for the line spacing.
struct GlyphRecord {
  std::shared_ptr<const GlyphOutline> glyph;
  double hscale, vscale, shear, height;
  MTextColour colour;
  bool space;
};

// The MTEXT value: the continuation chunks (3) followed by the last one (1).
std::string mtext_value(const DxfEntity& e) {
  std::string v;
  for (const auto& g : e.groups)
    if (g.code == 3) v += g.text();
  v += e.text(1);
  return v;
}

}  // namespace

EntityOutcome draw_text(WalkState& walk, const DxfEntity& e, const Affine2& t, const DrawStyle& style,
                        bool attribute) {
  StyleInfo info = text_style_info(walk.doc, e.text(7));
  auto face = walk.fonts.resolve_text_font(info.family, info.font_file);
  if (!face) return EntityOutcome::diagnostic(attribute ? "ATTRIB without a usable font" : "TEXT without a usable font");
  TextLine line;
  line.face = face;
  line.text = decode_text_codes(e.text(1));
  double h = e.num(40);
  // The entity's own height wins over the style's. If neither is positive, the layout returns no
  // contours and the entity counts as skipped.
  line.height = h > 0 ? h : info.fixed_height;
  double wf = e.num(41, 0);
  line.width_factor = wf > 0 ? wf : info.width_factor;
  line.rotation = e.num(50) * kTextDeg;
  // A TEXT keeps its own slant (0 when the group is absent); only MTEXT takes the style's.
  line.oblique = e.num(51) * kTextDeg;
  line.insertion = {e.num(10), e.num(20)};
  Point3 second = e.point(11);
  // An attribute's second point counts only when it is not the origin, while for TEXT the presence
  // of the group is enough.
  bool has_second = attribute ? (second.x != 0 || second.y != 0 || second.z != 0) : e.find(11) != nullptr;
  if (has_second) line.alignment_point = Point2{second.x, second.y};
  // Bit 2 mirrors the text backward and bit 4 turns it upside down; a value of 6 does both.
  int gen = int_or(e.num(71), 0);
  line.backward = (gen & 2) ? 1 : 0;
  line.upside_down = (gen & 4) ? 1 : 0;
  // Clamping comes before the conversion, so an out-of-range value such as 7 is treated as 5.
  line.horizontal_alignment = int_or<std::uint8_t>(std::clamp(e.num(72), 0.0, 5.0), 0);
  line.vertical_alignment = int_or<std::uint8_t>(std::clamp(e.num(attribute ? 74 : 73), 0.0, 3.0), 0);
  line.max_points = walk.builder.points_left();
  Affine2 full = compose_affine(t, ocs_transform(e.extrusion(), e.num(30)));
  bool over = false;
  auto contours = layout_text_line(line, &over);
  if (over) {
    walk.builder.stop();
    return EntityOutcome::skipped();
  }
  return from_text(emit_text_contours(walk.builder, contours, full, style));
}

// Works in stages: runs become glyph records, paragraphs are broken into lines, the lines get
// baselines and widths, and only then are contours made, grouped by colour. Until the final
// transform all positions are relative to the insertion point, with y pointing up.
EntityOutcome draw_mtext(WalkState& walk, const DxfEntity& e, const Affine2& t, const DrawStyle& style) {
  StyleInfo info = text_style_info(walk.doc, e.text(7));
  auto base = walk.fonts.resolve_text_font(info.family, info.font_file);
  if (!base) return EntityOutcome::diagnostic("MTEXT without a usable font");
  double h = e.num(40);
  double base_height = h > 0 ? h : info.fixed_height;
  if (!text_positive_normal(base_height)) return EntityOutcome::skipped();

  std::vector<std::vector<GlyphRecord>> paragraphs;
  for (const auto& para : parse_mtext(mtext_value(e))) {
    auto& out = paragraphs.emplace_back();
    for (const auto& run : para) {
      std::shared_ptr<LoadedFace> face = base;
      if (run.format.font) {
        const std::string& f = *run.format.font;
        // A dot in the font name marks it as a file name. If the override cannot be resolved, the
        // run keeps the base font.
        auto o = f.find('.') != std::string::npos ? walk.fonts.resolve_text_font("", f)
                                                  : walk.fonts.resolve_text_font(f, "");
        if (o) face = o;
      }
      double height = base_height;
      if (run.format.height.kind == MTextHeight::Kind::Factor) height = base_height * run.format.height.value;
      if (run.format.height.kind == MTextHeight::Kind::Absolute) height = run.format.height.value;
      double wf = run.format.width_factor.value_or(info.width_factor);
      if (!(wf > 0)) wf = 1.0;
      double oblique = run.format.oblique_degrees ? *run.format.oblique_degrees * kTextDeg : info.oblique;
      // MTEXT scales by the em size, whereas layout_text_line scales by the capital height, so the
      // same nominal height gives different letter sizes.
      double v = height / face->units_per_em();
      for (char32_t c : run.text) {
        auto g = glyph_with_fallback(*face, c);
        if (!g) continue;
        // Only U+0020 is a place to break, so a no-break space holds its neighbours together.
        out.push_back({g, v * wf, v, std::tan(oblique), height, run.format.colour, c == U' '});
      }
    }
  }

  // Lines, broken at spaces to the reference width when there is one.
  double ref = e.num(41);
  std::vector<std::vector<GlyphRecord>> lines;
  for (auto& para : paragraphs) {
    if (!text_positive_normal(ref)) {
      lines.push_back(std::move(para));
      continue;
    }
    std::vector<GlyphRecord> cur;
    double width = 0;
    for (auto& g : para) {
      double adv = g.glyph->advance * g.hscale;
      // Spaces may hang over the width; only a visible glyph causes a break. With a width of 10
      // and glyphs 3 wide, the "c" in "ab cd" would reach 12, so "ab " ends its line and "c"
      // starts the next. A word with no space before it on the line is left to run over.
      if (!g.space && width + adv > ref) {
        auto last_space = std::find_if(cur.rbegin(), cur.rend(), [](const GlyphRecord& r) { return r.space; });
        if (last_space != cur.rend()) {
          auto cut = last_space.base();  // first glyph after the space
          std::vector<GlyphRecord> rest(cut, cur.end());
          cur.erase(cut, cur.end());
          lines.push_back(std::move(cur));
          cur = std::move(rest);
          width = 0;
          // The part of the word carried over already takes up room on the new line.
          for (const auto& r : cur) width += r.glyph->advance * r.hscale;
        }
      }
      width += adv;
      cur.push_back(std::move(g));
    }
    lines.push_back(std::move(cur));
  }

  double spacing = e.num(44) > 0 ? e.num(44) : 1.0;
  std::vector<double> baselines, widths;
  double baseline = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    double lh = 0;
    for (const auto& g : lines[i]) lh = std::max(lh, g.height);
    // An empty line has no glyph to measure but still takes up space.
    if (!(lh > 0)) lh = base_height;
    // The first baseline lies one line height below the insertion point, and each later one 5/3 of
    // its own line's height further down. With height 3 and spacing 1 they are -3, -8 and -13.
    baseline = i == 0 ? -lh : baseline - spacing * 5.0 / 3.0 * lh;
    baselines.push_back(baseline);
    // Trailing spaces are left out of the width, so they do not shift centred or right-aligned
    // lines.
    std::size_t end = lines[i].size();
    while (end > 0 && lines[i][end - 1].space) --end;
    double w = 0;
    for (std::size_t k = 0; k < end; ++k) w += lines[i][k].glyph->advance * lines[i][k].hscale;
    widths.push_back(w);
  }
  int attach = int_or(e.num(71, 1), 1);
  double total = baselines.empty() ? 0 : std::abs(baselines.back());
  // Attachments 4 to 6 raise the block by half the depth of the last baseline and 7 to 9 by all of
  // it. Baselines -3 and -8 become 5 and 0 for attachment 7.
  double voff = (attach >= 4 && attach <= 6) ? total / 2 : (attach >= 7 && attach <= 9) ? total : 0;

  Point3 ins = e.point(10);
  // A direction vector, when present, takes precedence over the rotation angle.
  double rotation = e.find(11) ? std::atan2(e.num(21), e.num(11)) : e.num(50) * kTextDeg;
  Affine2 place = compose_affine(compose_affine(t, ocs_transform(e.extrusion(), 0)),
                                 compose_affine(Affine2::translate(ins.x, ins.y), Affine2::rotate(rotation)));
  // Glyph contours per colour override, in order of first appearance.
  std::vector<std::pair<MTextColour, std::vector<Contour>>> groups;
  // As for a single line: outlines that would pass what the scene admits
  // are refused before any is made.
  std::uint64_t points = 0;
  for (const auto& line : lines)
    for (const auto& g : line)
      for (const auto& c : g.glyph->contours) points += contour_points(c);
  if (points > walk.builder.points_left()) {
    walk.builder.stop();
    return EntityOutcome::skipped();
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    double hoff = 0;
    if (attach == 2 || attach == 5 || attach == 8) hoff = -widths[i] / 2;
    if (attach == 3 || attach == 6 || attach == 9) hoff = -widths[i];
    if (attach < 1 || attach > 9) voff = 0;
    double pen = 0;
    for (const auto& g : lines[i]) {
      Affine2 m{g.hscale, 0, g.vscale * g.shear, g.vscale, pen + hoff, baselines[i] + voff};
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == g.colour; });
      if (it == groups.end()) {
        groups.push_back({g.colour, {}});
        it = groups.end() - 1;
      }
      for (const auto& c : g.glyph->contours) it->second.push_back(m.apply(c));
      pen += g.glyph->advance * g.hscale;
    }
  }
  bool any = false;
  for (const auto& [colour, contours] : groups) {
    DrawStyle s = style;
    s.colour = override_colour(colour, style.colour);
    // The compound assignment always evaluates its right side, so every colour group is emitted
    // even after one has been drawn.
    any |= emit_text_contours(walk.builder, contours, place, s) == TextOutcome::Drawn;
  }
  return any ? EntityOutcome::drawn() : EntityOutcome::skipped();
}

}  // namespace tw2::cad
