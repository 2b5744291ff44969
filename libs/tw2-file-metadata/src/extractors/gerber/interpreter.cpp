// Three passes over the commands: the first settles macros, format and unit,
// the second evaluates every aperture definition, the third draws.
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "layer_state.hpp"
#include "text_format.hpp"
#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"
#include "tw2/file_metadata/extractors/gerber/layer.hpp"
#include "tw2/file_metadata/extractors/gerber/number_format.hpp"

namespace tw2::file_metadata::gerber {

namespace {

std::string tick(std::string_view t) { return "`" + std::string(t) + "`"; }
std::string q(std::string_view t) { return tick(quote_command(t)); }

// True when the word command holds M00 or M02: reading ends after it.
bool ends_file(const GerberCommandView& c) {
  if (c.kind != GerberCommand::Kind::word) return false;
  // A cheap test that spares most words a full parse, since this runs for each command in every
  // pass.
  if (c.text.find('M') == std::string_view::npos && c.text.find('m') == std::string_view::npos) return false;
  auto parsed = parse_word_command(c.text);
  return parsed.outcome == ParsedWord::Outcome::command && parsed.command.m &&
         (*parsed.command.m == 0 || *parsed.command.m == 2);
}

// All three passes go through here and so end at the same command. The ending word is handed to fn
// before the loop stops, which lets the interpreter see the M02 itself. fn can end the loop early
// by returning false.
template <typename Fn>
void for_each_command(std::span<const std::uint8_t> bytes, Fn&& fn) {
  GerberCommandReader reader(bytes);
  while (auto c = reader.next_view()) {
    if (!fn(*c)) return;
    if (ends_file(*c)) return;
  }
}

// The defaults stand when the file declares nothing usable. has_fs and unit_source record whether
// a value was declared, which decides later what G90/G91 do and which notes are given.
struct FileSettings {
  CoordinateFormat format = kDefaultFormat;
  bool has_fs = false;
  Unit unit = Unit::inch;
  UnitSource unit_source = UnitSource::fallback;
  MacroTable macros;
};

// The first readable statement of each sort wins. One that fails to parse leaves its slot empty,
// so a later one can still fill it.
FileSettings first_pass(std::span<const std::uint8_t> bytes) {
  FileSettings s;
  std::optional<Unit> mo, g7x;
  for_each_command(bytes, [&](const GerberCommandView& c) {
    if (c.kind == GerberCommand::Kind::extended) {
      // The further words of an AM command are the macro's body, so they are not searched for FS
      // or MO. When a name occurs twice, the first macro that parses is kept.
      if (has_code((*c.words)[0], "AM")) {
        auto macro = parse_aperture_macro(*c.words);
        if (macro && !s.macros.contains(macro->name)) {
          std::string name = macro->name;  // the macro itself is moved below
          s.macros.emplace(std::move(name), std::make_shared<const ApertureMacro>(std::move(*macro)));
        }
        return true;
      }
      for (const auto& w : *c.words) {
        if (!s.has_fs && has_code(w, "FS"))
          if (auto f = parse_format_statement(w)) {
            s.format = *f;
            s.has_fs = true;
          }
        if (!mo && has_code(w, "MO")) mo = parse_unit_statement(w);
      }
    } else if (c.kind == GerberCommand::Kind::word && !g7x && (c.text.starts_with('G') || c.text.starts_with('g'))) {
      auto parsed = parse_word_command(c.text);
      if (parsed.outcome == ParsedWord::Outcome::command)
        for (auto g : parsed.command.g)
          if (g == 70 || g == 71) {
            g7x = g == 70 ? Unit::inch : Unit::millimetre;
            break;
          }
    }
    return true;
  });
  // MO beats G70/G71 wherever each stands in the file: a G71 followed later by an MO for inches
  // gives inch.
  if (mo) {
    s.unit = *mo;
    s.unit_source = UnitSource::mo;
  } else if (g7x) {
    s.unit = *g7x;
    s.unit_source = UnitSource::g70_g71;
  }
  return s;
}

// list holds failed definitions too, in file order, because the interpreter walks it in step with
// the AD words it meets. index holds positions rather than pointers, as the vector may move its
// elements while it grows.
struct Definitions {
  std::vector<ApertureDefinition> list;
  std::unordered_map<std::uint32_t, std::size_t> index;  // first success per code
  std::unordered_set<std::string> macros_used;
  std::optional<std::uint32_t> exhausted_line;
  LayerBudget budget;
};

// Runs with the macro table complete, so an aperture may use a macro that is defined further down
// the file. When evaluation yields nothing, the line is kept and the pass ends there, leaving the
// later AD words without an entry.
Definitions second_pass(std::span<const std::uint8_t> bytes, const FileSettings& s) {
  Definitions d;
  std::vector<std::string> used;
  for_each_command(bytes, [&](const GerberCommandView& c) {
    if (c.kind != GerberCommand::Kind::extended || has_code((*c.words)[0], "AM")) return true;
    for (const auto& w : *c.words) {
      if (!has_code(w, "AD")) continue;
      auto def = evaluate_aperture_definition(w, s.macros, s.unit, d.budget, used);
      if (!def) {
        d.exhausted_line = c.line;
        return false;
      }
      // The size is read before the push below, so it is the position the new entry will get.
      if (def->error.empty() && !d.index.contains(def->code)) d.index.emplace(def->code, d.list.size());
      d.list.push_back(std::move(*def));
    }
    return true;
  });
  d.macros_used.insert(used.begin(), used.end());
  return d;
}

// Holds the modal state of the drawing: current point, aperture, interpolation and quadrant mode.
// It refers to the settings and definitions without owning them, so both must outlive it. Use it
// as run once, then take once.
class Interpreter {
 public:
  Interpreter(const FileSettings& settings, Definitions& defs) : s_(settings), defs_(defs), format_(settings.format) {
    // Drawing goes on from what the definitions left of the budget, instead of starting with a
    // fresh one.
    st_.budget = defs.budget;
  }

