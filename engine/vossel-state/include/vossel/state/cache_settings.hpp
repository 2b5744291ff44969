#pragma once
// The cache-gets cap: how many fetches the cache fill (cache_fill.hpp) may
// run at once over one remote connection, from `VOSSEL_CACHE_GETS`, read once
// per process on first use (later changes of the environment are ignored).
// The store-retain switch is mutable_store::store_retain_setting.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vossel::state {

inline constexpr std::uint64_t kDefaultCacheGetsCap = 512;
inline constexpr const char* kImmutableLogTarget = "vossel_revision::immutable";

// The cap for a variable value (none: unset or not UTF-8): trimmed, an
// optional "+" then decimal digits fitting 64 bits; 0 is no cap ("Cache gets
// are not capped", debug); anything else that does not parse warns
// "VOSSEL_CACHE_GETS={} is not a count; cache gets take the default cap of
// 512" (the value as read) and gives 512; a non-zero cap logs "Cache gets are
// capped at {} per connection" (debug). Target "vossel_revision::immutable".
std::uint64_t cache_gets_cap_from(std::optional<std::string_view> value);

// The process's cap; computed once, on first use.
std::uint64_t cache_gets_cap();

}  // namespace vossel::state
