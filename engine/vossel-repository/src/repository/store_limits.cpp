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
  return {settings->max_capacity.value_or(0), settings->max_size.value_or(0), settings->compaction_delay.value_or(0),
          settings->eviction_delay.value_or(0)};
}

}  // namespace vossel::repository
