#include "vossel/store/local_immutable_store.hpp"

#include "vossel/store/compact_step.hpp"
#include "vossel/store/compaction_state.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

std::shared_ptr<CompactionState> make_compaction_state() {
  auto state = std::make_shared<CompactionState>();
  state->metrics = metrics::register_immutable_store_metrics();
  return state;
}

// The slot completes without a value: the step's resume point is kept in the
// compaction state (and, on disk, in the resume point file) for the caller.
StoreFuture<void> LocalImmutableStore::compact_packfiles(std::uint64_t threshold,
                                                         std::optional<std::uint64_t> resume_point,
                                                         bool write_buckets,
                                                         std::shared_ptr<CompactionProgress> progress) {
  auto self = shared_from_this();
  auto step =
      co_await run_compaction_step(std::move(self), threshold, resume_point, write_buckets, std::move(progress));
  if (!step) co_return std::unexpected(std::move(step.error()));
  {
    std::lock_guard lk(compaction_state_->mutex);
    compaction_state_->last_resume_point = *step;
  }
  co_return std::expected<void, storage::StoreError>();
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
