/*
 * Reads a schematic's paper size and title block, then draws the default drawing sheet around the
 * page: a double frame, edge rulers, and the title block at the bottom right. The two readers turn
 * the parsed tree into a PageSize and a KicadTitleBlock, and draw_worksheet takes both along with
 * the tree. Sheet positions are offsets from one of four page corners, converted to page
 * coordinates just before they reach the sink. Label text passes through expand_worksheet_text,
 * which fills in ${...} variables from the title block and the tree. Nothing is kept between
 * calls, and the repeat loops stop once the sink reports overflow.
 */
#include "tw2/file_metadata/extractors/kicad/schematic_page.hpp"

#include <charconv>
#include <optional>

#include "tw2/cad/text/utf8.hpp"
#include "tw2/file_metadata/extractors/kicad/common_elements.hpp"

namespace tw2::file_metadata::kicad {

namespace {

constexpr DrawColor kWorksheetColor{1, 0x84, 0x00, 0x00};
constexpr double kWorksheetWidth = 0.15;
constexpr double kFrameMargin = 10;

// Corners: 0 top left, 1 bottom right, 2 bottom left, 3 top right.
DrawPoint worksheet_point(const PageSize& page, int corner, double x, double y) {
  // Offsets grow inward from the chosen corner, so one layout fits any page size. On a 297 x 210
  // page, corner 1 with offset (110, 5.5) lands at (177, 194.5).
  switch (corner) {
    case 1: return {page.width - kFrameMargin - x, page.height - kFrameMargin - y};
    case 2: return {kFrameMargin + x, page.height - kFrameMargin - y};
    case 3: return {page.width - kFrameMargin - x, kFrameMargin + y};
    default: return {kFrameMargin + x, kFrameMargin + y};
  }
}

bool inside_frame(const PageSize& page, DrawPoint p) {
  return p.x >= kFrameMargin && p.x <= page.width - kFrameMargin && p.y >= kFrameMargin &&
         p.y <= page.height - kFrameMargin;
}

void draw_worksheet_lines(DrawingSink& sink, const PageSize& page, int corner, DrawPoint step, int count,
                          DrawPoint start, DrawPoint end) {
  // Copies move inward by step until one leaves the frame; count is just an upper limit. With step
  // 50 starting at 50 on a 297 wide page, ticks land at x = 60, 110, 160, 210 and 260, and the
  // sixth at 310 ends the loop. The first copy skips the frame test, so single lines are drawn
  // even on a tiny page.
  for (int i = 0; i < count && !sink.overflowed(); ++i) {
    const double dx = step.x * i, dy = step.y * i;
    const DrawPoint a = worksheet_point(page, corner, start.x + dx, start.y + dy);
    const DrawPoint b = worksheet_point(page, corner, end.x + dx, end.y + dy);
    if (i > 0 && !(inside_frame(page, a) && inside_frame(page, b))) break;
    sink.line(a.x, a.y, b.x, b.y, kWorksheetWidth, kWorksheetColor);
  }
}

// The defaults describe a title block entry: anchored to the bottom right corner and drawn once.
// Ruler labels override corner, step, count and increment. For h_justify, 0 starts the text at the
// position and 1 centres it there.
struct WorksheetText {
  DrawPoint position;
  std::string_view text;
  double size;
  bool bold = false, italic = false;
  std::uint8_t h_justify = 0;
  int corner = 1;
  DrawPoint step{};
  int count = 1;
  bool increment = false;
};

void draw_worksheet_text(DrawingSink& sink, const PageSize& page, const WorksheetText& item,
                         const KicadTitleBlock& block, const SexprNode& root) {
  for (int i = 0; i < item.count && !sink.overflowed(); ++i) {
    const DrawPoint p =
        worksheet_point(page, item.corner, item.position.x + item.step.x * i, item.position.y + item.step.y * i);
    if (i > 0 && !inside_frame(page, p)) break;
    std::string text(item.text);
    // Counting applies to one-character labels. A digit counts as a number, so "1" with i = 9
    // becomes "10", while other characters advance by code point, so "A" with i = 2 becomes "C".
    if (item.increment && text.size() == 1) {
      const char c = text[0];
      if (c >= '0' && c <= '9') {
        text = std::to_string((c - '0') + i);
      } else {
        // Going through unsigned char keeps a byte above 0x7F from sign-extending into a huge
        // code.
        const char32_t code = static_cast<unsigned char>(c) + static_cast<char32_t>(i);
        // Surrogates and values past 0x10FFFF have no valid UTF-8 form, so the run of labels ends
        // there.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) break;
        text.clear();
        tw2::cad::append_utf8(text, code);
      }
    }
    TextStyle style;
    style.size = item.size, style.width = item.size;
    style.color = kWorksheetColor;
    style.bold = item.bold, style.italic = item.italic;
    style.h_justify = item.h_justify, style.v_justify = 1;
    sink.text(expand_worksheet_text(text, block, root), style, p.x, p.y);
  }
}

std::optional<unsigned> comment_number(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text has to be digits that fit an unsigned: "2a", "-1" and an overflowing number all
  // give no value.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

PageSize read_paper_size(const SexprNode& root) {
  const SexprNode* paper = find_child(root, "paper");
  if (!paper) return {};
  auto name_arg = nth_text(*paper, 0);
  if (!name_arg) return {};
  std::string name(*name_arg);
  // Names are matched without regard to ASCII case, so "User" reaches the "USER" branch below.
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static const struct {
    std::string_view name;
    double shorter, longer;
  } sizes[] = {{"A5", 148, 210},         {"A4", 210, 297},        {"A3", 297, 420},         {"A2", 420, 594},
               {"A1", 594, 841},         {"A0", 841, 1189},       {"A", 215.9, 279.4},      {"B", 279.4, 431.8},
               {"C", 431.8, 558.8},      {"D", 558.8, 863.6},     {"E", 863.6, 1117.6},     {"GERBER", 812.8, 812.8},
               {"USLEGAL", 215.9, 355.6}, {"USLETTER", 215.9, 279.4}, {"USLEDGER", 279.4, 431.8}};
  for (const auto& s : sizes)
    if (s.name == name) {
      // Table sizes are landscape unless the portrait flag is set: A4 gives 297 x 210, or 210 x
      // 297 with the flag.
      if (read_kicad_flag(*paper, "portrait") == 1) return {s.shorter, s.longer};
      return {s.longer, s.shorter};
    }
  if (name == "USER") {
    const bool w_present = nth_text(*paper, 1).has_value(), h_present = nth_text(*paper, 2).has_value();
    // A custom page with neither dimension gets a fixed size. Dimensions that are unreadable or
    // outside 1 to 10000 fall through to the default PageSize, and NaN does too because it fails
    // these comparisons.
    if (!w_present && !h_present) return {431.8, 279.4};
    auto w = nth_number(*paper, 1), h = nth_number(*paper, 2);
    if (w && h && *w >= 1 && *w <= 10000 && *h >= 1 && *h <= 10000) return {*w, *h};
  }
  return {};
}

KicadTitleBlock read_title_block(const SexprNode& root) {
  KicadTitleBlock out;
  const SexprNode* tb = find_child(root, "title_block");
  if (!tb) return out;
  auto first = [&](std::string_view child) -> std::string {
    if (const SexprNode* c = find_child(*tb, child))
      if (auto v = nth_text(*c, 0)) return std::string(*v);
    return {};
  };
  out.title = first("title"), out.date = first("date"), out.revision = first("rev"), out.company = first("company");
  // Child 0 is the list's own head, so arguments start at index 1.
  for (std::size_t i = 1; i < tb->children.size(); ++i) {
    const SexprNode& c = tb->children[i];
    if (!head_is(c, "comment")) continue;
    auto n = nth_text(c, 0);
    auto v = nth_text(c, 1);
    if (!n || !v) continue;
    // Comment numbers run from 1 to 4 and are stored at index 0 to 3; others are dropped. When a
    // number is repeated, the last entry wins.
    if (auto k = comment_number(*n); k && *k >= 1 && *k <= 4) out.comments[*k - 1] = *v;
  }
  return out;
}

std::string expand_worksheet_text(std::string_view text, const KicadTitleBlock& block, const SexprNode& root) {
  // An empty string and no value mean different things here: an empty string makes the placeholder
  // vanish, while nullopt leaves it in the output as written.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "#" || name == "##") return "1";
    if (name == "TITLE") return block.title;
    if (name == "ISSUE_DATE") return block.date;
    if (name == "REVISION") return block.revision;
    if (name == "COMPANY") return block.company;
    if (name.size() == 8 && name.starts_with("COMMENT") && name[7] >= '1' && name[7] <= '4')
      return block.comments[name[7] - '1'];
    if (name == "PAPER") {
      const SexprNode* paper = find_child(root, "paper");
      if (!paper) return "A4";
      return std::string(nth_text(*paper, 0).value_or(""));
    }
    if (name == "FILENAME" || name == "SHEETPATH") return std::string();
    if (name == "KICAD_VERSION") {
      const SexprNode* g = find_child(root, "generator_version");
      auto v = g ? nth_text(*g, 0) : std::nullopt;
      return v ? "KiCad " + std::string(*v) : std::string();
    }
    return std::nullopt;
  };
  std::string out;
  std::size_t pos = 0;
  // One pass from left to right: "Id: ${#}/${##}" becomes "Id: 1/1". Substituted values are not
  // scanned again, so a title containing "${TITLE}" cannot cause endless expansion. Text is copied
  // only after a closing brace is found, which leaves an unclosed "${" to the final append.
  while (true) {
    const auto open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    if (auto v = value(text.substr(open + 2, close - open - 2)))
      out += *v;
    else
      out.append(text.substr(open, close - open + 1));
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

void draw_worksheet(DrawingSink& sink, const PageSize& page, const KicadTitleBlock& block, const SexprNode& root) {
  sink.select_layer(0);
  const double w = page.width, h = page.height;
  const Stroke stroke{kWorksheetWidth, kWorksheetColor};
  sink.polyline({{10, 10}, {w - 10, 10}, {w - 10, h - 10}, {10, h - 10}}, true, stroke, std::nullopt);
  // The inner frame starts at 12 and the outer one ends at w - 10, so its corner lies within the
  // outer frame from a side of 22 upward.
  if (w >= 22 && h >= 22)
    sink.polyline({{12, 12}, {w - 12, 12}, {w - 12, h - 12}, {12, h - 12}}, true, stroke, std::nullopt);
  // Corners 0 and 2 put column ticks on the top and bottom edges; corners 0 and 3 below put row
  // ticks on the left and right edges.
  for (int corner : {0, 2}) draw_worksheet_lines(sink, page, corner, {50, 0}, 30, {50, 2}, {50, 0});
  for (int corner : {0, 3}) draw_worksheet_lines(sink, page, corner, {0, 50}, 30, {0, 50}, {2, 50});
  for (int corner : {0, 2})
    draw_worksheet_text(sink, page, {{25, 1}, "1", 1.3, false, false, 0, corner, {50, 0}, 100, true}, block, root);
  for (int corner : {0, 3})
    draw_worksheet_text(sink, page, {{1, 25}, "A", 1.3, false, false, 1, corner, {0, 50}, 100, true}, block, root);
  sink.polyline({{w - 120, h - 44}, {w - 12, h - 44}, {w - 12, h - 12}, {w - 120, h - 12}}, true, stroke,
                std::nullopt);
  // Offsets from the bottom right frame corner, so x = 110 and x = 2 meet the left and right sides
  // of the box drawn above at w - 120 and w - 12.
  static const DrawPoint lines[][2] = {{{110, 5.5}, {2, 5.5}},   {{110, 8.5}, {2, 8.5}}, {{110, 12.5}, {2, 12.5}},
                                       {{110, 18.5}, {2, 18.5}}, {{90, 8.5}, {90, 5.5}}, {{26, 8.5}, {26, 2}}};
  for (const auto& l : lines) draw_worksheet_lines(sink, page, 1, {0, 0}, 1, l[0], l[1]);
  static const WorksheetText texts[] = {
      {{109, 4.1}, "${KICAD_VERSION}", 1.5},
      {{109, 6.9}, "Size: ${PAPER}", 1.5},
      {{24, 4.1}, "Id: ${#}/${##}", 1.5},
      {{87, 6.9}, "Date: ${ISSUE_DATE}", 1.5},
      {{24, 6.9}, "Rev: ${REVISION}", 1.5, true},
      {{109, 10.7}, "Title: ${TITLE}", 2, true, true},
      {{109, 14.3}, "File: ${FILENAME}", 1.5},
      {{109, 17}, "Sheet: ${SHEETPATH}", 1.5},
      {{109, 20}, "${COMPANY}", 1.5, true},
      {{109, 23}, "${COMMENT1}", 1.5},
      {{109, 26}, "${COMMENT2}", 1.5},
      {{109, 29}, "${COMMENT3}", 1.5},
      {{109, 32}, "${COMMENT4}", 1.5},
  };
  for (const auto& t : texts) draw_worksheet_text(sink, page, t, block, root);
}

}  // namespace tw2::file_metadata::kicad
