/*
 * Checks how Gerber aperture definitions and macros are turned into shapes, and how bad input is
 * reported. Definition words go through one helper that evaluates them with a fresh budget, and
 * most checks are tables comparing the exact error text. Macro tests follow the stages in order:
 * parse an expression, evaluate it with variables, then instantiate whole macros into primitives.
 * The last tests feed complete files to the layer interpreter to show that limits on statements
 * and cost hold there too.
 */
#include "tw2/file_metadata/extractors/gerber/aperture.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tw2/file_metadata/extractors/gerber/command_reader.hpp"
#include "tw2/file_metadata/extractors/gerber/layer.hpp"

namespace tw2::file_metadata::gerber {
namespace {

// An empty def differs from a def that carries an error: the second means the word was evaluated
// and found wrong.
struct Evaluated {
  std::optional<ApertureDefinition> def;
  LayerBudget budget;
};

// Each call starts with a new budget, so no case can use up what a later one needs. With the
// default empty macro table, a name that is not a standard template ends as an error.
Evaluated eval(std::string_view word, Unit unit = Unit::millimetre, const MacroTable& macros = {}) {
  Evaluated out;
  std::vector<std::string> used;
  out.def = evaluate_aperture_definition(word, macros, unit, out.budget, used);
  return out;
}

TEST(GerberApertureTest, DefinitionTable) {
  struct Case {
    const char* word;
    std::string error;
  } cases[] = {
      {"ADD10C,0.5", ""},
      {"ADD11R,1X0.5X", ""},
      {"ADD11R,1XX0.5", "`` is not a number"},
      {"ADD12P,1X13", "a polygon has 3 to 12 vertices, not 13"},
      {"ADD12P,1X2.5", ""},
      {"ADD9C,1", "D9 is reserved and cannot be an aperture"},
      {"ADDC,1", "`` is not an aperture number"},
      {"ADD10", "D10 names no aperture template"},
      {"ADD10c,0.5", "`c` is neither a standard template nor a macro"},
      {"AD10C,1", "the aperture number must start with D"},
      {"ADD99999999999C,1", "`99999999999` is not an aperture number"},
      {"ADD10C", "a circle needs a diameter"},
      {"ADD10C,-1", "the circle diameter is negative"},
      {"ADD10C,+-1", "`+-1` is not a number"},
      {"ADD10C,+0.5", ""},
      {"ADD10R,1", "`R` needs a width and a height"},
      {"ADD10O,1X-1", "the `O` width or height is negative"},
      {"ADD10P,1", "a polygon needs a diameter and a vertex count"},
      {"ADD10C,inf", "`inf` is not a finite number"},
  };
  for (const auto& c : cases) {
    auto e = eval(c.word);
    // Even the faulty words yield a definition, with the reason in its error field; an empty text
    // there means success.
    ASSERT_TRUE(e.def) << c.word;
    EXPECT_EQ(e.def->error, c.error) << c.word;
  }
  // Shapes are held in millimetres: 0.5 inch times 25.4 is 12.7.
  auto inch = eval("ADD10C,0.5", Unit::inch);
  EXPECT_DOUBLE_EQ(std::get<CircleAperture>(inch.def->aperture->shape).diameter, 12.7);
  auto hole = eval("ADD10C,0.5X0.2");
  EXPECT_EQ(std::get<CircleAperture>(hole.def->aperture->shape).hole.kind, Hole::Kind::circle);
  // A hole size of zero counts as no hole, not as an error.
  auto no_hole = eval("ADD10C,0.5X0");
  EXPECT_EQ(std::get<CircleAperture>(no_hole.def->aperture->shape).hole.kind, Hole::Kind::none);
  // A rectangle takes two sizes and up to two for the hole, so the fifth value is surplus. It
  // becomes a problem note while the aperture stays usable.
  auto extra = eval("ADD13R,1X1X0.2X0.2X7");
  EXPECT_EQ(extra.def->problems, std::vector<std::string>{"1 parameters after the hole are ignored"});
  EXPECT_EQ(std::get<RectangleAperture>(extra.def->aperture->shape).hole.kind, Hole::Kind::rectangle);
}

// The even-odd rule is what cuts the hole out, so it is expected only when the hole lies strictly
// inside the outline. The polygon 1X4 is a square in a circle of diameter 1, with an inner width
// of 0.7071: a hole of 0.7 fits and one of 0.71 does not. In the 2X1 obround, the corner of a
// 1.9X0.9 hole lies 0.636 from the centre of the end cap, beyond its radius of 0.5.
TEST(GerberApertureTest, HoleOnlyWhenSmaller) {
  struct Case {
    const char* word;
    FillRule rule;
  } cases[] = {
      {"ADD10C,0.5X0.5", FillRule::non_zero}, {"ADD10C,0.5X0.2", FillRule::even_odd},
      {"ADD10O,2X1X1", FillRule::non_zero},   {"ADD10O,2X1X0.9", FillRule::even_odd},
      {"ADD10O,2X1X1.4X0.5", FillRule::even_odd}, {"ADD10O,2X1X1.9X0.9", FillRule::non_zero},
      {"ADD10P,1X4X0X0.7", FillRule::even_odd}, {"ADD10P,1X4X0X0.71", FillRule::non_zero},
      {"ADD10P,1X4X45X0.5X0.5", FillRule::even_odd}, {"ADD10R,1X1X0.99X0.99", FillRule::even_odd},
  };
  for (const auto& c : cases) {
    auto e = eval(c.word);
    ASSERT_TRUE(e.def && e.def->aperture) << c.word;
    auto outline = standard_aperture_outline(*e.def->aperture, {}, {0, 0}, true);
    ASSERT_TRUE(outline) << c.word;
    EXPECT_EQ(outline->rule, c.rule) << c.word;
  }
}

MacroTable table_of(const std::vector<std::string>& words) {
  MacroTable t;
  auto m = parse_aperture_macro(words);
  EXPECT_TRUE(m);
  t.emplace(m->name, std::make_shared<const ApertureMacro>(std::move(*m)));
  return t;
}

TEST(GerberMacroTest, ExpressionsEvaluate) {
  // With $1 = 1 and $2 = 2, "$1x2+$2/4" is 2 + 0.5 = 2.5, where x multiplies and binds tighter
  // than plus. The undefined $9 evaluates to 0.
  MacroVariables vars{{1, 1.0}, {2, 2.0}};
  struct Case {
    std::string text;
    std::optional<double> value;
    std::string error;
  } cases[] = {
      {"$1x2+$2/4", 2.5, ""},
      {"2+3x4", 14, ""},
      {"-2x-3", 6, ""},
      {"--1", 1, ""},
      {"$9", 0, ""},
      {"(1+2)/0", std::nullopt, "division by zero"},
      {"", std::nullopt, "`` ends too early"},
      {"1+", std::nullopt, "`1+` ends too early"},
      {"(1", std::nullopt, "a `(` is not closed"},
      {"1)", std::nullopt, "unexpected `)` in `1)`"},
      {"1.2.3", std::nullopt, "`1.2.3` is not a number"},
      {"$", std::nullopt, "`$` is not a variable"},
      {"1a", std::nullopt, "unexpected `a` in `1a`"},
      {"1.", 1, ""},
      {".5", 0.5, ""},
      {"0." + std::string(400, '0') + "1", 0, ""},
      // Tokens from the file are quoted shortened, like statements.
      {"1" + std::string(400, '0'), std::nullopt, "`1" + std::string(39, '0') + "...` is not a number"},
      {"$" + std::string(45, '9'), std::nullopt, "`$" + std::string(39, '9') + "...` is not a variable"},
  };
  for (const auto& c : cases) {
    // An error may come from parsing or from evaluation, so both places compare the text. A case
    // that should have a value but fails to parse is caught here too, because its expected error
    // is empty.
    auto e = parse_macro_expression(c.text);
    if (!e) {
      EXPECT_EQ(e.error(), c.error) << c.text;
      continue;
    }
    auto v = evaluate_macro_expression(*e, vars);
    if (c.value) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_DOUBLE_EQ(*v, *c.value) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error(), c.error) << c.text;
    }
  }
  // Depth 32 is the last one accepted; one more pair of parentheses is refused.
  std::string deep32 = std::string(32, '(') + "1" + std::string(32, ')');
  EXPECT_TRUE(parse_macro_expression(deep32));
  EXPECT_EQ(parse_macro_expression("(" + deep32 + ")").error(), "parentheses nested too deeply");
}