  void run(std::span<const std::uint8_t> bytes) {
    // An exhausted budget stops the layer before the first command, with the message placed at the
    // definition that ran out. The commands are still walked after a stop, so state changes and
    // notes go on while look_up and the region branch hold back drawing.
    if (defs_.exhausted_line) {
      st_.line = *defs_.exhausted_line;
      st_.stop(kBudgetMessage);
    }
    for_each_command(bytes, [&](const GerberCommandView& c) {
      st_.line = c.line;
      if (c.kind == GerberCommand::Kind::oversized) {
        st_.stop("a command of more than 1 MiB, or a block of more than 65536 words or 16 MiB, is not read; "
                 "nothing more is drawn");
      } else if (c.kind == GerberCommand::Kind::word) {
        word(c.text);
      } else {
        extended(*c.words);
      }
      return true;
    });
    finish();
  }

  // Moves the layer out, so it belongs after run and can be called only once.
  GerberLayer take() { return std::move(st_.layer); }

 private:
  void note(std::string text) { st_.report(0, std::move(text)); }
  void loss(std::string text) { st_.report(1, std::move(text)); }

  // Codes take effect in the order G, M, D, coordinates, whatever their order in the text. In
  // G02X100Y0I50J0D01 the clockwise mode therefore already applies to that same draw.
  void word(std::string_view text) {
    auto parsed = parse_word_command(text);
    if (parsed.outcome == ParsedWord::Outcome::not_a_command) return note("unknown command " + q(text));
    if (parsed.outcome == ParsedWord::Outcome::comment) return comment(text);
    const WordCommand& w = parsed.command;
    for (auto g : w.g) g_code(g);
    if (w.m) {
      // Remembered for finish, which treats a file with an end code as complete and one without as
      // cut short. M01 passes without a note.
      if (*w.m == 0 || *w.m == 2)
        m02_ = true;
      else if (*w.m != 1)
        note("M" + two_digits(*w.m) + " ignored");
    }
    // D01 to D03 are operations, D00 and D04 to D09 are only noted, and D10 upwards selects an
    // aperture that stays current for later words.
    std::optional<std::uint32_t> op;
    if (w.d) {
      if (*w.d >= 1 && *w.d <= 3) {
        op = *w.d;
      } else if (*w.d <= 9) {
        note("D" + two_digits(*w.d) + " is reserved and was ignored");
      } else {
        // table_ knows the definitions met so far, index those of the whole file. A code found
        // only in index is selected all the same, and look_up then takes the first successful
        // definition.
        if (!table_.contains(*w.d) && defs_.index.contains(*w.d))
          note("D" + std::to_string(*w.d) + " is used before its definition");
        current_ = *w.d;
      }
    }
    const bool coords = w.x || w.y || w.i || w.j;
    // Coordinates alone repeat a draw, but only if the last operation was D01. After a D02 or D03
    // they are noted and dropped, and the current point does not move.
    if (coords && !op) {
      if (last_op_ != 1) return note("coordinates without an operation: " + q(text));
      op = 1;
    }
    if (!op) return;
    operation(*op, w, text);
  }

