/*
 * Settles how many cache gets may run per connection, from the VOSSEL_CACHE_GETS environment
 * setting or a default. The text is parsed strictly, and a bad value gives a warning and the
 * default, not an error.
 */
#include "vossel/state/cache_settings.hpp"

#include <string>

#include "vossel/base/context_settings.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/utf8.hpp"

namespace vossel::state {
namespace {

// The value is known to be UTF-8 here, so any Unicode white space around the
// number is trimmed, not only the ASCII kinds.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  text = error_set::trim_white_space(text);
  // One plus sign is allowed: "+8" gives 8, while "+", "++8" and "-1" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161 a further 5 just
    // fits, as the 64-bit maximum, and a further 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::uint64_t cache_gets_cap_from(std::optional<std::string_view> value) {
  std::uint64_t cap = kDefaultCacheGetsCap;
  if (value) {
    if (auto parsed = parse_count(*value)) {
      cap = *parsed;
    } else {
      VOSSEL_LOG(base::kLogWarn, kImmutableLogTarget,
                 "VOSSEL_CACHE_GETS=" + std::string(*value) + " is not a count; cache gets take the default cap of " +
                     std::to_string(kDefaultCacheGetsCap));
    }
  }
  // Zero is a valid setting and stands for no cap.
  if (cap == 0) {
    VOSSEL_LOG(base::kLogDebug, kImmutableLogTarget, std::string("Cache gets are not capped"));
  } else {
    VOSSEL_LOG(base::kLogDebug, kImmutableLogTarget,
               "Cache gets are capped at " + std::to_string(cap) + " per connection");
  }
  return cap;
}

std::uint64_t cache_gets_cap() {
  // Read once per process: later changes to the environment have no effect, and the messages are
  // not repeated.
  static const std::uint64_t cap = [] {
    const auto value = base::read_environment_setting("VOSSEL_CACHE_GETS");
    return cache_gets_cap_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }();
  return cap;
}

}  // namespace vossel::state
