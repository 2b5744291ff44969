#pragma once
// Working state of a store's obliteration, eviction and verification, held by
// the store and made by `make_upkeep_state`: the store's metric instruments,
// registered once when the store is built.
//
// Thread-safe: the instruments record from any task without a lock.

#include <memory>

#include "vossel/metrics/immutable_store_metrics.hpp"

namespace vossel::store {

struct UpkeepState {
  // The eight instruments of the meter "kvt.store.immutable.local", the same
  // handles as the compactor's.
  metrics::ImmutableStoreMetrics metrics;
};

// Takes the store's instruments, which the store registers once for both
// states.
std::shared_ptr<UpkeepState> make_upkeep_state(metrics::ImmutableStoreMetrics instruments);

}  // namespace vossel::store
