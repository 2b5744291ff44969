#include "vossel/records/clock.hpp"

namespace vossel::records {

std::int64_t unix_millis_from(std::chrono::system_clock::time_point time) {
  // Calendar decomposition (days since 0001-01-01, seconds of the day, the
  // second's fraction) floors each part, which is the floor of the whole span.
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t current_time_unix_millis() { return unix_millis_from(std::chrono::system_clock::now()); }

}  // namespace vossel::records
