/*
 * Reads an aperture macro and later draws it for a given set of parameters. parse_aperture_macro
 * turns the words of an AM command into statements that hold expression trees, with ExprParser
 * reading each expression. instantiate_macro then runs those statements in file order, keeping
 * variables in a map and passing evaluated parameters to build_primitive, which returns outlines
 * in millimetres. A bad statement is noted in a ProblemList and skipped, so the rest of the macro
 * still draws; parsing fails outright only when the AM command or its name is absent.
 */
#include "tw2/file_metadata/extractors/gerber/macro.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <numbers>

#include "text_format.hpp"
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"
#include "tw2/file_metadata/extractors/gerber/geometry.hpp"

namespace tw2::file_metadata::gerber {

namespace {

using Unexpected = std::unexpected<std::string>;

std::string tick(std::string_view text) { return "`" + std::string(text) + "`"; }

// Quotes text taken from the file, shortened so a huge token cannot bloat a message.
std::string quoted(std::string_view text) { return tick(quote_statement(text)); }

// Accepts one leading plus and then digits only: "+12" gives 12, while "+", "-1" and a number too
// large for 64 bits give nothing.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Recursive descent parser in which each level calls the tighter one: sum, product, factor,
// primary, and back to sum inside parentheses. "1+2x3" becomes a sum of 1 and the product of 2 and
// 3. The text is only viewed, so it must outlive the parser. White space is not skipped and counts
// as an unexpected character.
class ExprParser {
 public:
  explicit ExprParser(std::string_view text) : text_(text) {}

  std::expected<MacroExpr, std::string> parse() {
    auto e = sum();
    if (!e) return e;
    // Anything left over is an error, as in "1)" where sum stops at the parenthesis.
    if (pos_ < text_.size()) return Unexpected(unexpected_here());
    return e;
  }

 private:
  // Steps over a whole code point so the message does not split a multi-byte character. The
  // position must be inside the text.
  std::string unexpected_here() const {
    std::size_t p = pos_;
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size());
    next_code_point(bytes, p);
    return "unexpected " + tick(text_.substr(pos_, p - pos_)) + " in " + tick(quote_statement(text_));
  }

  // Keeps all terms in one flat list with a flag for subtraction, which preserves left-to-right
  // order: "5-2-1" is stored as 5, minus 2, minus 1 and evaluates to 2.
  std::expected<MacroExpr, std::string> sum() {
    auto first = product();
    if (!first) return first;
    MacroExpr node;
    node.kind = MacroExpr::Kind::sum;
    node.terms.push_back({false, std::make_unique<MacroExpr>(std::move(*first))});
    while (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      const bool minus = text_[pos_++] == '-';
      auto next = product();
      if (!next) return next;
      node.terms.push_back({minus, std::make_unique<MacroExpr>(std::move(*next))});
    }
    // A lone term is returned without a wrapper, which keeps the tree, and the cost counted from
    // it, small.
    if (node.terms.size() == 1) return std::move(*node.terms[0].expr);
    return node;
  }

  // Works like sum, with the flag marking division: "8/2x3" divides first and gives 12.
  std::expected<MacroExpr, std::string> product() {
    auto first = factor();
    if (!first) return first;
    MacroExpr node;
    node.kind = MacroExpr::Kind::product;
    node.terms.push_back({false, std::make_unique<MacroExpr>(std::move(*first))});
    while (pos_ < text_.size() && (text_[pos_] == 'x' || text_[pos_] == 'X' || text_[pos_] == '/')) {
      const bool divide = text_[pos_++] == '/';
      auto next = factor();
      if (!next) return next;
      node.terms.push_back({divide, std::make_unique<MacroExpr>(std::move(*next))});
    }
    if (node.terms.size() == 1) return std::move(*node.terms[0].expr);
    return node;
  }