  // The comment starts after its G code 4, which need not be the word's first code (G54G04).
  void comment(std::string_view text) {
    // Each step takes one letter and its number. For G54G04 text the first round reads 54 and goes
    // on; the second reads 04, trims it to 4 and stops with p just behind the code.
    auto is_value = [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
    std::size_t p = 0;
    while (p < text.size()) {
      const char letter = text[p];
      const std::size_t start = ++p;
      while (p < text.size() && is_value(text[p])) ++p;
      std::string_view digits = text.substr(start, p - start);
      while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
      if ((letter == 'G' || letter == 'g') && digits == "4") break;
    }
    std::string_view rest = trim_white_space(std::string_view(text).substr(p));
    // Comments that start with #@! can carry attributes; of these only TF has an effect here,
    // handled just like the extended command.
    if (!rest.starts_with("#@!")) return;
    std::string_view attr = trim_white_space(rest.substr(3));
    if (has_code(attr, "TF")) file_attribute(attr);
  }

  void g_code(std::uint32_t g) {
    switch (g) {
      case 1: interpolation_ = Interpolation::linear; break;
      case 2: interpolation_ = Interpolation::clockwise; break;
      case 3: interpolation_ = Interpolation::counter_clockwise; break;
      case 36:
        // A second G36 without a G37 finishes the contour in progress rather than joining the new
        // one to it.
        if (st_.region_open) st_.close_contour();
        st_.region_open = true;
        break;
      case 37:
        st_.close_contour();
        st_.region_open = false;
        break;
      case 54:
      case 55: break;
      case 70:
      case 71: {
        // The unit was settled before drawing began, so these codes never switch it; one that
        // disagrees only earns a note.
        const Unit u = g == 70 ? Unit::inch : Unit::millimetre;
        if (u != s_.unit)
          note("G" + two_digits(g) + " ignored: " +
               (s_.unit_source == UnitSource::mo ? "MO sets the unit" : "the first G70/G71 sets the unit"));
        break;
      }
      case 74: quadrant_ = QuadrantMode::single; break;
      case 75: quadrant_ = QuadrantMode::multi; break;
      case 90:
      case 91: {
        const std::uint8_t notation = g == 90 ? 0 : 1;
        // Without an FS the notation can change along the way, so it is changed in format_, the
        // interpreter's own copy. With an FS the code is noted only when it contradicts the
        // declared notation.
        if (!s_.has_fs) {
          format_.x.notation = format_.y.notation = notation;
        } else if (notation != s_.format.x.notation) {
          note("G" + two_digits(g) + " ignored: FS sets the notation");
        }
        break;
      }
      default: note("G" + two_digits(g) + " ignored"); break;
    }
  }

  // Definitions already passed come before the file-wide index, so a redefined code means its
  // newest version up to this point. After a stop nothing is returned and nothing reported, which
  // avoids a message for each later draw. The pointer inside the result may still be null, hence
  // the double test in the callers.
  std::optional<SharedAperture> look_up(const char* name) {
    if (st_.layer.stopped) return std::nullopt;
    if (!current_) {
      loss(std::string(name) + " with no aperture selected");
      return std::nullopt;
    }
    if (auto it = table_.find(*current_); it != table_.end()) return it->second;
    if (auto it = defs_.index.find(*current_); it != defs_.index.end()) return defs_.list[it->second].aperture;
    loss("D" + std::to_string(*current_) + " is not defined");
    return std::nullopt;
  }

  void operation(std::uint32_t op, const WordCommand& w, std::string_view text) {
    // These notes wait for the first operation and are given once, so a file that draws nothing
    // does not get them.
    if (!notes_given_) {
      notes_given_ = true;
      if (!s_.has_fs) note("no FS: coordinates are read as FSLAX26Y26");
      if (s_.unit_source == UnitSource::fallback) note("no MO: the unit is taken to be inch");
    }
    // A move draws nothing, so its failure is reported at level 0; a failed draw or flash gets
    // level 1.
    auto unreadable = [&] { st_.report(op == 2 ? 0 : 1, "unreadable coordinates in " + q(text)); };
    const bool incremental = format_.x.notation == 1;
    // A missing coordinate keeps the current value. With 500 current and -200 given, incremental
    // notation yields 300 and absolute notation -200. A sum that overflows or leaves the
    // coordinate range counts as unreadable.
    auto axis = [&](const std::optional<std::string_view>& v, const AxisFormat& f, std::int64_t cur) -> std::optional<std::int64_t> {
      if (!v) return cur;
      auto value = parse_coordinate(*v, f);
      if (!value) return std::nullopt;
      if (!incremental) return value;
      std::int64_t sum = 0;
      if (__builtin_add_overflow(cur, *value, &sum) || sum > kMaxCoordinate || sum < -kMaxCoordinate) return std::nullopt;
      return sum;
    };
    auto nx = axis(w.x, format_.x, x_), ny = axis(w.y, format_.y, y_);
    if (!nx || !ny) return unreadable();
    std::optional<std::int64_t> oi = 0, oj = 0;
    if (w.i) oi = parse_coordinate(*w.i, format_.x);
    if (w.j) oj = parse_coordinate(*w.j, format_.y);
    if (!oi || !oj) return unreadable();

    const Point s{mm_x(x_), mm_y(y_)}, e{mm_x(*nx), mm_y(*ny)};
    // Compared as integers, before conversion to millimetres, so a full circle is recognised
    // without rounding doubts.
    const bool same_units = *nx == x_ && *ny == y_;
    if (op == 3) {
      if (st_.region_open) return loss("a flash inside a region is ignored");
      last_op_ = 3;
      if (auto a = look_up("D03"); a && *a) st_.flash(**a, e);
    } else if (op == 2) {
      last_op_ = 2;
      // Within a region a move ends the current contour, and the next D01 can begin another.
      if (st_.region_open) st_.close_contour();
    } else {
      last_op_ = 1;
      const double ii = mm_x(*oi), jj = mm_y(*oj);
      if (!st_.region_open) {
        if (auto a = look_up("D01"); a && *a) {
          auto seg = resolve(s, e, ii, jj, same_units);
          // A stroke has zero length when its ends match in file units or become equal as floats.
          // An arc is exempt: a full circle has equal ends and yet a real length.
          const bool zero = seg.kind != ResolvedSegment::Kind::arc &&
                            (same_units || (static_cast<float>(s.x) == static_cast<float>(e.x) &&
                                            static_cast<float>(s.y) == static_cast<float>(e.y)));
          st_.draw_stroke(**a, *current_, s, e, seg, zero);
        }
      } else if (!st_.layer.stopped) {
        // Filling a region needs no aperture, so look_up is not called and the stop has to be
        // tested here.
        st_.add_contour_segment(s, e, resolve(s, e, ii, jj, same_units));
      }
    }
    // The point moves even if no aperture was found, so the next draw starts where the file
    // expects. Unreadable coordinates return earlier and leave it unchanged.
    x_ = *nx;
    y_ = *ny;
  }

  ResolvedSegment resolve(Point s, Point e, double i, double j, bool same_units) {
    // mm_x(1) is the size of one coordinate step in millimetres, so the tolerance follows the
    // resolution of the file.
    auto seg = resolve_arc(s, e, i, j, interpolation_, quadrant_, same_units, mm_x(1));
    if (seg.misfit) note("an arc centre that does not fit its end points; drawn best effort");
    return seg;
  }

  double mm_x(std::int64_t v) const { return to_millimetres(v, format_.x, s_.unit); }
  double mm_y(std::int64_t v) const { return to_millimetres(v, format_.y, s_.unit); }

  // An AM command is handled as a whole, since its further words belong to the macro. In other
  // commands each word is a statement of its own.
  void extended(const std::vector<std::string>& words) {
    if (has_code(words[0], "AM")) return macro_definition(words);
    for (const auto& w : words) {
      auto code = two_letter_code(w);
      if (!code) {
        note("unknown extended command " + q(w));
        continue;
      }
      extended_word(std::string{(*code)[0], (*code)[1]}, w);
    }
  }

  void ignored_transformation(const std::string& w) {
    note("`%" + quote_command(w) + "%` ignored: image transformations are not applied");
  }

  // Recognises settings that change nothing, such as MIA0B0 with 0 or SFA1B1 with 1, so that they
  // pass without a note. An unreadable value or a letter other than A and B fails the test.
  static bool pairs_are(std::string_view rest, double value) {
    auto pairs = split_letter_values(rest);
    if (!pairs) return false;
    for (const auto& [letter, v] : *pairs) {
      auto n = read_decimal(v);
      if ((letter != 'A' && letter != 'B') || !n || *n != value) return false;
    }
    return true;
  }

  void extended_word(const std::string& code, const std::string& w) {
    const std::string_view rest = std::string_view(w).substr(2);
    const std::string upper = ascii_upper(rest);
    if (code == "AB") return aperture_block(w, rest);
    if (code == "AD") return aperture_definition();
    if (code == "AS") {
      if (ascii_upper(w) != "ASAXBY") ignored_transformation(w);
      return;
    }
    if (code == "FS") {
      // Parsed again only to report. The format already applies from the first pass, so repeating
      // the same FS is silent.
      auto f = parse_format_statement(w);
      if (!f) return note("unreadable " + q(w));
      if (*f != s_.format) note("a second, different FS is ignored; the first one applies");
      return;
    }
    if (code == "MO") {
      auto u = parse_unit_statement(w);
      if (!u) return note("unreadable " + q(w));
      if (*u != s_.unit) note("a second, different MO is ignored; the first one applies");
      return;
    }
    // These names and attributes do not affect what is drawn, so they are skipped without a note.
    if (code == "IN" || code == "LN" || code == "TA" || code == "TD" || code == "TO") return;
    if (code == "IP") {
      if (upper == "POS")
        st_.layer.negative = false;
      else if (upper == "NEG")
        st_.layer.negative = true;
      else
        note("unreadable " + q(w));
      return;
    }
    if (code == "IR") {
      auto v = read_decimal(rest);
      if (!v || *v != 0) ignored_transformation(w);
      return;
    }
    if (code == "LM") {
      // Each LM sets both flags, so it replaces the earlier mirroring instead of adding to it: X
      // followed by Y leaves only Y.
      if (upper == "N")
        st_.transform.mirror_x = st_.transform.mirror_y = false;
      else if (upper == "X")
        st_.transform.mirror_x = true, st_.transform.mirror_y = false;
      else if (upper == "Y")
        st_.transform.mirror_x = false, st_.transform.mirror_y = true;
      else if (upper == "XY" || upper == "YX")
        st_.transform.mirror_x = st_.transform.mirror_y = true;
      else
        note("unreadable " + q(w));
      return;
    }
    if (code == "LP") {
      if (upper == "C")
        st_.polarity = Polarity::clear;
      else if (upper == "D")
        st_.polarity = Polarity::dark;
      else
        note("unreadable " + q(w));
      return;
    }
    if (code == "LR") {
      auto v = read_decimal(rest);
      if (!v || !std::isfinite(*v)) return note("unreadable " + q(w));
      // Replaces the earlier rotation; successive LR commands do not add up.
      st_.transform.rotation = *v;
      return;
    }
    if (code == "LS") {
      auto v = read_decimal(rest);
      // Zero would collapse the aperture to a point and a negative scale would turn it round, so
      // the previous scale is kept.
      if (!v || !std::isfinite(*v) || *v <= 0) return note(q(w) + " ignored: the scale must be positive");
      st_.transform.scale = *v;
      return;
    }
    if (code == "MI" || code == "OF") {
      if (!pairs_are(rest, 0)) ignored_transformation(w);
      return;
    }
    if (code == "SF") {
      if (!pairs_are(rest, 1)) ignored_transformation(w);
      return;
    }
    if (code == "SR") return step_repeat(w, rest);
    if (code == "TF") return file_attribute(w);
    note("`%" + quote_command(w) + "%` ignored");
  }

  void file_attribute(std::string_view w) {
    // Two letters of code plus a 14 character name with its comma make 16, so anything shorter
    // cannot hold either attribute.
    if (w.size() < 16) return;
    std::string_view rest = w.substr(2);
    if (rest.starts_with(".FilePolarity,")) {
      // 2 stands for not yet set, 0 for positive and 1 for negative. The first recognised value
      // wins, and an unknown word leaves the 2 in place for a later attribute.
      if (st_.layer.file_polarity != 2) return;
      const std::string v = ascii_upper(trim_white_space(rest.substr(14)));
      if (v == "POSITIVE") st_.layer.file_polarity = 0;
      if (v == "NEGATIVE") st_.layer.file_polarity = 1;
    } else if (rest.starts_with(".FileFunction,")) {
      if (st_.layer.file_function) return;
      auto v = trim_white_space(rest.substr(14));
      if (!v.empty()) st_.layer.file_function = std::string(v);
    }
  }

  // The first pass already built the macro table; parsing again here lets the messages appear at
  // the point where the macro stands.
  void macro_definition(const std::vector<std::string>& words) {
    auto macro = parse_aperture_macro(words);
    if (!macro) return note("AM ignored: " + macro.error());
    if (!macros_met_.insert(macro->name).second)
      return note("macro " + macro->name + " is defined again; the first definition applies");
    if (macro->dropped_statements > 0)
      loss("macro " + macro->name + ": " + std::to_string(macro->dropped_statements) +
           " statements beyond the first 10000 are dropped");
    // Problems inside a macro are reported only if some aperture uses it. Erasing the name ensures
    // they are reported once.
    if (defs_.macros_used.erase(macro->name) > 0)
      for (const auto& p : macro->problems) loss(p);
  }

  void enter(std::uint32_t code, SharedAperture a) {
    if (table_.contains(code))
      note("D" + std::to_string(code) + " is defined again; the new definition applies from here");
    table_[code] = std::move(a);
  }

  // Relies on one list entry for each AD word, failed ones included, so next_def_ advances before
  // the error is looked at. The bounds test covers a second pass that ended early.
  void aperture_definition() {
    if (next_def_ >= defs_.list.size()) return;
    ApertureDefinition& d = defs_.list[next_def_++];
    if (!d.error.empty()) return note("AD ignored: " + d.error);
    for (const auto& p : d.problems) loss("D" + std::to_string(d.code) + ": " + p);
    enter(d.code, d.aperture);
  }

  void aperture_block(const std::string& w, std::string_view rest) {
    if (rest.empty()) {
      // Skipped levels are always the innermost ones, so a closing AB uses them up before it
      // closes a block that was really opened.
      if (st_.skipped_levels > 0) {
        --st_.skipped_levels;
      } else if (!st_.blocks.empty()) {
        auto block = std::move(st_.blocks.back());
        st_.blocks.pop_back();
        // A block with an unreadable code was opened all the same, so that its closing AB finds
        // its partner; here its objects are thrown away.
        if (block.valid) enter(block.code, make_block_aperture(std::move(block.objects)));
      } else {
        note("`%AB%` closes no open block");
      }
      return;
    }
    // Once one level is skipped, all deeper ones are only counted too, which keeps openings and
    // closings paired.
    if (st_.skipped_levels > 0 || st_.blocks.size() >= kMaxBlockDepth) {
      ++st_.skipped_levels;
      st_.stop("aperture blocks nested deeper than 32; nothing more is drawn");
      return;
    }
    LayerState::OpenBlock block;
    std::uint32_t code = 0;
    std::string_view digits = rest.substr(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    // Codes below 10 are operations or reserved, so they cannot name a block. A number too large
    // for 32 bits is caught through ec.
    if ((rest[0] != 'D' && rest[0] != 'd') || !all_digits || ec != std::errc() ||
        end != digits.data() + digits.size() || code < 10) {
      note("unreadable " + q(w) + "; the block is dropped");
      block.valid = false;
    }
    block.code = code;
    st_.blocks.push_back(std::move(block));
  }

  void step_repeat(const std::string& w, std::string_view rest) {
    // Comes before the test for an empty SR, so a closing SR inside a block cannot end a repeat
    // that was opened outside it.
    if (!st_.blocks.empty() || st_.skipped_levels > 0)
      return note("`%" + quote_command(w) + "%` ignored: an aperture block may not hold an SR");
    if (rest.empty()) {
      if (!st_.step_repeat) note("`%SR%` closes no open SR");
      st_.close_step_repeat();
      return;
    }
    LayerState::StepRepeat sr;
    bool ok = true;
    auto pairs = split_letter_values(rest);
    if (!pairs) ok = false;
    for (const auto& [letter, v] : pairs ? *pairs : std::vector<std::pair<char, std::string>>{}) {
      if (letter == 'X' || letter == 'Y') {
        std::string_view d = v;
        // from_chars does not accept a leading plus sign.
        if (d.starts_with('+')) d.remove_prefix(1);
        if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) {
          ok = false;
          break;
        }
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
        // On overflow from_chars leaves n at 0, which would be rejected below as a zero count. The
        // largest value keeps the meaning of a very high count.
        if (ec == std::errc::result_out_of_range) n = UINT64_MAX;
        if (n < 1) {
          ok = false;
          break;
        }
        (letter == 'X' ? sr.x : sr.y) = n;
      } else if (letter == 'I' || letter == 'J') {
        // Steps are given in the file's unit and kept in millimetres: I0.5 in an inch file becomes
        // 12.7.
        auto n = read_decimal(v);
        if (!n || !std::isfinite(*n)) {
          ok = false;
          break;
        }
        (letter == 'I' ? sr.i : sr.j) = *n * (s_.unit == Unit::inch ? 25.4 : 1.0);
      } else {
        ok = false;
        break;
      }
    }
    // An open repeat is closed here as well, so that it does not take in objects meant for the
    // unreadable one.
    if (!ok) {
      st_.close_step_repeat();
      return loss("unreadable " + q(w) + "; what follows is drawn once");
    }
    // A single copy needs no repeat, so X1Y1 works as a plain close.
    if (sr.x == 1 && sr.y == 1) return st_.close_step_repeat();
    if (st_.step_repeat) {
      note("an SR opened inside an open SR closes it first");
      st_.close_step_repeat();
    }
    st_.step_repeat = std::move(sr);
  }

  // The contour is dealt with first, while any enclosing block or repeat is still open. Blocks are
  // then dropped, and the repeat is closed last.
  void finish() {
    if (st_.contour) {
      // After an end code the contour is taken as complete and only lacks its G37. Without one the
      // missing points are unknown, and closing it could fill a wrong shape.
      if (m02_) {
        note("the file ends inside a region; it is closed there");
        st_.close_contour();
      } else {
        loss("the file is cut off inside a region; its unfinished contour is not drawn");
        st_.contour.reset();
      }
    }
    if (!st_.blocks.empty() || st_.skipped_levels > 0) {
      note("the file ends inside an aperture block; the block is dropped");
      st_.blocks.clear();
      st_.skipped_levels = 0;
    }
    if (st_.step_repeat) {
      note("the file ends inside an SR; it is closed there");
      st_.close_step_repeat();
    }
    if (!m02_) note("no M02 at the end; the file may be cut short");
  }

  const FileSettings& s_;
  Definitions& defs_;
  LayerState st_;
  CoordinateFormat format_;
  // Apertures entered so far by AD and AB, where a later definition replaces an earlier one.
  std::unordered_map<std::uint32_t, SharedAperture> table_;
  std::unordered_set<std::string> macros_met_;
  std::size_t next_def_ = 0;
  std::optional<std::uint32_t> current_;
  // The current point in integer file units, so incremental sums gather no rounding error.
  std::int64_t x_ = 0, y_ = 0;
  std::uint32_t last_op_ = 0;
  Interpolation interpolation_ = Interpolation::linear;
  // Until a G74 or G75 is met, resolve_arc may try both readings of the centre offsets.
  QuadrantMode quadrant_ = QuadrantMode::not_set;
  bool notes_given_ = false;
  bool m02_ = false;
};

}  // namespace

// The order is fixed: apertures need the unit and macros of the whole file, and drawing needs the
// evaluated apertures. settings and defs live here until the interpreter is finished with them.
GerberLayer interpret_gerber_file(std::span<const std::uint8_t> bytes) {
  const FileSettings settings = first_pass(bytes);
  Definitions defs = second_pass(bytes, settings);
  Interpreter interpreter(settings, defs);
  interpreter.run(bytes);
  return interpreter.take();
}

}  // namespace tw2::file_metadata::gerber
