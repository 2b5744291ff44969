/*
 * Maps handle numbers to shared store records and lets a close wait out the operations still using
 * them. A number leads to one of several separately locked maps, and the record found there counts
 * as in use until its StoreUse is released. Taking a record out of its map makes later lookups
 * fail; quiet_open_store then turns away lookups already under way and waits for the count to
 * reach zero. Only after that may start_final_close run, because it moves the lock claims out of
 * the record.
 */
#include "storage_registry.hpp"

#include <array>
#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "vossel/base/runtime.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::detail {
namespace {

constexpr std::size_t kShards = 16;

struct Shard {
  std::shared_mutex lock;
  std::unordered_map<std::uint64_t, std::shared_ptr<OpenStore>> stores;
};

std::array<Shard, kShards>& shards() {
  static std::array<Shard, kShards> all;
  return all;
}

// Handles are handed out in sequence, so neighbours land in different shards: 16 goes to shard 0,
// 1 and 17 both to shard 1.
Shard& shard_of(std::uint64_t handle) { return shards()[handle % kShards]; }

std::atomic<std::uint64_t> next_handle{1};

// Takes its arguments by value: the coroutine runs on after start_final_close has returned, so its
// frame must own the stores and claims. The claims are held until both flushes have finished.
asio::awaitable<void> final_close(store_handles::RepositoryStores stores, std::vector<store_lock::StoreLockGuard> claims,
                                  FlushOptions options) {
  // Failures are dropped: the stores are released all the same.
  auto drained = co_await stores.immutable->quiesce_compaction(false);
  (void)drained;
  auto immutable = co_await stores.immutable->flush_store(options.durable, options.in_place);
  (void)immutable;
  auto mutable_flushed = co_await stores.mutable_store->flush(options.durable != 0, options.in_place != 0);
  (void)mutable_flushed;
  // Mutable first: its lock hangs below the immutable store's.
  while (!claims.empty()) claims.pop_back();
  stores = {};
}

}  // namespace

StoreUse& StoreUse::operator=(StoreUse&& other) noexcept {
  if (this != &other) {
    // Gives back the record held so far; merely overwriting the pointer would leave its count
    // raised and its close waiting for ever.
    release();
    store_ = std::move(other.store_);
  }
  return *this;
}

void StoreUse::release() {
  if (!store_) return;
  bool idle = false;
  {
    std::lock_guard guard(store_->lock);
    idle = --store_->in_use == 0;
    if (idle) store_->quiet.notify_all();
  }
  // `store_` still owns the record here, so `idle` outlives the notification even when this was
  // the last reference.
  if (idle) store_->idle.notify_waiters();
  store_.reset();
}

std::uint64_t register_store(std::shared_ptr<OpenStore> store) {
  std::uint64_t handle = next_handle.fetch_add(1);
  while (handle == 0) handle = next_handle.fetch_add(1);
  Shard& shard = shard_of(handle);
  std::unique_lock guard(shard.lock);
  shard.stores[handle] = std::move(store);
  return handle;
}

StoreUse acquire_store(std::uint64_t handle) {
  if (handle == 0) return {};
  std::shared_ptr<OpenStore> found;
  {
    Shard& shard = shard_of(handle);
    std::shared_lock guard(shard.lock);
    auto it = shard.stores.find(handle);
    if (it == shard.stores.end()) return {};
    found = it->second;
  }
  std::lock_guard guard(found->lock);
  // take_store may have removed the record after the lookup copied its pointer. Either the mark is
  // seen here, or the count rises first and the closer waits for this use.
  if (found->closing) return {};
  ++found->in_use;
  return StoreUse(std::move(found));
}

std::shared_ptr<OpenStore> take_store(std::uint64_t handle) {
  if (handle == 0) return nullptr;
  Shard& shard = shard_of(handle);
  std::unique_lock guard(shard.lock);
  auto it = shard.stores.find(handle);
  if (it == shard.stores.end()) return nullptr;
  auto store = std::move(it->second);
  shard.stores.erase(it);
  return store;
}

std::vector<std::shared_ptr<OpenStore>> take_all_stores() {
  std::vector<std::shared_ptr<OpenStore>> out;
  for (Shard& shard : shards()) {
    std::unique_lock guard(shard.lock);
    // The emptied pointers stay in the map only until the clear under the same lock, so no lookup
    // can find one. Shards are visited one at a time: a store registered meanwhile in a shard
    // already passed is not returned.
    for (auto& [handle, store] : shard.stores) out.push_back(std::move(store));
    shard.stores.clear();
  }
  return out;
}

std::size_t registered_store_count() {
  std::size_t count = 0;
  for (Shard& shard : shards()) {
    std::shared_lock guard(shard.lock);
    count += shard.stores.size();
  }
  return count;
}

asio::awaitable<void> quiet_open_store(std::shared_ptr<OpenStore> store) {
  {
    std::lock_guard guard(store->lock);
    store->closing = true;
  }
  store->quiet.notify_all();
  // Registered before the test, so a release in between is not missed. A
  // blocking thread per waiting close would starve the engine's few.
  for (;;) {
    auto registration = store->idle.register_waiter();
    {
      std::lock_guard guard(store->lock);
      if (store->in_use == 0) break;
    }
    auto woken = co_await store->idle.wait(registration);
    (void)woken;
  }
  if (store->remote) {
    // The pooled sessions go with the handle.
    std::lock_guard guard(store->remote->lock);
    store->remote->sessions.clear();
  }
}

void start_final_close(std::shared_ptr<OpenStore> store, FlushOptions options) {
  // The stores are copied but the claims are moved, so the record no longer holds its locks once
  // this returns.
  base::spawn_background_task(final_close(store->stores, std::move(store->claims), options));
}

asio::awaitable<void> close_open_store(std::shared_ptr<OpenStore> store, FlushOptions options) {
  co_await quiet_open_store(store);
  start_final_close(std::move(store), options);
}

}  // namespace vossel::client::detail
