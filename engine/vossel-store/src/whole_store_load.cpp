#include "vossel/store/whole_store_load.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vossel/index/bucket_io.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/store/group_packstores.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using LoadResult = std::expected<void, storage::StoreError>;

// The whole-load gate and loaded mark of one store object. The loaded mark
// counts only while the store's lock handle still has the generation seen at
// the end of the pass: a reload always moves it, so a reloaded store is never
// taken for loaded (a move without reload only costs a rescan).
struct WholeLoadState {
  storage::AsyncMutex whole_load_gate;
  std::atomic<bool> loaded{false};
  std::atomic<std::uint64_t> generation{0};
};

// One state per live store object. Lock: `mutex`, never held across an await.
struct WholeLoadRegistry {
  std::mutex mutex;
  std::unordered_map<const LocalImmutableStore*,
                     std::pair<std::weak_ptr<LocalImmutableStore>, std::shared_ptr<WholeLoadState>>>
      states;
};

WholeLoadRegistry& registry() {
  static auto* r = new WholeLoadRegistry();  // outlives static destruction
  return *r;
}

std::shared_ptr<WholeLoadState> state_of(const LocalStoreRef& store, bool create) {
  auto& r = registry();
  std::lock_guard lk(r.mutex);
  auto it = r.states.find(store.get());
  // A dead entry at the same address belonged to an earlier store object.
  if (it != r.states.end() && it->second.first.lock() == store) return it->second.second;
  if (!create) return nullptr;
  std::erase_if(r.states, [](const auto& entry) { return entry.second.first.expired(); });
  auto state = std::make_shared<WholeLoadState>();
  r.states[store.get()] = {store, state};
  return state;
}

std::uint64_t seen_generation(const LocalStoreRef& store) {
  const auto& lock = store->store_lock();
  return lock ? lock->seen_generation() : 0;
}

// The bucket load tasks of one pass. Lock: `mutex` guards `first_error`.
struct BucketLoads {
  std::mutex mutex;
  std::optional<storage::StoreError> first_error;
  std::atomic<std::size_t> remaining{1};  // the pass's own hold, released when it starts waiting
  storage::WakeAllNotification finished;

  void record(storage::StoreError error) {
    std::lock_guard lk(mutex);
    if (!first_error) first_error.emplace(std::move(error));
  }
  void done() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) finished.notify_waiters();
  }
};

// Loads one bucket under its write lock; ensure_bucket_loaded tests the
// loaded flag again, so a bucket loaded meanwhile is not read twice.
asio::awaitable<LoadResult> bucket_load_task(LocalStoreRef store, std::uint8_t g, std::uint32_t b) {
  auto& group = store->group(g);
  auto& slot = group.slot(b);
  auto guard = co_await slot.lock.lock();
  if (!guard) co_return std::unexpected(storage::StoreError::internal("bucket load cancelled"));
  auto loaded = co_await index::ensure_bucket_loaded(group, b, slot);
  co_return loaded;
}

template <class Executor>
void spawn_bucket_load(const Executor& executor, const std::shared_ptr<BucketLoads>& loads, LocalStoreRef store,
                       std::uint8_t g, std::uint32_t b) {
  loads->remaining.fetch_add(1, std::memory_order_acq_rel);
  asio::co_spawn(executor, bucket_load_task(std::move(store), g, b),
                 [loads](std::exception_ptr failure, LoadResult result) {
                   if (failure)
                     loads->record(storage::StoreError::internal("bucket load task died").context("Task failed"));
                   else if (!result)
                     loads->record(std::move(result.error()));
                   loads->done();
                 });
}

asio::awaitable<LoadResult> wait_bucket_loads(std::shared_ptr<BucketLoads> loads) {
  auto registration = loads->finished.register_waiter();
  loads->done();
  if (loads->remaining.load(std::memory_order_acquire) != 0) co_await loads->finished.wait(registration);
  std::lock_guard lk(loads->mutex);
  if (loads->first_error) co_return std::unexpected(std::move(*loads->first_error));
  co_return LoadResult();
}

}  // namespace

bool whole_store_loaded(const LocalStoreRef& store) {
  auto state = state_of(store, false);
  return state && state->loaded.load(std::memory_order_acquire) &&
         state->generation.load(std::memory_order_acquire) == seen_generation(store);
}

asio::awaitable<std::expected<void, storage::StoreError>> load_whole_store(LocalStoreRef store) {
  auto state = state_of(store, true);
  auto permit = co_await state->whole_load_gate.lock();
  if (!permit) co_return std::unexpected(storage::StoreError::internal("whole store load cancelled"));
  if (whole_store_loaded(store)) co_return LoadResult();

  // Packstore failures come first in group order; task outcomes follow in
  // the order they are collected. Only the first failure is kept.
  std::optional<storage::StoreError> first;
  auto loads = std::make_shared<BucketLoads>();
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
      auto& group = store->group(number);
      const auto count = group.bucket_count.load(std::memory_order_acquire);
      for (std::uint32_t b = 0; b < count && b < index::kMaxBuckets; ++b) {
        auto& slot = group.slot(b);
        bool loaded = false;
        {
          auto read = co_await slot.lock.lock_shared();
          if (!read) co_return std::unexpected(storage::StoreError::internal("whole store load cancelled"));
          loaded = slot.bucket.loaded;
        }
        if (!loaded) spawn_bucket_load(executor, loads, store, number, b);
      }
    }
  }
  auto joined = co_await wait_bucket_loads(std::move(loads));
  if (!joined && !first) first.emplace(std::move(joined.error()));
  if (first) co_return std::unexpected(std::move(*first));
  state->generation.store(seen_generation(store), std::memory_order_release);
  state->loaded.store(true, std::memory_order_release);
  co_return LoadResult();
}

}  // namespace vossel::store
