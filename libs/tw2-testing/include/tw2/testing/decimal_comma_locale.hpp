#pragma once
// The engine tests' comma-locale guard, under the desktop tests' namespace.

#include "vossel/testing/decimal_comma_locale.hpp"

namespace tw2::testing {
using vossel::testing::DecimalCommaLocale;
}  // namespace tw2::testing