// Zero-sized shapes vanish silently, while impossible ones are skipped with a note. In the first
// case $5 is undefined, so the diameter is 0 and nothing is drawn. An outline of 3 segments needs
// exposure, count and 4 points, 2 + 8 = 10 values. Code 6 gives three rings of diameter 1, 0.6 and
// 0.2 plus two cross lines, hence 5. In the last case the failed assignment leaves the passed
// value 2 in $1, so the circle still appears.
TEST(GerberMacroTest, PrimitivesAndProblems) {
  struct Case {
    std::vector<std::string> words;
    std::vector<double> params;
    std::size_t primitives;
    std::vector<std::string> problems;
  } cases[] = {
      {{"AMM", "1,1,$5,0,0"}, {1, 2, 3, 4}, 0, {}},
      {{"AMM", "1,1,0.5,0,0,"}, {}, 1, {}},
      {{"AMM", "20,1,0.5,0,0,0,0,0"}, {}, 0, {}},
      {{"AMM", "21,1,2,1,0,0,45"}, {}, 1, {}},
      {{"AMM", "5,1,13,0,0,1"}, {}, 0, {"macro M: primitive 5 skipped, a polygon needs 3 to 12 vertices and has 13"}},
      {{"AMM", "5,1,-0.4,0,0,1"}, {}, 0, {"macro M: primitive 5 skipped, a polygon needs 3 to 12 vertices and has 0"}},
      {{"AMM", "4,1,-0.4,0,0"}, {}, 0, {"macro M: primitive 4 skipped, an outline needs 3 to 5000 segments and has 0"}},
      {{"AMM", "7,0,0,1,0.5,0.8"}, {}, 0, {"macro M: primitive 7 skipped, the outer, inner or gap size does not fit"}},
      {{"AMM", "7,0,0,1,0.5,0.1"}, {}, 4, {}},
      {{"AMM", "6,0,0,1,0.1,0.1,3,0.05,1.2"}, {}, 5, {}},
      {{"AMM", "4,1,3,0,0,1,0,1,1,0,0"}, {}, 1, {}},
      {{"AMM", "4,1,3,0,0"}, {}, 0, {"macro M: primitive 4 skipped, it needs 10 parameters and has 4"}},
      {{"AMM", "1,1,-1,0,0"}, {}, 0, {"macro M: primitive 1 skipped, the diameter is negative"}},
      {{"AMM", "9,1"}, {}, 0, {"macro M: primitive 9 skipped, it is not a known primitive"}},
      {{"AMM", "$1=1/0", "1,1,$1,0,0"}, {2}, 1, {"macro M: $1 left undefined, division by zero"}},
  };
  for (const auto& c : cases) {
    auto table = table_of(c.words);
    const auto& macro = *table.begin()->second;
    auto inst = instantiate_macro(macro, c.params, Unit::millimetre, kMaxLayerPoints);
    EXPECT_EQ(inst.primitives.size(), c.primitives) << c.words[1];
    EXPECT_EQ(inst.problems, c.problems) << c.words[1];
  }
  auto rect = instantiate_macro(*table_of({"AMM", "21,1,2,1,0,0,45"}).begin()->second, {}, Unit::millimetre, 1000);
  const auto& p = rect.primitives.at(0).path;
  // The 2 x 1 rectangle has its corner at (1, 0.5); turned by 45 degrees, the farthest corner
  // reaches x = 1.5 / 1.4142 = 1.0607.
  EXPECT_NEAR(p.max_x, (1 + 0.5) / std::sqrt(2.0), 1e-6);
}

