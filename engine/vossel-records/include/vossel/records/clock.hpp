#pragma once
// The engine's wall-clock timestamps: signed 64-bit milliseconds since
// 1970-01-01 00:00:00 UTC.

#include <chrono>
#include <cstdint>

namespace vossel::records {

// Milliseconds of `time` since the Unix epoch, rounded towards the past: the
// sub-millisecond part is dropped, so 1970-01-01 00:00:00.999999 gives 999 and
// a time just before 1970 gives -1. Never fails.
std::int64_t unix_millis_from(std::chrono::system_clock::time_point time);

// The system's real-time clock now, as `unix_millis_from` gives it.
std::int64_t current_time_unix_millis();

}  // namespace vossel::records
