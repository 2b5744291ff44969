/*
 * Sorts an error text into a coarse category by searching a lower-cased copy for an ordered list
 * of substrings.
 */
#include "tw2/telemetry/error_category.hpp"

#include <string>

namespace tw2::telemetry {

std::string_view telemetry_error_category(std::string_view error_text) {
  std::string lower(error_text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Rule {
    std::string_view needle;
    std::string_view category;
  };
  // Order matters: the first match decides.
  static constexpr Rule kRules[] = {
      {"conflict", "conflict"}, {"401", "auth"},         {"403", "auth"},        {"unauthorized", "auth"},
      {"auth", "auth"},         {"timed out", "network"}, {"timeout", "network"}, {"connect", "network"},
      {"network", "network"},   {"dns", "network"},
  };
  // "Connect timeout after 401" gives "auth": the "401" rule is tried before "timeout" and
  // "connect", wherever they stand in the text.
  for (const Rule& rule : kRules) {
    // The result views a string literal, so it outlives `lower`.
    if (lower.find(rule.needle) != std::string::npos) return rule.category;
  }
  return "other";
}

}  // namespace tw2::telemetry
