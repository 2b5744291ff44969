#pragma once
// Drawing text services: decoding the control codes of single-line text,
// laying one line of text out into glyph contours in drawing coordinates,
// adding them to the scene as one filled primitive, and parsing MTEXT values
// into paragraphs of uniformly formatted runs. All operations are total.
// Used by the one thread that walks a drawing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw2/cad/scene.hpp"
#include "tw2/cad/text/fonts.hpp"

namespace tw2::cad {

// Code points of a drawing string: UTF-8, with bytes that are not valid
// UTF-8 taken as Latin-1 (older drawings store their code page's bytes).
std::u32string to_code_points(std::string_view text);
std::string to_utf8(std::u32string_view text);

struct PercentCode {
  enum class Kind { NotCode, NoOutput, CodePoint };
  Kind kind = Kind::NotCode;
  char32_t code_point = 0;
  std::size_t consumed = 0;
};

// "%%" codes: %%%, %%c, %%d, %%p, the %%k/%%o/%%u toggles and %%nnn.
PercentCode percent_code_at(std::u32string_view chars, std::size_t index);
// The four hexadecimal digits after "\U+", when they form a scalar value.
std::optional<char32_t> unicode_escape_value(std::u32string_view chars);
std::string decode_text_codes(std::string_view text);

// The character's glyph, else a space for white space, else "?".
std::shared_ptr<const GlyphOutline> glyph_with_fallback(const LoadedFace& face, char32_t c);

struct TextLine {
  std::optional<Point2> alignment_point;
  std::string text;  // decoded
  std::shared_ptr<LoadedFace> face;
  double height = 0;        // capital height, drawing units
  double width_factor = 1;  // <= 0 counts as 1
  double oblique = 0;       // radians
  Point2 insertion;
  double rotation = 0;  // radians
  std::uint8_t backward = 0;
  std::uint8_t upside_down = 0;
  std::uint8_t vertical_alignment = 0;    // 0 baseline, 1 bottom, 2 middle, 3 top
  std::uint8_t horizontal_alignment = 0;  // 0 left, 1 center, 2 right, 3 aligned, 4 middle, 5 fit
  // A line whose glyph outlines would pass this many path points lays out
  // to nothing (see `layout_text_line`): the scene would refuse it, and a
  // line of a million characters would be outlined whole first.
  std::uint64_t max_points = std::numeric_limits<std::uint64_t>::max();
};

// Path points a contour compiles to: its start, 1 per line, 3 per cubic.
std::uint64_t contour_points(const Contour& c);

// The line's glyph contours in drawing coordinates. Nothing, with
// `*over_points` set, when they would pass `line.max_points`.
std::vector<Contour> layout_text_line(const TextLine& line, bool* over_points = nullptr);

enum class TextOutcome { Drawn, Skipped, NoContours };
inline constexpr std::string_view kNoContours = "geometry produces no drawable contours";

// Maps the contours and adds them as one primitive drawn with `stroke`:
// skipped when there are none or when this call used up the builder's
// budget, no contours when nothing was added otherwise.
TextOutcome emit_mapped_contours(SceneBuilder& builder, const std::vector<Contour>& contours,
                                 const Affine2& transform, const DrawStyle& style, const StrokeSpec& stroke);

// Maps the contours and adds them as one even-odd filled primitive.
TextOutcome emit_text_contours(SceneBuilder& builder, const std::vector<Contour>& contours,
                               const Affine2& transform, const DrawStyle& style);

struct MTextHeight {
  enum class Kind { None, Absolute, Factor };
  Kind kind = Kind::None;
  double value = 0;
  bool operator==(const MTextHeight&) const = default;
};

struct MTextColour {
  enum class Kind { None, Index, True };
  Kind kind = Kind::None;
  std::uint16_t index = 0;
  Rgb rgb;
  bool operator==(const MTextColour& o) const {
    if (kind != o.kind) return false;
    if (kind == Kind::Index) return index == o.index;
    if (kind == Kind::True) return rgb == o.rgb;
    return true;
  }
};

struct MTextFormat {
  std::optional<double> width_factor;
  std::optional<double> oblique_degrees;
  MTextHeight height;
  std::optional<std::string> font;
  MTextColour colour;
  bool operator==(const MTextFormat&) const = default;
};

struct TextRun {
  MTextFormat format;
  std::u32string text;
};

using MTextParagraph = std::vector<TextRun>;

struct MTextState {
  MTextFormat current;
  std::vector<MTextParagraph> paragraphs{MTextParagraph{}};  // never empty
};

// Adds `c` to the last run of the last paragraph when that run has the
// current formatting, else starts a run. A state without a paragraph is a
// programming error and ends the process.
void append_text_char(MTextState& state, char32_t c);
std::vector<MTextParagraph> parse_mtext(std::string_view value);

}  // namespace tw2::cad
