#include "vossel/repository/store_limits.hpp"

namespace vossel::repository {

config::StoreConfig default_store_config() {
  config::StoreConfig out;
  out.max_capacity = kDefaultMaxCapacity;
  out.max_size = kDefaultMaxSize;
  out.compaction_delay = kDefaultCompactionDelay;
  out.eviction_delay = kDefaultEvictionDelay;
  return out;
}

store::StoreLimits build_store_limits(bool not_committing, bool limits_off,
                                      const std::optional<config::StoreConfig>& settings) {
  if (not_committing || limits_off) return {};
  if (!settings) return {kDefaultMaxCapacity, kDefaultMaxSize, kDefaultCompactionDelay, kDefaultEvictionDelay};
  // An unset limit is no limit; an unset delay is left to the maintenance
  // loops' own default, since a pause of 0 would run them back to back.
  return {settings->max_capacity.value_or(0), settings->max_size.value_or(0), settings->compaction_delay,
          settings->eviction_delay};
}

}  // namespace vossel::repository
