#pragma once
// What drawing one entity came to; the walk counts these.

#include <string>
#include <string_view>

namespace tw2::cad {

struct EntityOutcome {
  enum class Kind { Drawn, Skipped, Diagnostic, Expanded };
  Kind kind = Kind::Skipped;
  std::string reason;  // Diagnostic only

  static EntityOutcome drawn() { return {Kind::Drawn, {}}; }
  static EntityOutcome skipped() { return {Kind::Skipped, {}}; }
  static EntityOutcome expanded() { return {Kind::Expanded, {}}; }
  static EntityOutcome diagnostic(std::string_view why) { return {Kind::Diagnostic, std::string(why)}; }
};

}  // namespace tw2::cad
