#pragma once
// Progress texts and percentages made from the engine's progress events.
// Pure functions; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "vossel/client/call.hpp"

namespace tw2::vossel {

// "512 B", "1.5 KB", "1024.0 KB", "2.0 MB", "3.0 GB": below 1024 the exact
// count, else the quotient with exactly one decimal.
std::string format_byte_size(std::uint64_t bytes);

// `value` rounded to one decimal with a "." whatever the process locale says
// (the desktop shell sets one that may write ","): "1.5", "1024.0".
std::string one_decimal_text(double value);

// (done × 100 + total ÷ 2) ÷ total, saturating before the division and
// limited to 100; none for a total of 0.
std::optional<std::uint8_t> progress_percentage(std::uint64_t done, std::uint64_t total);

struct ProgressReading {
  std::optional<std::string> text;
  std::optional<std::uint8_t> percentage;
};

// What one event says about progress; both empty for every kind that is not
// a progress kind or whose payload is not the kind's record.
ProgressReading read_progress_event(const ::vossel::client::VosselEvent& event);

}  // namespace tw2::vossel
