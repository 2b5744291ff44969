#include "vossel/base/token_expiry.hpp"

#include <time.h>

#include <limits>

namespace vossel::base {

std::uint64_t unix_millis_from_clock(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  const unsigned __int128 millis = static_cast<unsigned __int128>(seconds) * 1000u +
                                   static_cast<unsigned __int128>(nanoseconds < 0 ? 0 : nanoseconds) / 1000000u;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return millis > kMax ? kMax : static_cast<std::uint64_t>(millis);
}

bool is_token_expired(std::uint64_t expiry_ms) {
  timespec now{};
  // CLOCK_REALTIME cannot fail with a valid clock id and address; a zeroed
  // reading would count as the epoch, which only an expiry of 0 reaches.
  ::clock_gettime(CLOCK_REALTIME, &now);
  return token_expired_at(expiry_ms, unix_millis_from_clock(now.tv_sec, now.tv_nsec));
}

}  // namespace vossel::base
