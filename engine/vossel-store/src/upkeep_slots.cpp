// The store's obliteration, eviction and verification slots: thin adapters
// from the interface's arguments to the operations of their own files.

#include "vossel/store/evict_oldest.hpp"
#include "vossel/store/local_immutable_store.hpp"
#include "vossel/store/obliterate.hpp"
#include "vossel/store/upkeep_state.hpp"
#include "vossel/store/verify_store.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

// The instruments are moved into a state whose other members keep their defaults.
std::shared_ptr<UpkeepState> make_upkeep_state(metrics::ImmutableStoreMetrics instruments) {
  auto state = std::make_shared<UpkeepState>();
  state->metrics = std::move(instruments);
  return state;
}

StoreFuture<void> LocalImmutableStore::obliterate(storage::Partition partition, storage::Address address,
                                                  ObliterateOptions options) {
  // The operation gets its own owning reference, so the store stays alive across suspensions even
  // if the caller lets go. This needs the store to be held by a shared_ptr already.
  auto self = shared_from_this();
  auto done = co_await obliterate_fragment(std::move(self), partition, address, options);
  co_return done;
}

StoreFuture<std::uint64_t> LocalImmutableStore::evict_oldest(std::uint64_t capacity, bool commit_now,
                                                            std::shared_ptr<EvictionProgress> progress) {
  auto self = shared_from_this();
  co_return co_await evict_oldest_entries(std::move(self), capacity, commit_now, std::move(progress));
}

// Without heal, bad payloads end in an error that names them; with heal, their entries are dropped
// and the call can succeed.
StoreFuture<void> LocalImmutableStore::verify_and_heal(bool heal) {
  auto self = shared_from_this();
  auto done = co_await verify_store(std::move(self), heal);
  co_return done;
}

// Checks one partition's entries, yet a repair can also drop entries of the same hash in other
// partitions.
StoreFuture<VerifyOutcome> LocalImmutableStore::verify_fragment(storage::Partition partition, storage::Address address) {
  auto self = shared_from_this();
  auto outcome = co_await verify_fragment_outcome(std::move(self), partition, address);
  co_return outcome;
}

}  // namespace vossel::store
