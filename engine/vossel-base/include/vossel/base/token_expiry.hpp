#pragma once
// Whether a stored sign-in token may still be used: its expiry time against
// the wall clock.

#include <cstdint>

namespace vossel::base {

// Milliseconds since the Unix epoch for a clock reading of `seconds` and
// `nanoseconds` (0 <= nanoseconds < 1e9) since the epoch; a reading before the
// epoch (negative seconds) counts as 0. Computed wider than 64 bits, so it
// never wraps; saturates at the largest 64-bit value.
std::uint64_t unix_millis_from_clock(std::int64_t seconds, std::int64_t nanoseconds);

// True when a token expiring at `expiry_ms` (milliseconds since the epoch) is
// expired at the clock reading `now_ms`: `now_ms` >= `expiry_ms`. An expiry of
// 0 is always expired.
constexpr bool token_expired_at(std::uint64_t expiry_ms, std::uint64_t now_ms) { return now_ms >= expiry_ms; }

// The same test against the system's real-time clock.
bool is_token_expired(std::uint64_t expiry_ms);

}  // namespace vossel::base
