#include "vossel/store/local_immutable_store.hpp"

#include "vossel/store/compaction_state.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

storage::StoreError not_supported(const char* operation) {
  return storage::StoreError::make(error_set::NotSupported{operation});
}

}  // namespace

std::shared_ptr<CompactionState> make_compaction_state() { return std::make_shared<CompactionState>(); }

// The store's compaction slots.
StoreFuture<void> LocalImmutableStore::compact_packfiles(std::uint64_t, std::optional<std::uint64_t>, bool,
                                                         std::function<void(std::uint64_t)>) {
  co_return std::unexpected(not_supported("compact_packfiles"));
}
StoreFuture<std::optional<std::uint64_t>> LocalImmutableStore::load_compaction_resume_point() {
  co_return std::unexpected(not_supported("load_compaction_resume_point"));
}
StoreFuture<void> LocalImmutableStore::quiesce_compaction(bool) {
  co_return std::unexpected(not_supported("quiesce_compaction"));
}

}  // namespace vossel::store