  // Each minus flips the sign and a plus changes nothing, so "--3" is 3. The sign binds before
  // multiplication, making "-2x3" the product of -2 and 3. Reading signs in a loop means a long
  // run of them adds no recursion.
  std::expected<MacroExpr, std::string> factor() {
    bool negate = false;
    while (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) negate ^= text_[pos_++] == '-';
    auto p = primary();
    if (!p || !negate) return p;
    MacroExpr node;
    node.kind = MacroExpr::Kind::negation;
    node.terms.push_back({false, std::make_unique<MacroExpr>(std::move(*p))});
    return node;
  }

  std::expected<MacroExpr, std::string> primary() {
    if (pos_ >= text_.size()) return Unexpected(tick(quote_statement(text_)) + " ends too early");
    const char c = text_[pos_];
    MacroExpr node;
    if ((c >= '0' && c <= '9') || c == '.') {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '.')) ++pos_;
      // Digits and dots are taken as one run, so "1.2.3" is refused as a whole, because the
      // conversion stops before the second dot. A single "." is refused too.
      const std::string_view run = text_.substr(start, pos_ - start);
      double v = 0;
      auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), v, std::chars_format::fixed);
      // A run too small for a double still reads as a finite number (0); one
      // too large reads as infinity and is refused.
      const bool out_of_range = ec == std::errc::result_out_of_range;
      if (out_of_range) v = c_strtod(run);
      if ((ec != std::errc() && !out_of_range) || end != run.data() + run.size() || !std::isfinite(v))
        return Unexpected(quoted(run) + " is not a number");
      node.number = v;
      return node;
    }
    if (c == '$') {
      // Starts after the dollar sign, so a bare "$" leaves no digits and is refused by parse_u64.
      const std::size_t start = ++pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      const std::string_view digits = text_.substr(start, pos_ - start);
      auto v = parse_u64(digits);
      if (!v) return Unexpected(quoted("$" + std::string(digits)) + " is not a variable");
      node.kind = MacroExpr::Kind::variable;
      node.variable = *v;
      return node;
    }
    if (c == '(') {
      // Limits how deep the calls can recurse, since each open parenthesis goes through all the
      // levels again.
      if (depth_ >= kMaxParenthesisDepth) return Unexpected("parentheses nested too deeply");
      ++pos_;
      ++depth_;
      auto inner = sum();
      --depth_;
      if (!inner) return inner;
      if (pos_ >= text_.size() || text_[pos_] != ')') return Unexpected("a `(` is not closed");
      ++pos_;
      return inner;
    }
    return Unexpected(unexpected_here());
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// --- primitives -----------------------------------------------------------

using Built = std::expected<std::vector<MacroPrimitive>, std::string>;
constexpr const char* kOutOfRange = "its shape is outside the range that can be drawn";

// Finishes the builder's path as a single primitive. Callers that make several pieces go on using
// the same builder, so they rely on it being empty after this.
Built one(bool exposure, PathBuilder& builder, FillRule rule = FillRule::non_zero) {
  auto path = builder.finish();
  if (!path) return Unexpected(kOutOfRange);
  return std::vector<MacroPrimitive>{{exposure, rule, std::move(*path)}};
}

// Turns every corner about the macro's origin, not about the shape's own centre, so a shape placed
// off the origin also moves.
void polygon(PathBuilder& b, const std::vector<Point>& pts, double rotation) {
  for (std::size_t k = 0; k < pts.size(); ++k) {
    Point p = rotate_point(pts[k], rotation);
    if (k == 0)
      b.move_to(p.x, p.y);
    else
      b.line_to(p.x, p.y);
  }
  b.close();
}

void rectangle(PathBuilder& b, double x0, double y0, double x1, double y1, double rotation) {
  polygon(b, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, rotation);
}

// Rounded halves away from zero; a count between -0.5 and 0 is 0, not -0.
double rounded_count(double v) { return std::round(v) + 0.0; }

std::string needs(std::size_t need, std::size_t have) {
  return "it needs " + std::to_string(need) + " parameters and has " + std::to_string(have);
}

