#include "vossel/store/find_entry.hpp"

#include <chrono>

#include "vossel/index/bucket_io.hpp"
#include "vossel/index/group_names.hpp"
#include "vossel/store/group_packstores.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using Found = std::expected<FoundEntry, storage::StoreError>;

storage::StoreError cancelled() { return storage::StoreError::internal("index lookup cancelled"); }

// The packfile lengths a bucket load checks entries against exist only once
// the packstore is loaded.
asio::awaitable<std::expected<void, storage::StoreError>> prepare_bucket_load(const LocalStoreRef& store,
                                                                              std::uint8_t g) {
  if (!store->directory()) co_return std::expected<void, storage::StoreError>();
  auto packstore = store->packstore(g);
  auto loaded = co_await load_group_packstore(std::move(packstore));
  co_return loaded;
}

// last_access lives in bytes 88..95 of the item; readers sharing the bucket
// lock may exchange it concurrently, so it is swapped atomically.
std::uint64_t exchange_last_access(index::Bucket& bucket, std::uint64_t position, std::uint64_t now) {
  const auto item = bucket.table.order.get(position);
  auto& rest = bucket.table.items.get_mut(item).rest;
  auto* word = reinterpret_cast<std::uint64_t*>(rest.data() + 24);
  return __atomic_exchange_n(word, now, __ATOMIC_ACQ_REL);
}

}  // namespace

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

asio::awaitable<Found> find_entry(LocalStoreRef store, storage::Partition partition, storage::Address address,
                                  bool refresh_sets_dirty) {
  const std::uint8_t g = index::group_of(address.hash);
  auto loaded = co_await store->loaded_group(g);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto& group = **loaded;
  for (;;) {
    const auto count = group.bucket_count.load(std::memory_order_acquire);
    const auto b = index::bucket_of(address.hash, count);
    auto& slot = group.slot(b);
    auto guard = co_await slot.lock.lock_shared();
    if (!guard) co_return std::unexpected(cancelled());
    if (group.bucket_count.load(std::memory_order_acquire) != count) continue;  // a fan-out moved it
    if (!slot.bucket.loaded && store->directory()) {
      guard.reset();
      auto ready = co_await prepare_bucket_load(store, g);
      if (!ready) co_return std::unexpected(std::move(ready.error()));
      auto write = co_await slot.lock.lock();
      if (!write) co_return std::unexpected(cancelled());
      // A reload may have reset the packstore since it was loaded above; the
      // bucket load needs its lengths, so go round and load it again.
      if (group.bucket_count.load(std::memory_order_acquire) == count &&
          (slot.bucket.loaded || !pack::packfile_states_now(*store->packstore(g)).empty())) {
        auto loaded = co_await index::ensure_bucket_loaded(group, b, slot);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
      }
      continue;
    }
    FoundEntry out;
    out.group = g;
    const auto match = index::find_in_bucket(slot.bucket, address, partition, storage::MatchLevel::MatchFull);
    out.level = match.level;
    if (match.level == storage::MatchLevel::MatchNone) co_return out;
    const auto entry = index::entry_at(slot.bucket, match.position);
    out.partition = entry.partition;
    out.tail = entry.address.tail;
    if ((entry.data.flags & storage::kFlagObliterated) != 0) {
      out.data = storage::ImmutableData{};
      out.data.flags = storage::kFlagObliterated;
      co_return out;
    }
    out.data = entry.data;
    if (store->record_access_times()) {
      const auto now = unix_seconds_now();
      const auto previous = exchange_last_access(slot.bucket, match.position, now);
      out.data.last_access = previous;
      if (access_mark_due(previous, now))
        group.set_mark(b, refresh_sets_dirty ? index::Mark::Dirty : index::Mark::FlushPending);
    }
    co_return out;
  }
}

asio::awaitable<std::expected<HeldBucket, storage::StoreError>> lock_bucket_for_write(LocalStoreRef store,
                                                                                     storage::Hash32 hash) {
  const std::uint8_t g = index::group_of(hash);
  auto found = co_await store->loaded_group(g);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto& group = **found;
  for (;;) {
    const auto count = group.bucket_count.load(std::memory_order_acquire);
    const auto b = index::bucket_of(hash, count);
    auto& slot = group.slot(b);
    // Cheap once loaded: it only reads the packstore's published list.
    auto ready = co_await prepare_bucket_load(store, g);
    if (!ready) co_return std::unexpected(std::move(ready.error()));
    auto guard = co_await slot.lock.lock();
    if (!guard) co_return std::unexpected(cancelled());
    if (group.bucket_count.load(std::memory_order_acquire) != count) continue;
    if (!slot.bucket.loaded && store->directory() &&
        pack::packfile_states_now(*store->packstore(g)).empty()) {
      guard.reset();
      continue;  // the packstore was reset meanwhile; load it outside the lock
    }
    auto loaded = co_await index::ensure_bucket_loaded(group, b, slot);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    co_return HeldBucket{b, &slot, &group, std::move(*guard)};
  }
}

}  // namespace vossel::store
