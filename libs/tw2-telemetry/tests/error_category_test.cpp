/*
 * Runs a table of error texts through `telemetry_error_category` and compares the category each
 * one gets. Rows whose text fits two rules pin the precedence: conflict beats network, and auth
 * beats network. A text that fits no rule ends as "other".
 */
#include "tw2/telemetry/error_category.hpp"

#include <gtest/gtest.h>

namespace tw2::telemetry {
namespace {

TEST(TelemetryErrorCategory, FirstMatchingSubstringDecides) {
  struct Case {
    const char* text;
    const char* category;
  };
  const Case cases[] = {
      {"", "other"},
      {"something else went wrong", "other"},
      {"merge CONFLICT in a.txt", "conflict"},                   // ASCII case is ignored
      {"conflict while waiting: timeout", "conflict"},           // earlier rule wins
      {"remote said 401", "auth"},
      {"HTTP 403 Forbidden", "auth"},
      {"Unauthorized", "auth"},
      {"Authentication failed for 'https://host/'", "auth"},     // "auth" anywhere
      {"operation timed out", "network"},
      {"read Timeout", "network"},
      {"Connection refused", "network"},                         // holds "connect"
      {"network unreachable", "network"},
      {"could not resolve host (DNS)", "network"},
      {"auth timeout", "auth"},                                  // auth comes before network
      {"\xC3\x84UTH", "other"},                                  // only A-Z are folded
      {"CONNECT\xC3\x9F", "network"},
  };
  for (const auto& c : cases) {
    // Names the failing row; since the check below is an EXPECT, the remaining rows still run.
    SCOPED_TRACE(c.text);
    // Compares contents as long as the function returns a string class; for two `const char*`,
    // EXPECT_EQ would compare addresses.
    EXPECT_EQ(telemetry_error_category(c.text), c.category);
  }
}

}  // namespace
}  // namespace tw2::telemetry
