// flush_store: commits every group with changed buckets, with the caller's
// two write options. A durable commit syncs the group's packfiles before it
// writes a bucket, so no bucket on disk names bytes that could still be lost;
// a commit that is not durable relies on the packfile lengths each bucket
// records, which a later load checks. In place writes a bucket file under its
// own name; otherwise through its ".tmp" file and a rename.
//
// A writer clears a bucket's marks when it starts writing, under the group's
// commit lock, so a clean-looking group whose commit lock is held may still
// have a write in flight that this flush covers: such a group gets a commit
// task too, which waits for that write (and, when durable, then syncs the
// packfiles).

#include <asio/this_coro.hpp>

#include "vossel/store/task_join.hpp"
#include "vossel/index/group_commit.hpp"
#include "vossel/store/group_flush.hpp"
#include "vossel/store/local_immutable_store.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

struct Marks {
  bool dirty = false;
  bool access = false;
  bool busy = false;  // a commit or bucket write holds the group's commit lock
};

// Read under the commit lock when it is free, so no write is in flight whose
// marks are already cleared.
Marks marks_of(index::Group& group) {
  Marks m;
  auto held = group.commit_lock.try_lock();
  m.busy = !held;
  for (std::size_t b = 0; b < index::kMaxBuckets; ++b) {
    m.dirty |= group.dirty[b].load(std::memory_order_acquire) != 0;
    m.access |= group.flush_pending[b].load(std::memory_order_acquire) != 0;
  }
  return m;
}

bool group_is_clean(index::Group& group) {
  const auto marks = marks_of(group);
  if (marks.dirty || marks.access || marks.busy) return false;
  if (group.pending_bucket_count.load(std::memory_order_acquire) != 0 || group.has_uncommitted_fan_out())
    return false;
  const auto on_disk = group.committed_bucket_count.load(std::memory_order_acquire);
  return on_disk == 0 || on_disk == group.bucket_count.load(std::memory_order_acquire);
}

asio::awaitable<TaskResult> commit_task(LocalStoreRef store, std::uint8_t g, bool durable, bool in_place) {
  co_return co_await commit_group_task(store, g, nullptr, durable, in_place);
}

}  // namespace

StoreFuture<void> LocalImmutableStore::flush_store(std::uint8_t durable, std::uint8_t in_place) {
  if (!directory_) co_return std::expected<void, storage::StoreError>();
  bool full = false;
  bool access = false;
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    auto* group = built_group_if_loaded(static_cast<std::uint8_t>(g));
    if (group == nullptr) continue;  // nothing of it in memory
    const auto m = marks_of(*group);
    access |= m.access || m.busy;
    if (m.dirty) {
      full = true;
      break;
    }
  }
  auto self = shared_from_this();
  if (!full && !access) {
    if (lock_) store_lock::release_idle_store_lock(lock_);
    co_return std::expected<void, storage::StoreError>();
  }
  auto claim = co_await claim_store(self, full ? ClaimMode::Exclusive : ClaimMode::Shared);
  if (!claim) co_return std::unexpected(std::move(claim.error()).context("Failed to flush store to disk"));
  auto join = std::make_shared<TaskJoin>();
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    auto* group = built_group_if_loaded(static_cast<std::uint8_t>(g));
    if (group == nullptr || group_is_clean(*group)) continue;
    spawn_joined(executor, join, commit_task(self, static_cast<std::uint8_t>(g), durable != 0, in_place != 0));
  }
  auto joined = co_await wait_joined(join);
  if (!joined) co_return std::unexpected(std::move(joined.error()).context("Failed to flush store to disk"));
  co_return joined;
}

StoreFuture<void> LocalImmutableStore::prepare_for_changes() {
  if (!directory_) co_return std::expected<void, storage::StoreError>();
  // The claim a flush with changed buckets makes; it lasts while this process
  // holds the lock file, so that flush finds it held.
  auto claim = co_await claim_store(shared_from_this(), ClaimMode::Exclusive);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  co_return std::expected<void, storage::StoreError>();
}

}  // namespace vossel::store