// An error means the primitive is skipped with that reason, while an empty list means it is valid
// but has no area to draw. The parameters are taken by value because they are converted to
// millimetres in place.
Built build_primitive(std::uint32_t code, std::vector<double> p, Unit unit) {
  auto require = [&](std::size_t n) -> std::optional<std::string> {
    if (p.size() < n) return needs(n, p.size());
    return std::nullopt;
  };
  // The indexes passed in must name lengths only; exposures, counts and angles have to stay as
  // they are. With inches, a width of 0.1 becomes 2.54.
  auto scale = [&](std::initializer_list<std::size_t> idx) {
    if (unit != Unit::inch) return;
    for (auto i : idx)
      if (i < p.size()) p[i] *= 25.4;
  };
  // The rotation comes last and may be left out, in which case it is 0. That is why the required
  // counts below do not include it.
  auto rot = [&](std::size_t i) { return i < p.size() ? p[i] : 0.0; };
  PathBuilder b;
  switch (code) {
    case 1: {
      if (auto e = require(4)) return Unexpected(*e);
      scale({1, 2, 3});
      if (p[1] < 0) return Unexpected("the diameter is negative");
      if (p[1] == 0) return std::vector<MacroPrimitive>{};
      // Only the centre needs turning, as a circle looks the same at any angle.
      append_circle(b, rotate_point({p[2], p[3]}, rot(4)), p[1] / 2);
      return one(p[0] != 0, b);
    }
    case 2:
    case 20: {
      if (auto e = require(6)) return Unexpected(*e);
      scale({1, 2, 3, 4, 5});
      if (p[1] < 0) return Unexpected("the width is negative");
      const Point s{p[2], p[3]}, e{p[4], p[5]};
      // Leaving early here also keeps the zero length of a line with equal ends out of the
      // division below.
      if (p[1] == 0 || s == e) return std::vector<MacroPrimitive>{};
      const double dx = e.x - s.x, dy = e.y - s.y, len = std::hypot(dx, dy);
      // Half the width, at right angles to the line. A width of 2 from (0,0) to (4,0) gives (0,1),
      // so the corners are (0,1), (4,1), (4,-1) and (0,-1).
      const Point n{p[1] / 2 * -dy / len, p[1] / 2 * dx / len};
      polygon(b, {{s.x + n.x, s.y + n.y}, {e.x + n.x, e.y + n.y}, {e.x - n.x, e.y - n.y}, {s.x - n.x, s.y - n.y}},
              rot(6));
      return one(p[0] != 0, b);
    }
    case 21:
    case 22: {
      if (auto e = require(5)) return Unexpected(*e);
      scale({1, 2, 3, 4});
      if (p[1] < 0 || p[2] < 0) return Unexpected("the width or height is negative");
      if (p[1] == 0 || p[2] == 0) return std::vector<MacroPrimitive>{};
      const double w = p[1], h = p[2];
      // Code 21 takes the position as the centre and code 22 as the corner with the lowest x and
      // y. For 4 by 2 at (1,1), the first spans x from -1 to 3 and y from 0 to 2, the second x
      // from 1 to 5 and y from 1 to 3.
      if (code == 21)
        rectangle(b, p[3] - w / 2, p[4] - h / 2, p[3] + w / 2, p[4] + h / 2, rot(5));
      else
        rectangle(b, p[3], p[4], p[3] + w, p[4] + h, rot(5));
      return one(p[0] != 0, b);
    }
    case 4: {
      if (auto e = require(2)) return Unexpected(*e);
      const double n = rounded_count(p[1]);
      // Tested while still a double, so a huge or negative value never reaches the integer cast.
      if (!(n >= 3 && n <= 5000))
        return Unexpected("an outline needs 3 to 5000 segments and has " + shortest(n));
      const std::size_t count = static_cast<std::size_t>(n);
      // An outline of n segments lists n + 1 points. For 3 segments that is 2 leading values and 8
      // coordinates, 10 in all, which leaves the optional rotation at index 10.
      if (auto e = require(2 * count + 4)) return Unexpected(*e);
      std::vector<Point> pts;
      // The number of coordinates depends on the count, so they are converted here rather than
      // through scale.
      const double f = unit == Unit::inch ? 25.4 : 1.0;
      for (std::size_t k = 0; k <= count; ++k) pts.push_back({p[2 + 2 * k] * f, p[3 + 2 * k] * f});
      polygon(b, pts, rot(2 * count + 4));
      return one(p[0] != 0, b);
    }
    case 5: {
      if (auto e = require(5)) return Unexpected(*e);
      const double n = rounded_count(p[1]);
      if (!(n >= 3 && n <= 12)) return Unexpected("a polygon needs 3 to 12 vertices and has " + shortest(n));
      scale({2, 3, 4});
      if (p[4] < 0) return Unexpected("the diameter is negative");
      if (p[4] == 0) return std::vector<MacroPrimitive>{};
      std::vector<Point> pts;
      for (int i = 0; i < static_cast<int>(n); ++i) {
        // The first vertex lies on the positive x side of the centre, at half the diameter. Four
        // vertices with diameter 2 around the origin are (1,0), (0,1), (-1,0) and (0,-1).
        const auto [s, c] = sincos_degrees(360.0 * i / n);
        pts.push_back({p[2] + p[4] / 2 * c, p[3] + p[4] / 2 * s});
      }
      polygon(b, pts, rot(5));
      return one(p[0] != 0, b);
    }
    case 6: {
      if (auto e = require(8)) return Unexpected(*e);
      // Index 5 is the number of rings, not a length, so it is left out. This primitive has no
      // exposure value, and its pieces are always on.
      scale({0, 1, 2, 3, 4, 6, 7});
      if (p[2] < 0 || p[3] < 0 || p[4] < 0 || p[6] < 0 || p[7] < 0) return Unexpected("a size is negative");
      // The clamp bounds the loop below and makes the cast to int valid.
      const double rings = std::clamp(std::round(p[5]), 0.0, 100.0);
      const Point c = rotate_point({p[0], p[1]}, rot(8));
      const double t = p[3], g = p[4];
      std::vector<MacroPrimitive> out;
      if (t > 0) {
        for (int k = 0; k < static_cast<int>(rings); ++k) {
          // Each ring's outer diameter shrinks by twice the thickness plus gap. From 10 with
          // thickness 1 and gap 1 the rings have diameters 10, 6 and 2, and the next would be
          // negative, which ends the loop.
          const double d = p[2] - 2 * k * (t + g);
          if (!(d > 0)) break;
          append_circle(b, c, d / 2);
          // The even-odd rule turns this second circle into a hole. When the ring is too thin to
          // have one, it stays a solid disc, like the one of diameter 2 above.
          if (d - 2 * t > 0) append_circle(b, c, (d - 2 * t) / 2);
          auto ring = one(true, b, FillRule::even_odd);
          if (!ring) return ring;
          out.push_back(std::move((*ring)[0]));
        }
      }
      if (p[6] > 0 && p[7] > 0) {
        const double ct = p[6], cl = p[7];
        // The two bars are separate pieces and use the unrotated centre, because rectangle applies
        // the rotation itself.
        rectangle(b, p[0] - cl / 2, p[1] - ct / 2, p[0] + cl / 2, p[1] + ct / 2, rot(8));
        auto h = one(true, b);
        if (!h) return h;
        rectangle(b, p[0] - ct / 2, p[1] - cl / 2, p[0] + ct / 2, p[1] + cl / 2, rot(8));
        auto v = one(true, b);
        if (!v) return v;
        out.push_back(std::move((*h)[0]));
        out.push_back(std::move((*v)[0]));
      }
      return out;
    }
    case 7: {
      if (auto e = require(5)) return Unexpected(*e);
      scale({0, 1, 2, 3, 4});
      const double ro = p[2] / 2, ri = p[3] / 2, c = p[4] / 2;
      // The gap's corner at (c, c) must lie inside the outer circle, which is what the last
      // condition tests; otherwise nothing would remain of the four pieces. It also keeps the
      // square root for xo positive.
      if (!(ro > ri && ro > 0 && ri >= 0 && c >= 0 && ro * ro > 2 * c * c))
        return Unexpected("the outer, inner or gap size does not fit");
      const Point centre{p[0], p[1]};
      const double rotation = rot(5);
      std::vector<MacroPrimitive> out;
      // One quarter is described in the first quadrant and turned in steps of 90 degrees about the
      // shape's centre. The macro's rotation comes after that, about the origin, so the order of
      // the two turns matters.
      for (double q : {0.0, 90.0, 180.0, 270.0}) {
        auto place = [&](Point local) {
          Point turned = rotate_point(local, q);
          return rotate_point({centre.x + turned.x, centre.y + turned.y}, rotation);
        };
        // The x at which the gap's edge meets the outer circle. With ro 5 and c 3 it is 4, so the
        // outer arc runs from about 36.9 to 53.1 degrees.
        const double xo = std::sqrt(ro * ro - c * c);
        const double a_start = std::atan2(c, xo) * 180 / std::numbers::pi;
        Point m = place({xo, c});
        b.move_to(m.x, m.y);
        append_arc_degrees(b, {0, 0}, ro, a_start, 90 - a_start, place);
        // When the inner circle reaches past the corner at (c, c), the outline returns along an
        // inner arc, drawn the opposite way from the outer one. Otherwise the two gap edges meet
        // at that corner and no arc is needed.
        if (ri > c * std::numbers::sqrt2) {
          const double xi = std::sqrt(ri * ri - c * c);
          Point l = place({c, xi});
          b.line_to(l.x, l.y);
          const double b_start = std::atan2(xi, c) * 180 / std::numbers::pi;
          append_arc_degrees(b, {0, 0}, ri, b_start, 90 - b_start, place);
        } else {
          Point l = place({c, c});
          b.line_to(l.x, l.y);
        }
        b.close();
        auto piece = one(true, b);
        if (!piece) return piece;
        out.push_back(std::move((*piece)[0]));
      }
      return out;
    }
    default: return Unexpected("it is not a known primitive");
  }
}

}  // namespace

