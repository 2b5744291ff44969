#pragma once
// The limits a repository's immutable store is opened with, from the
// repository's store settings. Plain values; no state.

#include <cstdint>
#include <optional>

#include "vossel/config/config_record.hpp"
#include "vossel/store/open_store.hpp"

namespace vossel::repository {

// What a repository without store settings gets, and what a new repository's
// configuration writes out explicitly.
inline constexpr std::uint64_t kDefaultMaxCapacity = 2'000'000;        // index entries
inline constexpr std::uint64_t kDefaultMaxSize = 10'737'418'240ull;     // 10 GiB
inline constexpr std::uint64_t kDefaultCompactionDelay = 30;
inline constexpr std::uint64_t kDefaultEvictionDelay = 50;

// The store settings a new repository is created with: every limit set to
// its default, the switches left unset.
config::StoreConfig default_store_config();

// The limits for one open:
// - `not_committing` (the open cannot change the store for good: it does not
//   write, or it is a dry run) or `limits_off` (the call switched limits off):
//   every limit absent;
// - no `settings`: every limit present with its default;
// - `settings`: every limit present with the configured value, 0 for a limit
//   the configuration leaves unset (no limit, not the default); an unset
//   delay stays unset, so the maintenance loops pause for their own default.
store::StoreLimits build_store_limits(bool not_committing, bool limits_off,
                                      const std::optional<config::StoreConfig>& settings);

}  // namespace vossel::repository
