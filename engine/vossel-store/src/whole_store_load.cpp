/*
 * Brings the unloaded buckets of a store's index groups into memory and then marks the store as
 * wholly loaded at the generation its store lock has seen. The load runs behind the store's
 * whole-load gate and walks the groups in order, opening a group's packstore before looking at its
 * buckets. Each bucket found unloaded gets its own task, and the tasks report into one shared
 * TaskJoin. A group that fails does not end the walk; the first error is kept, and the mark is set
 * only when the join brought no error either.
 */
#include "vossel/store/whole_store_load.hpp"

#include <asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "vossel/store/task_join.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/store/group_packstores.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using LoadResult = std::expected<void, storage::StoreError>;

// A store without a store lock counts as generation 0, both when it is marked and when the mark is
// tested.
std::uint64_t seen_generation(const LocalStoreRef& store) {
  const auto& lock = store->store_lock();
  return lock ? lock->seen_generation() : 0;
}

// Loads one bucket under its write lock; ensure_bucket_loaded tests the
// loaded flag again, so a bucket loaded meanwhile is not read twice.
asio::awaitable<LoadResult> bucket_load_task(LocalStoreRef store, std::uint8_t g, std::uint32_t b) {
  auto found = co_await store->loaded_group(g);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto& group = **found;
  auto& slot = group.slot(b);
  auto guard = co_await slot.lock.lock();
  if (!guard) co_return std::unexpected(storage::StoreError::internal("bucket load cancelled"));
  auto loaded = co_await index::ensure_bucket_loaded(group, b, slot);
  co_return loaded;
}

}  // namespace

bool whole_store_loaded(const LocalStoreRef& store) {
  return store->whole_store_loaded_at(seen_generation(store));
}

asio::awaitable<std::expected<void, storage::StoreError>> load_whole_store(LocalStoreRef store) {
  auto permit = co_await store->whole_load_gate().lock();
  if (!permit) co_return std::unexpected(storage::StoreError::internal("whole store load cancelled"));
  // Tested with the permit held, so a caller that waited while another one loaded the store finds
  // the mark and skips the walk.
  if (whole_store_loaded(store)) co_return LoadResult();

  // Packstore failures come first in group order; task outcomes follow in
  // the order they are collected. Only the first failure is kept.
  std::optional<storage::StoreError> first;
  auto loads = std::make_shared<TaskJoin>();
  if (store->directory()) {
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t g = 0; g < index::kGroupCount; ++g) {
      const auto number = static_cast<std::uint8_t>(g);
      auto packstore = store->packstore(number);
      auto opened = co_await load_group_packstore(std::move(packstore));
      if (!opened) {
        if (!first) first.emplace(std::move(opened.error()));
        continue;  // its buckets would be checked against no packfile
      }
      auto found = co_await store->loaded_group(number);
      if (!found) {
        if (!first) first.emplace(std::move(found.error()));
        continue;
      }
      auto& group = **found;
      const auto count = group.bucket_count.load(std::memory_order_acquire);
      for (std::uint32_t b = 0; b < count && b < index::kMaxBuckets; ++b) {
        auto& slot = group.slot(b);
        // The flag is copied out so that the shared lock ends with the inner block, before a task
        // that wants the same lock for writing is spawned.
        bool loaded = false;
        {
          auto read = co_await slot.lock.lock_shared();
          if (!read) co_return std::unexpected(storage::StoreError::internal("whole store load cancelled"));
          loaded = slot.bucket.loaded;
        }
        if (!loaded) spawn_joined(executor, loads, bucket_load_task(store, number, b), nullptr);
      }
    }
  }
  // Joined even when a group has already failed, so the spawned tasks have ended before that error
  // is returned.
  auto joined = co_await wait_joined(std::move(loads));
  if (!joined && !first) first.emplace(std::move(joined.error()));
  if (first) co_return std::unexpected(std::move(*first));
  store->mark_whole_store_loaded(seen_generation(store));
  co_return LoadResult();
}

}  // namespace vossel::store
