#include "vossel/store/local_immutable_store.hpp"

#include "vossel/store/compact_step.hpp"
#include "vossel/store/compaction_state.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

std::shared_ptr<CompactionState> make_compaction_state(metrics::ImmutableStoreMetrics instruments) {
  auto state = std::make_shared<CompactionState>();
  state->metrics = std::move(instruments);
  return state;
}

// The step's own result is what the caller goes on from: the resume point
// file is only for a restarted process, and a store in memory has none.
StoreFuture<std::optional<std::uint64_t>> LocalImmutableStore::compact_packfiles(
    std::uint64_t threshold, std::optional<std::uint64_t> resume_point, bool write_buckets,
    std::shared_ptr<CompactionProgress> progress) {
  auto self = shared_from_this();
  co_return co_await run_compaction_step(std::move(self), threshold, resume_point, write_buckets,
                                         std::move(progress));
}

StoreFuture<std::optional<std::uint64_t>> LocalImmutableStore::load_compaction_resume_point() {
  auto self = shared_from_this();
  auto point = co_await read_compaction_resume_point(std::move(self));
  co_return point;
}

StoreFuture<void> LocalImmutableStore::quiesce_compaction(bool keep_held) {
  auto self = shared_from_this();
  co_await quiesce_store_compaction(std::move(self), keep_held);
  co_return std::expected<void, storage::StoreError>();
}

}  // namespace vossel::store