std::uint64_t MacroExpr::node_count() const {
  std::uint64_t n = 1;
  for (const auto& t : terms) n += t.expr->node_count();
  return n;
}

// Cuts after 40 code points rather than bytes, so a multi-byte character is not split, and adds
// the dots only when something was left out.
std::string quote_statement(std::string_view text) {
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t pos = 0;
  for (int n = 0; n < 40 && pos < bytes.size(); ++n) next_code_point(bytes, pos);
  std::string out(text.substr(0, pos));
  if (pos < text.size()) out += "...";
  return out;
}

// Keeps the first problems in full and merely counts the rest, so a macro full of errors cannot
// fill memory with messages.
void ProblemList::add(std::string text) {
  if (kept_.size() < kMaxStoredProblems)
    kept_.push_back("macro " + name_ + ": " + std::move(text));
  else
    ++more_;
}

// Callable only on an rvalue because it moves the list out, so the object should not be used
// afterwards. Problems beyond the limit are summed up in one final line.
std::vector<std::string> ProblemList::finish() && {
  if (more_ > 0) kept_.push_back("macro " + name_ + ": " + std::to_string(more_) + " more problems like these");
  return std::move(kept_);
}

std::expected<MacroExpr, std::string> parse_macro_expression(std::string_view text) { return ExprParser(text).parse(); }

