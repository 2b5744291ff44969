#pragma once
// How many rounds a kill loop runs (a test that kills a writer at random
// moments and checks what it left). CI runs each loop's own small count; a
// soak sets VOSSEL_KILL_ROUNDS and every loop runs that many rounds instead,
// with no test edited.

#include <cstdlib>
#include <string_view>

namespace vossel::testing {

inline constexpr const char* kKillRoundsVariable = "VOSSEL_KILL_ROUNDS";

// `ci_rounds`, or the positive count VOSSEL_KILL_ROUNDS holds; anything else
// in the variable (empty, zero, not a number) leaves `ci_rounds`.
inline int kill_rounds(int ci_rounds) {
  const char* text = std::getenv(kKillRoundsVariable);
  if (text == nullptr) return ci_rounds;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > 1'000'000'000) return ci_rounds;
  return static_cast<int>(value);
}

}  // namespace vossel::testing
