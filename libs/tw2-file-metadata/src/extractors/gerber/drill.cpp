/*
 * Reads a drill file line by line and turns its holes, slots and rout cuts into filled circles and
 * stroked paths of one layer, in millimetres. A first pass over the text guesses how numbers
 * without a decimal point are padded; the second treats each line as a comment, a header command
 * or a row of letter-number words. Successive cuts gather in one open rout path, which is flushed
 * before a tool change, a return to moving or drilling, and the end. Finished shapes pass through
 * emit(), which enforces the layer's budget and ends the reading once it is spent.
 */
#include "tw2/file_metadata/extractors/gerber/drill.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "layer_state.hpp"
#include "text_format.hpp"
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"

namespace tw2::file_metadata::gerber {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr const char* kDrillBudget = "the file needs more holes and paths than a picture may hold; nothing more is drawn";

enum class Unit2 { inch, millimetre, current };
// With `leading`, digits are counted from the left of the number, with `trailing` from the right.
// `none` leaves the choice to the guess made in the first pass.
enum class ZeroMode { none, leading, trailing };
enum class RoutMode { drill, move, linear, clockwise, counter_clockwise };

struct Tool {
  double diameter = 0;
  // A tool defined before a unit was stated keeps `current` and is measured in whatever unit is in
  // force when it is used.
  Unit2 unit = Unit2::current;
};

struct Word {
  char letter;
  std::string value;
};

// Cut by characters: a cut through a multi-byte character would leave the
// message invalid UTF-8.
std::string q40(std::string_view line) { return "`" + std::string(first_characters(line, 40)) + "`"; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "X010Y-2.5" gives X with "010" and Y with "-2.5". Values stay text because their digit count
// matters later. A letter without a value, or a stray character, refuses the whole line.
std::optional<std::vector<Word>> parse_drill_words(std::string_view line) {
  std::vector<Word> out;
  std::size_t p = 0;
  auto space = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (p < line.size()) {
    if (space(line[p])) {
      ++p;
      continue;
    }
    if (!is_ascii_letter(line[p])) return std::nullopt;
    const char letter = upper(line[p++]);
    const std::size_t start = p;
    while (p < line.size() && ((line[p] >= '0' && line[p] <= '9') || line[p] == '.' || line[p] == '+' || line[p] == '-')) ++p;
    if (p == start) return std::nullopt;
    out.push_back({letter, std::string(line.substr(start, p - start))});
  }
  return out;
}

// One leading plus is accepted, so "+05" is 5; a minus, an empty value or a number beyond 32 bits
// is refused.
std::optional<std::uint32_t> unsigned_code(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The rout path being cut.
struct RoutPath {
  PathBuilder builder;
  Point start;
  double width = 0;
  // Stays false while the cuts never leave the starting point; such a path is drawn as a round
  // hole, not as a stroke.
  bool moved = false;
  std::uint64_t points = 0;
};

class DrillReader {
 public:
  // Both passes read the lines in place: a copy of each would cost many
  // times the file's size for a file of short lines.
  GerberLayer run(std::string_view text) {
    // The first coordinate already depends on the guess, so the whole text is scanned before a
    // line is handled.
    guess_zeros(text);
    TextLines lines(text);
    while (!end_) {
      auto line = next_nonempty_line(lines);
      if (!line) break;
      st_.line = line->number;
      handle(line->text);
    }
    // Draws the path still open when the text runs out. If end_ is set, the path was already
    // flushed by a stop code or dropped by stop_layer().
    if (!end_) flush_rout_path();
    return std::move(st_.layer);
  }

 private:
  // Each X or Y value votes: "0125" for kept leading zeros, "1250" against. Values with a decimal
  // point or a single digit say nothing and are skipped. A tie counts as not leading.
  void guess_zeros(std::string_view text) {
    long leading = 0, plain = 0;
    TextLines lines(text);
    while (auto next = next_nonempty_line(lines)) {
      const std::string_view line = next->text;
      if (line.starts_with(';')) continue;
      auto words = parse_drill_words(line);
      if (!words) continue;
      for (const auto& w : *words) {
        if (w.letter != 'X' && w.letter != 'Y') continue;
        std::string_view v = w.value;
        while (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
        if (v.size() < 2 || v.find('.') != std::string_view::npos) continue;
        (v[0] == '0' ? leading : plain) += 1;
      }
    }
    zero_guess_ = leading > plain;
  }

  void note(std::string t) { st_.report(0, std::move(t)); }
  void loss(std::string t) { st_.report(1, std::move(t)); }

  // "2:4" means two integer and four decimal digits. Anything unreadable or above 12 leaves the
  // earlier format in place.
  void parse_format_spec(std::string_view text) {
    text = trim_white_space(text);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return;
    auto a = unsigned_code(trim_white_space(text.substr(0, colon)));
    auto b = unsigned_code(trim_white_space(text.substr(colon + 1)));
    if (a && b && *a <= 12 && *b <= 12) format_ = std::pair<int, int>(*a, *b);
  }

  void comment(std::string_view line) {
    std::string_view c = trim_white_space(line.substr(1));
    if (c.size() < 3) return;
    if (c.starts_with("#@!")) c = trim_white_space(c.substr(3));
    if (c.starts_with("TF.FileFunction,") && c.size() >= 16) {
      auto rest = trim_white_space(c.substr(16));
      // The first non-empty value wins; later ones do not replace it.
      if (!st_.layer.file_function && !rest.empty()) st_.layer.file_function = std::string(rest);
    } else if (c.starts_with("FILE_FORMAT=")) {
      parse_format_spec(c.substr(12));
    } else if (c.starts_with("FORMAT=")) {
      // For "{3:3/ ..." the braces are stripped and the text before the slash, "3:3", is parsed.
      // Dashes in place of digits are refused there and change nothing.
      std::string_view r = c.substr(7);
      while (r.starts_with('{')) r.remove_prefix(1);
      parse_format_spec(r.substr(0, r.find('/')));
    }
  }

  void handle(std::string_view raw) {
    if (raw.starts_with(';')) return comment(raw);
    std::string_view line = trim_white_space(raw.substr(0, raw.find(';')));
    // The `%` closes the header, but the rest of its line is still handled as an ordinary line.
    if (line.starts_with('%')) {
      in_header_ = false;
      line = trim_white_space(line.substr(1));
    }
    if (line.empty()) return;
    // Two or more letters at the start mark a header command, as in "METRIC,LZ". "T1C0.5" starts
    // with one letter, so it is read as words.
    std::size_t letters = 0;
    while (letters < line.size() && is_ascii_letter(line[letters])) ++letters;
    if (letters >= 2) return header_command(line, ascii_upper(line.substr(0, letters)));
    word_line(line);
  }

  void header_command(std::string_view line, const std::string& head) {
    if (head == "METRIC" || head == "INCH") {
      std::vector<std::string_view> fields;
      std::size_t s = 0;
      for (;;) {
        auto c = line.find(',', s);
        fields.push_back(trim_white_space(line.substr(s, c == std::string_view::npos ? c : c - s)));
        if (c == std::string_view::npos) break;
        s = c + 1;
      }
      unit_ = ascii_upper(fields[0]) == "METRIC" ? Unit::millimetre : Unit::inch;
      unit_given_ = true;
      for (std::size_t k = 1; k < fields.size(); ++k) {
        const std::string f = ascii_upper(fields[k]);
        if (f == "LZ") zero_mode_ = ZeroMode::leading;
        else if (f == "TZ") zero_mode_ = ZeroMode::trailing;
        else {
          auto dot = f.find('.');
          if (dot != std::string::npos && f.find('.', dot + 1) == std::string::npos &&
              f.find_first_not_of("0.") == std::string::npos) {
            // A mask of zeros shows the format by its lengths: "000.000" gives 3 and 3, "0000.00"
            // gives 4 and 2.
            const std::size_t a = dot, b = f.size() - dot - 1;
            if (a < 13 && b <= 12) format_ = std::pair<int, int>(static_cast<int>(a), static_cast<int>(b));
          }
        }
      }
      return;
    }
    if (head == "ICI") {
      auto c = line.find(',');
      incremental_ = c != std::string_view::npos &&
                     ascii_upper(trim_white_space(line.substr(c + 1, line.find(',', c + 1) - c - 1))) == "ON";
      return;
    }
    // These commands have no effect on the drawing and are passed over without a note.
    for (const char* ignored : {"FMAT", "VER", "DETECT", "ATC", "AFS", "TCST", "BLKD"})
      if (head == ignored) return;
    note("unknown command " + q40(line));
  }

  // Converts a coordinate to millimetres with the unit, format and zero mode in force now, so the
  // same text can mean another distance after a unit change. Empty text, a second sign or a second
  // decimal point gives nothing.
  std::optional<double> drill_coordinate(std::string_view text) const {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (end != text.data() + text.size()) return std::nullopt;
    // Out of range is still a number: an underflow reads as 0, an overflow as
    // infinity, which the finite check below refuses.
    if (ec == std::errc::result_out_of_range) v = c_strtod(text);
    else if (ec != std::errc()) return std::nullopt;
    if (text.find('.') == std::string_view::npos) {
      // Without a stated format, inch files use 2 and 4 digits and metric files 3 and 3. A number
      // with a decimal point skips this scaling.
      const auto [b, d] = format_ ? *format_ : (unit_ == Unit::inch ? std::pair{2, 4} : std::pair{3, 3});
      const bool from_left = zero_mode_ == ZeroMode::leading || (zero_mode_ == ZeroMode::none && zero_guess_);
      if (from_left) {
        const int l = static_cast<int>(text.size());
        // Counting from the left keeps the first b digits as the integer part. With 2 and 4
        // digits, "015" is padded to 015000 and divided by 10^4, giving 1.5. A seven-digit
        // "0150000" raises the total to 7 and also gives 1.5.
        const int total = std::max(b + d, l);
        v = v * std::pow(10.0, total - l) / std::pow(10.0, total - b);
      } else {
        v = v / std::pow(10.0, d);
      }
    }
    if (negative) v = -v;
    if (unit_ == Unit::inch) v *= 25.4;
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }

  // An axis that is not given keeps the base value. A given one is added to the base in
  // incremental mode and to the origin otherwise: with origin 10 and base 20, X5 lands at 15, or
  // at 25 when incremental.
  std::optional<Point> resolve(const std::optional<std::string>& x, const std::optional<std::string>& y, Point base) {
    Point out = base;
    for (int axis = 0; axis < 2; ++axis) {
      const auto& text = axis == 0 ? x : y;
      if (!text) continue;
      auto v = drill_coordinate(*text);
      if (!v) return std::nullopt;
      const double offset = incremental_ ? (axis == 0 ? base.x : base.y) : (axis == 0 ? origin_.x : origin_.y);
      (axis == 0 ? out.x : out.y) = *v + offset;
    }
    return out;
  }

  // Yields the selected tool's diameter in millimetres, or nothing when it cannot draw. Callers
  // skip the shape in that case, and the loss has already been reported here.
  std::optional<double> check_tool() {
    if (!selected_) {
      if (!no_tool_reported_) {
        no_tool_reported_ = true;
        loss("a hole or path is drilled with no tool selected");
      }
      return std::nullopt;
    }
    auto it = tools_.find(*selected_);
    std::string problem;
    double d = 0;
    if (it == tools_.end()) {
      problem = "is not defined";
    } else {
      const Unit2 u = it->second.unit == Unit2::current ? (unit_ == Unit::inch ? Unit2::inch : Unit2::millimetre) : it->second.unit;
      d = it->second.diameter * (u == Unit2::inch ? 25.4 : 1.0);
      if (!(d > 0)) problem = "has no diameter";
      else if (d > 10000) problem = "is wider than a picture can use";
    }
    if (problem.empty()) return d;
    // insert() succeeds once per tool number, so a bad tool used for thousands of holes is
    // reported a single time.
    if (reported_tools_.insert(*selected_).second) loss("tool T" + std::to_string(*selected_) + " " + problem);
    return std::nullopt;
  }

  // Objects already in the layer stay, the open rout path is discarded, and end_ breaks the main
  // loop. The loss is reported on the first call only.
  void stop_layer() {
    if (!st_.layer.stopped) {
      st_.layer.stopped = true;
      loss(kDrillBudget);
    }
    rout_.reset();
    end_ = true;
  }

  void emit(DrawObject o) {
    const std::uint64_t points = object_point_count(o);
    // The object test amounts to objects >= kMaxLayerObjects, so the layer may hold exactly the
    // maximum. The points are checked before they are added.
    if (st_.layer.stopped || st_.budget.objects + 1 >= kMaxLayerObjects + 1 ||
        st_.budget.points + points > kMaxLayerPoints)
      return stop_layer();
    ++st_.budget.objects;
    st_.budget.points += points;
    st_.layer.objects.push_back(std::move(o));
  }

  void hole(Point p, double d) {
    PathBuilder b;
    append_circle(b, p, d / 2);
    auto path = b.finish();
    if (!path) return loss("a hole lies beyond the drawable range");
    emit({Polarity::dark, FillShape{FillRule::non_zero, std::move(*path)}});
  }

  void slot(PathBuilder& b, double width) {
    auto path = b.finish();
    if (!path) return loss("a slot lies beyond the drawable range");
    emit({Polarity::dark, StrokeShape{static_cast<float>(width), std::move(*path)}});
  }

  void drill_at(Point p) {
    // The position is remembered even when the tool cannot draw, since a later repeat command
    // counts from it.
    last_hit_ = p;
    if (auto d = check_tool()) hole(p, *d);
  }

  void flush_rout_path() {
    if (!rout_) return;
    // The path is taken out of the member first, because emitting it can reach stop_layer(), which
    // resets rout_.
    RoutPath r = std::move(*rout_);
    rout_.reset();
    if (r.moved)
      slot(r.builder, r.width);
    else
      hole(r.start, r.width);
  }

  // Adds one straight or curved cut from the current position to `target`. The position advances
  // first, so it stays right when the tool is up or unusable and nothing is cut.
  void rout_to(Point target, std::optional<double> radius, Point centre_offset, bool has_centre) {
    const Point from = position_;
    position_ = target;
    if (tool_up_) return;
    auto d = check_tool();
    if (!d) return;
    // In an arc mode without a radius or centre the cut is a straight line.
    bool arc = (mode_ == RoutMode::clockwise || mode_ == RoutMode::counter_clockwise) && (radius || has_centre);
    const bool cw = mode_ == RoutMode::clockwise;
    Point c{};
    double r = 0, a0 = 0, sweep = 0;
    if (arc) {
      if (radius) {
        const double cx = target.x - from.x, cy = target.y - from.y, chord = std::hypot(cx, cy);
        // With start and target together, a radius alone cannot fix a centre, so the cut falls
        // back to a line.
        if (!(chord > 0) || !std::isfinite(chord)) {
          arc = false;
        } else {
          // A radius shorter than half the chord is raised to it, which turns the cut into a half
          // circle. For a chord of 10 and a radius of 3, big_r is 5, h is 0 and the centre is the
          // chord's midpoint.
          const double big_r = std::max(std::fabs(*radius), chord / 2);
          const double h = std::sqrt(std::max(big_r * big_r - chord * chord / 4, 0.0));
          // The centre side decides between the short and the long way round. Counter-clockwise
          // from (0,0) to (6,0) with radius 5, h is 4 and the centre is (3,4); a radius of -5 puts
          // it at (3,-4) and takes the long arc.
          const bool left = (cw && *radius < 0) || (!cw && *radius >= 0);
          const double nx = -cy / chord, ny = cx / chord;  // left normal
          const double sgn = left ? 1 : -1;
          c = {(from.x + target.x) / 2 + sgn * h * nx, (from.y + target.y) / 2 + sgn * h * ny};
        }
      } else {
        c = {from.x + centre_offset.x, from.y + centre_offset.y};
      }
      if (arc) {
        r = std::hypot(from.x - c.x, from.y - c.y);
        if (!(r > 0) || !std::isfinite(r)) arc = false;
      }
      if (arc) {
        a0 = std::atan2(from.y - c.y, from.x - c.x);
        const double a1 = std::atan2(target.y - c.y, target.x - c.x);
        // The angle is brought into 0 to 2π counter-clockwise. A clockwise cut takes the rest of
        // the turn with a negative sign, so 90 degrees becomes -270.
        double ccw = std::fmod(a1 - a0, 2 * kPi);
        if (ccw < 0) ccw += 2 * kPi;
        if (cw) {
          sweep = ccw == 0 ? 0 : ccw - 2 * kPi;
        } else {
          sweep = ccw;
        }
        // Equal start and target with a given centre mean a full circle, which the angle
        // difference alone would show as zero.
        if (!radius && target == from) sweep = cw ? -2 * kPi : 2 * kPi;
      }
    }
    // Each cubic covers a quarter turn at most, so 270 degrees take three pieces.
    const std::size_t pieces = arc ? static_cast<std::size_t>(std::max(std::ceil(std::fabs(sweep) / (kPi / 2)), 1.0)) : 0;
    const std::uint64_t added = arc ? 3 * pieces + 1 : 1;
    const std::uint64_t existing = rout_ ? rout_->points : 1;
    // Checked before the path grows; otherwise a long cut could pile up points far beyond the
    // budget before emit() sees it.
    if (st_.budget.points + existing + added > kMaxLayerPoints) return stop_layer();
    if (!rout_) {
      rout_.emplace();
      rout_->builder.move_to(from.x, from.y);
      rout_->start = from;
      // The width is fixed when the path opens, which is why a tool change has to flush it first.
      rout_->width = *d;
      rout_->points = 1;
    }
    if (arc) {
      const double step = sweep / static_cast<double>(pieces);
      // This sets the length of the control arms, about 0.552 of the radius for a quarter turn. It
      // is negative for a clockwise step, which turns the arms the right way.
      const double k = 4.0 / 3.0 * std::tan(step / 4);
      for (std::size_t i = 0; i < pieces; ++i) {
        const double t0 = a0 + step * i, t1 = t0 + step;
        const double c0 = std::cos(t0), s0 = std::sin(t0), c1 = std::cos(t1), s1 = std::sin(t1);
        rout_->builder.cubic_to(c.x + r * (c0 - k * s0), c.y + r * (s0 + k * c0), c.x + r * (c1 + k * s1),
                                c.y + r * (s1 - k * c1), c.x + r * c1, c.y + r * s1);
      }
      if (sweep != 0) rout_->moved = true;
    } else {
      rout_->builder.line_to(target.x, target.y);
      // A line back to its own start does not count as movement, so a path made of such lines
      // alone ends as a hole.
      if (!(target == from)) rout_->moved = true;
    }
    rout_->points += added;
  }

  // Carries out one line in a fixed order, whatever the order of its words: units, tool, G codes,
  // motion, then the M codes that lift the tool or end the file. handle() has dropped empty lines,
  // so line[0] exists.
  void word_line(std::string_view line) {
    if ((line[0] == 'M' || line[0] == 'm' || line[0] == 'R' || line[0] == 'r') && line.find(',') != std::string_view::npos)
      return;
    auto words = parse_drill_words(line);
    if (!words) return note("unrecognised line " + q40(line));
    // Coordinates before a G85 go to the first group and those after it to the second:
    // "X1Y1G85X5Y1" is a slot from (1,1) to (5,1).
    struct Group {
      std::optional<std::string> x, y, i, j, a;
      bool any() const { return x || y || i || j || a; }
    } groups[2];
    int g = 0;
    std::optional<std::string> c, r;
    std::vector<std::uint32_t> gs, ms;
    std::optional<std::uint32_t> t;
    // This loop only collects, so a line refused here or by the pattern check below leaves the
    // reader's state untouched.
    for (const auto& w : *words) {
      switch (w.letter) {
        case 'X': groups[g].x = w.value; break;
        case 'Y': groups[g].y = w.value; break;
        case 'I': groups[g].i = w.value; break;
        case 'J': groups[g].j = w.value; break;
        case 'A': groups[g].a = w.value; break;
        case 'C': c = w.value; break;
        case 'R': r = w.value; break;
        case 'G':
        case 'M':
        case 'T': {
          auto n = unsigned_code(w.value);
          if (!n) return note("unrecognised line " + q40(line));
          if (w.letter == 'G') {
            gs.push_back(*n);
            if (*n == 85) g = 1;
          } else if (w.letter == 'M') {
            ms.push_back(*n);
          } else {
            t = *n;
          }
          break;
        }
        case 'B':
        case 'F':
        case 'H':
        case 'S':
        case 'Z': break;
        default: return note("unknown word `" + std::string(1, w.letter) + "` in " + q40(line));
      }
    }
    for (auto m : ms)
      if (m == 1 || m == 2 || m == 25) return note("pattern command " + q40(line));
    // Units and the header flag must change before the tool and coordinates of the same line are
    // read. Lowering the tool also belongs here, so that the line's own cut is made.
    for (auto m : ms) {
      if (m == 15) tool_up_ = false;
      if (m == 48) in_header_ = true;
      if (m == 71) unit_ = Unit::millimetre, unit_given_ = true;
      if (m == 72) unit_ = Unit::inch, unit_given_ = true;
      if (m == 95) in_header_ = false;
    }
    if (t) {
      // The open path still belongs to the previous tool and its width.
      flush_rout_path();
      if (*t == 0) {
        selected_.reset();
      } else {
        if (c) {
          auto d = read_decimal(*c);
          if (!d || *d < 0 || !std::isfinite(*d))
            note("unreadable tool diameter in " + q40(line));
          else
            tools_[*t] = {*d, unit_given_ ? (unit_ == Unit::inch ? Unit2::inch : Unit2::millimetre) : Unit2::current};
        }
        // In the header, "T1C0.5" only defines the tool. In the body the same words define and
        // select it, and a T without C selects in both.
        if (!(c && in_header_)) {
          selected_ = *t;
          if (!in_header_ && mode_ != RoutMode::drill && !rout_warning_) {
            rout_warning_ = true;
            note("tool T" + std::to_string(*t) + " selected while a rout mode is active; coordinates are moves until G05");
          }
        }
      }
    }
    bool slot_line = false, origin_line = false;
    // Modes are set before the motion, so "G01X5Y5" already cuts. G01, G02 and G03 do not flush,
    // which lets lines and arcs join in one path; G00 and G05 end it.
    for (auto code : gs) {
      switch (code) {
        case 0: flush_rout_path(); mode_ = RoutMode::move; break;
        case 1: mode_ = RoutMode::linear; break;
        case 2: mode_ = RoutMode::clockwise; break;
        case 3: mode_ = RoutMode::counter_clockwise; break;
        case 5: flush_rout_path(); mode_ = RoutMode::drill; break;
        case 85: slot_line = true; break;
        case 90: incremental_ = false; break;
        case 91: incremental_ = true; break;
        case 93: origin_line = true; break;
        default: note("unsupported G" + two_digits(code) + " in " + q40(line)); break;
      }
    }
    // A coordinate that cannot be read drops the line's motion, not its M codes.
    const auto motion = [&] {
      const bool has_xy = groups[0].x || groups[0].y || groups[1].x || groups[1].y;
      // Lines with an X or Y are reported at the higher level because a shape or position is lost;
      // others get the lower one.
      auto unreadable = [&] { st_.report(has_xy ? 1 : 0, "unreadable coordinates in " + q40(line)); };
      auto coordinate_or_zero = [&](const std::optional<std::string>& v) -> std::optional<double> {
        return v ? drill_coordinate(*v) : std::optional<double>(0.0);
      };
      // The origin is taken as written, without the old origin or the incremental mode, and a
      // missing axis becomes 0. The current position is not moved.
      if (origin_line) {
        auto x = coordinate_or_zero(groups[0].x), y = coordinate_or_zero(groups[0].y);
        if (!x || !y) return unreadable();
        origin_ = {*x, *y};
      } else if (r) {
        auto n = unsigned_code(*r);
        auto dx = coordinate_or_zero(groups[0].x), dy = coordinate_or_zero(groups[0].y);
        if (!dx || !dy) return unreadable();
        if (last_hit_ && n && check_tool()) {
          // Each round counts from the hole just drilled: R3X2 after a hole at x = 10 drills at
          // 12, 14 and 16.
          for (std::uint32_t k = 0; k < *n && !end_; ++k) {
            position_ = {last_hit_->x + *dx, last_hit_->y + *dy};
            const std::size_t before = st_.layer.objects.size();
            drill_at(position_);
            // Without a new object, further rounds would add nothing either, so a huge repeat
            // count ends here.
            if (st_.layer.objects.size() == before) break;
          }
        }
      } else if (slot_line) {
        auto start = resolve(groups[0].x, groups[0].y, position_);
        if (!start) return unreadable();
        // The second end starts from the first, so "X1Y1G85X5" keeps Y at 1. Both ends are read
        // before anything is flushed or moved.
        auto end = resolve(groups[1].x, groups[1].y, *start);
        if (!end) return unreadable();
        flush_rout_path();
        if (auto d = check_tool()) {
          // A slot of zero length is drawn as a round hole.
          if (*start == *end) {
            hole(*start, *d);
          } else {
            PathBuilder b;
            b.move_to(start->x, start->y);
            b.line_to(end->x, end->y);
            slot(b, *d);
          }
        }
        position_ = *end;
      } else if (mode_ == RoutMode::drill) {
        // Arc words without X or Y drill nothing in this mode.
        if (groups[0].x || groups[0].y) {
          auto p = resolve(groups[0].x, groups[0].y, position_);
          if (!p) return unreadable();
          flush_rout_path();
          position_ = *p;
          drill_at(*p);
        }
      } else if (mode_ == RoutMode::move) {
        auto p = resolve(groups[0].x, groups[0].y, position_);
        if (!p) return unreadable();
        position_ = *p;
        flush_rout_path();
      } else {
        auto p = resolve(groups[0].x, groups[0].y, position_);
        if (!p) return unreadable();
        std::optional<double> radius;
        Point offset{};
        bool has_centre = false;
        // A straight cut has no centre, so its A, I and J are not read.
        const bool arc_mode = mode_ != RoutMode::linear;
        if (arc_mode && groups[0].a) {
          radius = drill_coordinate(*groups[0].a);
          if (!radius) return unreadable();
        } else if (arc_mode && (groups[0].i || groups[0].j)) {
          auto i = coordinate_or_zero(groups[0].i), j = coordinate_or_zero(groups[0].j);
          if (!i || !j) return unreadable();
          offset = {*i, *j};
          has_centre = true;
        }
        rout_to(*p, radius, offset, has_centre);
      }
    };
    // Motion needs R or a coordinate word, so a bare G93 leaves the origin as it was.
    if (r || groups[0].any() || groups[1].any()) motion();
    // Lifting and ending come after the motion, so "X1Y1M30" still drills its hole before the file
    // ends.
    for (auto m : ms) {
      switch (m) {
        case 16:
        case 17: flush_rout_path(); tool_up_ = true; break;
        case 0:
        case 30: flush_rout_path(); end_ = true; break;
        // Listed so that they draw no note: some were applied before the motion, the rest have no
        // effect here.
        case 15: case 45: case 47: case 48: case 71: case 72: case 95: case 97: case 98: break;
        default: note("unsupported M" + two_digits(m) + " in " + q40(line)); break;
      }
    }
  }

  LayerState st_;
  Unit unit_ = Unit::inch;
  // Tells a stated unit from the inch default. Tools defined while it is false follow the unit in
  // force at their use.
  bool unit_given_ = false;
  std::optional<std::pair<int, int>> format_;
  ZeroMode zero_mode_ = ZeroMode::none;
  bool zero_guess_ = false;
  bool incremental_ = false;
  bool in_header_ = false;
  RoutMode mode_ = RoutMode::drill;
  bool tool_up_ = false;  // not given counts as down
  std::map<std::uint32_t, Tool> tools_;
  std::optional<std::uint32_t> selected_;
  // Both are in millimetres. The position also follows moves made with the tool up, so the next
  // cut starts in the right place.
  Point position_, origin_;
  // Empty until a drill hit or a repeat sets it; a repeat before that draws nothing.
  std::optional<Point> last_hit_;
  std::optional<RoutPath> rout_;
  bool no_tool_reported_ = false, rout_warning_ = false, end_ = false;
  std::set<std::uint32_t> reported_tools_;
};

std::string decode_without_bom(std::span<const std::uint8_t> bytes) {
  std::string out = decode_lossy(bytes);
  // A byte order mark left in place would come before the first line's `;`, `%` or letter and keep
  // that line from being recognised.
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

}  // namespace

GerberLayer read_drill_file(std::span<const std::uint8_t> bytes) {
  // The reader works on views into this string, so it has to stay alive until run() returns.
  const std::string text = decode_without_bom(bytes);
  return DrillReader().run(text);
}

}  // namespace tw2::file_metadata::gerber
