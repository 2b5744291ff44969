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
  // The eight instruments of the meter "kvt.store.immutable.local" (asking
  // for an existing name gives the same instrument, so the compactor's
  // handles record into these too).
  metrics::ImmutableStoreMetrics metrics;
};

// Registers the instruments on the process-wide meter provider as it is now
// (the no-op meter when none is installed).
std::shared_ptr<UpkeepState> make_upkeep_state();

}  // namespace vossel::store
