#pragma once
// Drawing files hold integers as doubles, and any double at all may come out
// of one (inf, nan, 1e300); a plain cast of one out of range is undefined.

#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>

namespace tw2::cad {

// `v` truncated toward zero as an `I`, or `fallback` when it is NaN or the
// result would not fit.
template <std::integral I>
I int_or(double v, I fallback) {
  // 2^digits: one past the largest value, exact in a double.
  constexpr double kEnd = [] {
    double end = 1;
    for (int i = 0; i < std::numeric_limits<I>::digits; ++i) end *= 2;
    return end;
  }();
  constexpr double kStart = std::is_signed_v<I> ? -kEnd : 0.0;
  const double t = std::trunc(v);
  return t >= kStart && t < kEnd ? static_cast<I>(t) : fallback;
}

}  // namespace tw2::cad
