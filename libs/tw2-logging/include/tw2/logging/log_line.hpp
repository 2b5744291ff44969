#pragma once
// The JSON-lines form of an event in the channel log files.

#include <chrono>
#include <string>

#include "tw2/logging/event.hpp"

namespace tw2::logging {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
std::string format_utc_timestamp(std::chrono::system_clock::time_point when);

// One log file line, ending in "\n": a compact JSON object with "ts" first,
// then the event's fields in order (a repeated name replaces the earlier value
// in place; non-finite floats are left out). Texts pass through scrub_text,
// numbers and booleans stay typed. Level and target are not written.
std::string format_log_line(const Event& event, std::chrono::system_clock::time_point now);

}  // namespace tw2::logging
