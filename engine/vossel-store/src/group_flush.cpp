#include "vossel/store/group_flush.hpp"

#include <chrono>
#include <string>

#include "local_store_helpers.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/index/group_commit.hpp"
#include "vossel/index/level_files.hpp"
#include "vossel/store/task_join.hpp"

namespace vossel::store {

namespace {

using namespace file_helpers;

bool marked(const index::Group& group, std::uint32_t b) {
  return group.dirty[b].load(std::memory_order_acquire) != 0 ||
         group.flush_pending[b].load(std::memory_order_acquire) != 0;
}

// One bucket's step; false ends the task.
asio::awaitable<bool> flush_one_bucket(index::Group& group, std::uint32_t b) {
  auto commit = co_await index::lock_group_commit(group);
  if (!commit) co_return false;
  if (!marked(group, b)) co_return true;  // written meanwhile
  const std::string number = std::to_string(group.number);
  if (auto rolled = co_await index::roll_group_forward(group); !rolled) {
    VOSSEL_LOG(base::kLogError, kStoreLogTarget,
               "Failed to roll the fan-out commit of group " + number + " forward: " + rolled.error().display());
    co_return false;
  }
  if (auto marker = co_await index::ensure_level_marker(group); !marker) {
    VOSSEL_LOG(base::kLogError, kStoreLogTarget,
               "Failed to write level marker for group " + number + ": " + marker.error().display());
    co_return false;
  }
  auto* slot = group.existing_slot(b);
  if (slot == nullptr) co_return true;
  // Once the marks are clear no store flush syncs the payloads this bucket
  // names, so they are made durable first; a failure leaves the marks.
  if (group.packfiles)
    if (auto synced = co_await group.packfiles->sync_packfiles(); !synced) {
      VOSSEL_LOG(base::kLogError, kStoreLogTarget,
                 "Failed syncing the packfiles of group " + number + ": " + synced.error().display());
      co_return true;
    }
  auto guard = co_await slot->lock.lock();
  if (!guard) co_return false;
  // A failed write keeps the bucket's marks for a later flush. Through
  // ".tmp": a crash inside an in-place rewrite would leave a torn file, which
  // the next load resets, losing every entry of the bucket.
  static_cast<void>(co_await index::flush_bucket(group, b, true, false));
  co_return true;
}

// Whether the group's next commit is its first level without a fan-out:
// nothing of it on disk, a marked bucket, and no dirty bucket over the
// threshold. Under the commit lock.
asio::awaitable<bool> first_level_without_fan_out(index::Group& group) {
  if (!group.directory || group.fault_hook || group.store_version.load() != 5) co_return false;
  const std::uint64_t n = group.bucket_count.load();
  if (group.committed_bucket_count.load() != 0 || group.pending_bucket_count.load() != 0 || n >= 256)
    co_return false;
  bool any = false;
  for (std::uint32_t b = 0; b < index::kMaxBuckets && !any; ++b) any = group.is_marked(b);
  if (!any) co_return false;
  for (std::uint32_t b = 0; b < n; ++b) {
    if (group.dirty[b].load() == 0) continue;
    index::BucketSlot* slot = group.existing_slot(b);
    if (slot == nullptr) continue;
    auto hold = co_await slot->lock.lock_shared();
    if (!hold || slot->bucket.table.items.length() > group.fan_out_threshold) co_return false;
  }
  co_return true;
}

// The joined tasks hold the store: the group lives as long as they run.
asio::awaitable<TaskResult> sync_group_packfiles(LocalStoreRef store, std::uint8_t g) {
  auto loaded = co_await store->loaded_group(g);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto synced = co_await (*loaded)->packfiles->sync_packfiles();
  if (!synced) co_return std::unexpected(std::move(synced.error()).context("Failed syncing packfiles"));
  co_return TaskResult();
}

asio::awaitable<TaskResult> write_first_level(LocalStoreRef store, std::uint8_t g) {
  auto loaded = co_await store->loaded_group(g);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (auto made = co_await index::create_commit_group_directory(**loaded); !made) co_return made;
  auto written = co_await index::ensure_level_marker(**loaded);
  if (!written) co_return std::unexpected(std::move(written.error()).context("Failed to write level marker"));
  co_return TaskResult();
}

// A group's first commit writes "level" and syncs the packfiles before any
// bucket is written; the two do not wait for each other, so they run at once
// here and the commit finds both done. A commit that fans out keeps its
// order: its level goes through "level.pending".
asio::awaitable<TaskResult> prepare_first_level(const LocalStoreRef& store, std::uint8_t g) {
  auto loaded = co_await store->loaded_group(g);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto& group = **loaded;
  if (!co_await first_level_without_fan_out(group)) co_return TaskResult();
  if (auto rolled = co_await index::roll_group_forward(group); !rolled)
    co_return std::unexpected(std::move(rolled.error()).context("Failed to roll a failed fan-out commit forward"));
  if (group.pending_bucket_count.load() != 0 || group.committed_bucket_count.load() != 0) co_return TaskResult();
  auto join = std::make_shared<TaskJoin>();
  const auto executor = co_await asio::this_coro::executor;
  if (group.packfiles) spawn_joined(executor, join, sync_group_packfiles(store, g), nullptr);
  spawn_joined(executor, join, write_first_level(store, g), nullptr);
  co_return co_await wait_joined(join);
}

}  // namespace

asio::awaitable<void> flush_group(std::weak_ptr<LocalImmutableStore> weak, std::uint8_t group_number) {
  auto store = weak.lock();
  if (!store) co_return;
  auto* loaded = store->group_if_loaded(group_number);
  if (loaded == nullptr) co_return;  // a reload emptied it: nothing marked
  auto& group = *loaded;
  bool any = false;
  for (std::uint32_t b = 0; b < index::kMaxBuckets && !any; ++b) any = marked(group, b);
  if (!any) co_return;
  auto claim = co_await acquire_store_claim(store, ClaimMode::Shared);
  if (!claim) co_return;
  for (std::uint32_t b = 0; b < index::kMaxBuckets; ++b) {
    if (!marked(group, b) || group.existing_slot(b) == nullptr) continue;
    if (!co_await flush_one_bucket(group, b)) break;
  }
}

asio::awaitable<std::expected<void, storage::StoreError>> commit_group_task(LocalStoreRef store,
                                                                            std::uint8_t group_number,
                                                                            std::shared_ptr<CommitTaskState> state,
                                                                            bool sync, bool in_place) {
  // Every way out wakes the waiter: one left asleep would wait forever.
  auto finish = [&state](TaskResult outcome) {
    if (state) {
      state->has_run.store(true, std::memory_order_release);
      state->finished.notify_waiters();
    }
    return outcome;
  };
  auto loaded = co_await store->loaded_group(group_number);
  if (!loaded) co_return finish(std::unexpected(std::move(loaded.error())));
  auto& group = **loaded;
  auto commit = co_await index::lock_group_commit(group);
  if (!commit) co_return finish(std::unexpected(storage::StoreError::internal("commit task cancelled")));
  auto permit = index::take_write_permit(group);
  while (!permit) {
    const base::CancelToken never;
    co_await base::sleep_for(std::chrono::milliseconds(1), never);
    if (auto taken = index::take_write_permit(group)) permit.emplace(std::move(*taken));
  }
  // Without sync there is no packfile sync to overlap with the level write;
  // the commit writes the level itself.
  TaskResult outcome;
  if (sync) outcome = co_await prepare_first_level(store, group_number);
  if (outcome) outcome = co_await index::commit_group(group, sync, in_place);
  co_return finish(std::move(outcome));
}

}  // namespace vossel::store