// Walks the tree and returns the first error found. A variable that was never set counts as 0.
std::expected<double, std::string> evaluate_macro_expression(const MacroExpr& expr, const MacroVariables& variables) {
  switch (expr.kind) {
    case MacroExpr::Kind::number: return expr.number;
    case MacroExpr::Kind::variable: {
      auto it = variables.find(expr.variable);
      return it == variables.end() ? 0.0 : it->second;
    }
    case MacroExpr::Kind::negation: {
      auto v = evaluate_macro_expression(*expr.terms[0].expr, variables);
      if (!v) return v;
      return -*v;
    }
    case MacroExpr::Kind::sum:
    case MacroExpr::Kind::product: {
      const bool sum = expr.kind == MacroExpr::Kind::sum;
      // Starts at the value that changes nothing, so the first term needs no special handling.
      double acc = sum ? 0.0 : 1.0;
      for (const auto& t : expr.terms) {
        auto v = evaluate_macro_expression(*t.expr, variables);
        if (!v) return v;
        if (sum) {
          acc = t.invert ? acc - *v : acc + *v;
        } else if (t.invert) {
          if (*v == 0) return Unexpected("division by zero");
          acc /= *v;
        } else {
          acc *= *v;
        }
      }
      // Finite terms can still overflow when combined, so the result is tested here. Negation
      // needs no such test, as it only changes the sign.
      if (!std::isfinite(acc)) return Unexpected("the result is not a finite number");
      return acc;
    }
  }
  return 0.0;
}

