#include "vossel/store/local_immutable_store.hpp"

#include "vossel/store/upkeep_state.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

storage::StoreError not_supported(const char* operation) {
  return storage::StoreError::make(error_set::NotSupported{operation});
}

}  // namespace

std::shared_ptr<UpkeepState> make_upkeep_state() { return std::make_shared<UpkeepState>(); }

// Obliteration, eviction of the oldest entries and verification.
StoreFuture<void> LocalImmutableStore::obliterate(storage::Partition, storage::Address, ObliterateOptions) {
  co_return std::unexpected(not_supported("obliterate"));
}
StoreFuture<void> LocalImmutableStore::evict_oldest(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {
  co_return std::unexpected(not_supported("evict_oldest"));
}
StoreFuture<void> LocalImmutableStore::verify_and_heal(std::uint64_t) {
  co_return std::unexpected(not_supported("verify_and_heal"));
}
StoreFuture<void> LocalImmutableStore::verify_fragment(storage::Partition, storage::Address) {
  co_return std::unexpected(not_supported("verify_fragment"));
}

}  // namespace vossel::store
