#pragma once
// The coarse category that failure events carry instead of the error text.

#include <string_view>

namespace tw2::telemetry {

// "conflict", "auth", "network" or "other": the first of the substrings
// "conflict"; "401", "403", "unauthorized", "auth"; "timed out", "timeout",
// "connect", "network", "dns" found in `error_text` after folding ASCII
// letters A-Z to lower case (other bytes are compared unchanged).
std::string_view telemetry_error_category(std::string_view error_text);

}  // namespace tw2::telemetry