// Expects the AM word with the name first, then one statement per word.
std::expected<ApertureMacro, std::string> parse_aperture_macro(const std::vector<std::string>& words) {
  if (words.empty() || !starts_with_ascii_nocase(words[0], "AM"))
    return Unexpected(quoted(words.empty() ? std::string_view() : words[0]) + " is not an AM command");
  ApertureMacro macro;
  macro.name = std::string(trim_white_space(std::string_view(words[0]).substr(2)));
  if (macro.name.empty()) return Unexpected("the AM command has no macro name");
  ProblemList problems(macro.name);
  for (std::size_t w = 1; w < words.size(); ++w) {
    if (w > kMaxMacroStatements) {
      // The first word is the name, so it is not counted. Comments and empty words do use up the
      // limit, since it applies to the word's position.
      macro.dropped_statements = words.size() - 1 - kMaxMacroStatements;
      break;
    }
    const std::string& raw = words[w];
    // A comment is a lone "0" or a "0" followed by white space. This has to be tested on the raw
    // word, because removing white space would join the comment's text to the code. A word such as
    // "01,1,2" goes on and is read as code 1.
    if (!raw.empty() && raw[0] == '0') {
      auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
      std::size_t pos = 1;
      if (raw.size() == 1 || is_white_space(next_code_point(bytes, pos))) continue;
    }
    const std::string st = remove_white_space(raw);
    if (st.empty()) continue;
    auto fail = [&](const std::string& why) {
      problems.add("statement " + tick(quote_statement(st)) + " ignored, " + why);
    };
    if (st[0] == '$') {
      const auto eq = st.find('=');
      if (eq == std::string::npos) {
        fail("a variable definition needs `=`");
        continue;
      }
      // Takes what lies between the dollar sign and the equals sign: "$3=$1+1" gives "3", with
      // "$1+1" as the value. "$=5" gives an empty text and is refused.
      auto var = parse_u64(std::string_view(st).substr(1, eq - 1));
      if (!var) {
        fail(quoted(st.substr(0, eq)) + " is not a variable");
        continue;
      }
      auto value = parse_macro_expression(std::string_view(st).substr(eq + 1));
      if (!value) {
        fail(value.error());
        continue;
      }
      // One for the statement plus one per tree node; "$1+1" has three nodes, so that definition
      // costs 4.
      macro.cost += 1 + value->node_count();
      macro.statements.emplace_back(MacroVariableStatement{*var, std::move(*value)});
      continue;
    }
    const auto comma = st.find(',');
    // Without a comma the whole statement is the code, and the primitive has no parameters.
    const std::string code_text = st.substr(0, comma);
    auto code = parse_u64(code_text);
    // The upper limit keeps the cast to 32 bits below from turning a large code into a different,
    // valid one.
    if (!code || *code > 0xFFFFFFFFull) {
      fail(quoted(code_text) + " is not a primitive code");
      continue;
    }
    if (*code == 0) continue;
    MacroPrimitiveStatement prim{static_cast<std::uint32_t>(*code), {}};
    bool ok = true;
    std::uint64_t cost = 1;
    if (comma != std::string::npos) {
      std::string_view rest = std::string_view(st).substr(comma + 1);
      std::vector<std::string_view> fields;
      std::size_t start = 0;
      for (;;) {
        auto next = rest.find(',', start);
        fields.push_back(rest.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
        if (next == std::string_view::npos) break;
        start = next + 1;
      }
      // One trailing comma is tolerated. An empty field elsewhere is kept and fails to parse,
      // since dropping it would shift the parameters after it.
      if (!fields.empty() && fields.back().empty()) fields.pop_back();
      for (auto field : fields) {
        auto e = parse_macro_expression(field);
        if (!e) {
          fail(e.error());
          ok = false;
          break;
        }
        cost += e->node_count();
        prim.parameters.push_back(std::move(*e));
      }
    }
    // Parameters are known by position, so a single bad one discards the whole primitive.
    if (!ok) continue;
    macro.cost += cost;
    macro.statements.emplace_back(std::move(prim));
  }
  macro.problems = std::move(problems).finish();
  return macro;
}

// The macro is left unchanged and the variables are local, so one macro can be drawn many times
// with different parameters.
MacroInstance instantiate_macro(const ApertureMacro& macro, const std::vector<double>& parameters, Unit unit,
                                std::uint64_t points_left) {
  MacroInstance out;
  MacroVariables vars;
  // Parameters are numbered from 1, so the first becomes $1.
  for (std::size_t k = 0; k < parameters.size(); ++k) vars[k + 1] = parameters[k];
  ProblemList problems(macro.name);
  std::uint64_t points = 0;
  for (const auto& statement : macro.statements) {
    // Tested between statements, so the last one drawn may go over the limit. What has been built
    // so far is still returned, together with the flag.
    if (points > points_left) {
      out.out_of_budget = true;
      break;
    }
    if (auto* def = std::get_if<MacroVariableStatement>(&statement)) {
      auto v = evaluate_macro_expression(def->value, vars);
      // Takes effect only for the statements that follow. A failed definition leaves the map
      // untouched, so the variable keeps an earlier value or reads as 0.
      if (v)
        vars[def->variable] = *v;
      else
        problems.add("$" + std::to_string(def->variable) + " left undefined, " + v.error());
      continue;
    }
    const auto& prim = std::get<MacroPrimitiveStatement>(statement);
    const std::string skipped = "primitive " + std::to_string(prim.code) + " skipped, ";
    std::vector<double> values;
    std::optional<std::string> error;
    for (const auto& e : prim.parameters) {
      auto v = evaluate_macro_expression(e, vars);
      if (!v) {
        error = v.error();
        break;
      }
      // An expression that is just a variable returns its value untested, so an infinite parameter
      // would first be caught here.
      if (!std::isfinite(*v)) {
        error = "a parameter is not a finite number (" + shortest(*v) + ")";
        break;
      }
      values.push_back(*v);
    }
    if (error) {
      problems.add(skipped + *error);
      continue;
    }
    auto built = build_primitive(prim.code, std::move(values), unit);
    if (!built) {
      problems.add(skipped + built.error());
      continue;
    }
    for (auto& p : *built) {
      points += p.path.points.size();
      out.primitives.push_back(std::move(p));
    }
  }
  // Catches the final statement going over the limit, since the loop ends without another test.
  if (points > points_left) out.out_of_budget = true;
  out.problems = std::move(problems).finish();
  return out;
}

}  // namespace tw2::file_metadata::gerber
