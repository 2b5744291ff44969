#pragma once
// Aperture macros: statements of primitives and variable definitions whose
// parameters are arithmetic expressions. Parsing and evaluation recurse at
// most 32 parentheses deep; a macro keeps at most 10,000 statements.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tw2/file_metadata/extractors/gerber/draw_object.hpp"
#include "tw2/file_metadata/extractors/gerber/number_format.hpp"

namespace tw2::file_metadata::gerber {

inline constexpr std::size_t kMaxMacroStatements = 10000;
inline constexpr std::size_t kMaxStoredProblems = 8;
inline constexpr int kMaxParenthesisDepth = 32;

struct MacroExpr {
  enum class Kind : std::uint8_t { number, variable, negation, sum, product };
  Kind kind = Kind::number;
  double number = 0;
  std::uint64_t variable = 0;
  // negation: one child; sum: `invert` = subtract; product: `invert` = divide.
  struct Term {
    bool invert = false;
    std::unique_ptr<MacroExpr> expr;
  };
  std::vector<Term> terms;
  std::uint64_t node_count() const;
};

struct MacroPrimitiveStatement {
  std::uint32_t code = 0;
  std::vector<MacroExpr> parameters;
};
struct MacroVariableStatement {
  std::uint64_t variable = 0;
  MacroExpr value;
};
using MacroStatement = std::variant<MacroPrimitiveStatement, MacroVariableStatement>;

struct ApertureMacro {
  std::string name;
  std::vector<MacroStatement> statements;
  std::vector<std::string> problems;  // at most 8, then maybe a summary
  std::uint64_t dropped_statements = 0;
  std::uint64_t cost = 0;  // per statement: 1 + its expression nodes
};

// One evaluated primitive in the aperture's own millimetre coordinates.
struct MacroPrimitive {
  bool exposure = true;
  FillRule rule = FillRule::non_zero;
  Path path;
};

using MacroVariables = std::unordered_map<std::uint64_t, double>;

// First 40 characters, then "..." when longer.
std::string quote_statement(std::string_view text);

std::expected<ApertureMacro, std::string> parse_aperture_macro(const std::vector<std::string>& words);
std::expected<MacroExpr, std::string> parse_macro_expression(std::string_view text);
std::expected<double, std::string> evaluate_macro_expression(const MacroExpr& expr, const MacroVariables& variables);

struct MacroInstance {
  std::vector<MacroPrimitive> primitives;
  std::vector<std::string> problems;  // at most 8, then maybe a summary
  bool out_of_budget = false;         // stopped: more points than `points_left`
};
// Evaluates the macro with $1..$n = `parameters`. Stops as soon as the points
// built exceed `points_left`.
MacroInstance instantiate_macro(const ApertureMacro& macro, const std::vector<double>& parameters, Unit unit,
                                std::uint64_t points_left);

// Collects problem texts: the first 8 kept, the rest counted into a summary.
class ProblemList {
 public:
  explicit ProblemList(std::string macro_name) : name_(std::move(macro_name)) {}
  void add(std::string text);
  std::vector<std::string> finish() &&;

 private:
  std::string name_;
  std::vector<std::string> kept_;
  std::uint64_t more_ = 0;
};

}  // namespace tw2::file_metadata::gerber