TEST(GerberMacroTest, ParseProblemsAreBounded) {
  auto m = parse_aperture_macro({"AMM", "1,1,,0,0"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->problems, std::vector<std::string>{"macro M: statement `1,1,,0,0` ignored, `` ends too early"});
  std::vector<std::string> words{"AMM"};
  // Twelve bad statements give nine messages: eight in full and one that counts the other four.
  for (int k = 0; k < 12; ++k) words.push_back("$x=1");
  auto many = parse_aperture_macro(words);
  ASSERT_EQ(many->problems.size(), 9u);
  EXPECT_EQ(many->problems[0], "macro M: statement `$x=1` ignored, `$x` is not a variable");
  EXPECT_EQ(many->problems[8], "macro M: 4 more problems like these");
  std::vector<std::string> big{"AMBIG"};
  // One statement more than the limit of 10000, so exactly one is dropped and counted.
  for (int k = 0; k < 10001; ++k) big.push_back("1,1,1,0,0");
  auto kept = parse_aperture_macro(big);
  EXPECT_EQ(kept->statements.size(), 10000u);
  EXPECT_EQ(kept->dropped_statements, 1u);
  // The macro block stays open here, the statements are appended inside it, and the % before M02
  // closes it.
  std::string file = "%FSLAX26Y26*%%MOMM*%%AMBIG*";
  for (int k = 0; k < 10001; ++k) file += "1,1,1,0,0*";
  auto layer = interpret_gerber_file(file + "%M02*");
  ASSERT_FALSE(layer.messages.empty());
  EXPECT_EQ(layer.messages[0].text, "macro BIG: 1 statements beyond the first 10000 are dropped");
  // Quoted text is cut to 40 characters and followed by dots. The $ counts as one of them, so 39
  // nines remain of the variable.
  const std::string long_code(45, '9'), long_var = "$" + std::string(45, '9');
  auto long_tokens = parse_aperture_macro({"AMM", long_code + ",1", long_var + "=1"});
  ASSERT_TRUE(long_tokens);
  EXPECT_EQ(long_tokens->problems,
            (std::vector<std::string>{"macro M: statement `" + long_code.substr(0, 40) + "...` ignored, `" +
                                          long_code.substr(0, 40) + "...` is not a primitive code",
                                      "macro M: statement `" + long_var.substr(0, 40) + "...` ignored, `" +
                                          long_var.substr(0, 40) + "...` is not a variable"}));
  // A bare "AM" is recognised as the command without a name, whereas an empty list is not an AM
  // command at all.
  EXPECT_EQ(parse_aperture_macro({"AM"}).error(), "the AM command has no macro name");
  EXPECT_EQ(parse_aperture_macro({}).error(), "`` is not an AM command");
  EXPECT_EQ(parse_aperture_macro({"ADD10C,1"}).error(), "`ADD10C,1` is not an AM command");
  EXPECT_EQ(parse_aperture_macro({std::string(45, 'Z')}).error(),
            "`" + std::string(40, 'Z') + "...` is not an AM command");
  EXPECT_EQ(quote_statement(std::string(41, 'a')), std::string(40, 'a') + "...");
}

TEST(GerberMacroTest, MacroCostIsChargedPerDefinition) {
  // One macro of 10,000 costly statements used by many definitions: the
  // budget refuses the definitions long before memory runs out.
  std::string statement = "$1=" + std::string(200, '1');
  // Each statement adds 101 terms, and the first has 200 digits, which still fits a double, so the
  // arithmetic itself does not fail.
  for (int k = 0; k < 100; ++k) statement += "+1";
  std::string file = "%FSLAX26Y26*%%MOMM*%%AMHEAVY*";
  for (int k = 0; k < 10000; ++k) file += statement + "*";
  file += "%";
  // Thirty definitions use the macro and nothing in the file draws with them, so the stop comes
  // from the cost of defining alone.
  for (int k = 10; k < 40; ++k) file += "%ADD" + std::to_string(k) + "HEAVY*%";
  auto layer = interpret_gerber_file(file + "M02*");
  EXPECT_TRUE(layer.stopped);
}

}  // namespace
}  // namespace tw2::file_metadata::gerber
