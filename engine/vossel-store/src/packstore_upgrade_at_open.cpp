/*
 * Lets the packstore upgrade run on a store that is being opened, by handing it a view of that
 * store's claim, groups, buckets and packstores. The upgrade sees abstract interfaces and so needs
 * none of the store's own types. The order of calls matters: the whole store is loaded first,
 * since a group that is not loaded reports zero buckets; buckets are then changed under their
 * write locks and marked dirty, and written last, because an unmarked bucket is skipped. A store
 * without a directory has nothing to upgrade and counts as success.
 */
#include "vossel/store/packstore_upgrade_at_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "vossel/base/byte_codec.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/open_retrying.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/index/group_commit.hpp"
#include "vossel/store/whole_store_load.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

// The first four bytes of the bucket file (its format version), or nothing
// when the file is missing or shorter. The caller holds the bucket's lock, so
// the file is the one the bucket was loaded from or last written to.
asio::awaitable<std::optional<std::uint32_t>> bucket_file_version(std::filesystem::path path) {
  std::move_only_function<std::optional<std::uint32_t>()> op = [path = std::move(path)]() -> std::optional<std::uint32_t> {
    const int fd = base::open_retrying(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::uint8_t head[4];
    ssize_t n;
    do {
      n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // A shorter file, say one of 3 bytes, must give nothing: the rest of `head` is uninitialised
    // and would yield a random version.
    if (n != 4) return std::nullopt;
    return base::load_le<std::uint32_t>(head, 0);
  };
  auto read = co_await base::run_syscall<std::optional<std::uint32_t>>(*base::io_pool(), std::move(op));
  // A job the pool did not complete looks the same as a missing file, so lock_bucket then treats
  // the bucket as not legacy.
  co_return read.value_or(std::nullopt);
}

// Holds the bucket's write lock for its whole life, so positions stay valid between entry() and
// set_entry(). Group and slot are plain references: the store, kept alive by the view, must
// outlive this object.
class HeldBucket final : public pack::UpgradeBucket {
 public:
  HeldBucket(index::Group& group, std::uint32_t number, index::BucketSlot& slot, storage::AsyncRwLock::Guard guard,
             bool legacy)
      : group_(group), number_(number), slot_(slot), guard_(std::move(guard)), legacy_(legacy) {}

  bool loaded_from_legacy_file() const override { return legacy_; }
  std::size_t entry_count() const override { return slot_.bucket.table.order.length(); }
  storage::ImmutableStoreEntry entry(std::size_t position) const override {
    return index::entry_at(slot_.bucket, position);
  }
  // Only the payload location changes; the address keeps the index order.
  void set_entry(std::size_t position, const storage::ImmutableStoreEntry& entry) override {
    index::set_entry_data(slot_.bucket, position, entry.data);
  }
  void mark_dirty() override {
    // An empty bucket is not marked here, so write_bucket does not rewrite its file on account of
    // the upgrade.
    if (entry_count() != 0) group_.set_mark(number_, index::Mark::Dirty);
  }

 private:
  index::Group& group_;
  std::uint32_t number_;
  index::BucketSlot& slot_;
  storage::AsyncRwLock::Guard guard_;  // the bucket's write lock, released with this object
  bool legacy_;
};

class StoreUpgradeView final : public pack::PackstoreUpgradeStore {
 public:
  explicit StoreUpgradeView(LocalStoreRef store) : store_(std::move(store)) {}

  std::optional<std::filesystem::path> store_dir() const override { return store_->directory(); }

  asio::awaitable<pack::PackResult<std::shared_ptr<void>>> claim_exclusive_with_reload() override {
    auto claimed = co_await claim_store(store_, ClaimMode::Exclusive);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    // The type-erased pointer still destroys the ClaimOutcome properly, so the exclusive claim
    // lasts until the last copy of the pointer is dropped.
    co_return std::shared_ptr<void>(std::make_shared<ClaimOutcome>(std::move(*claimed)));
  }

  asio::awaitable<pack::PackResult<void>> load_whole_store() override {
    auto loaded = co_await store::load_whole_store(store_);
    co_return loaded;
  }

  // The upgrade asks after load_whole_store, which loaded every group.
  std::uint32_t bucket_count(std::uint8_t group) override {
    const auto* loaded = store_->group_if_loaded(group);
    return loaded ? static_cast<std::uint32_t>(loaded->bucket_count.load(std::memory_order_acquire)) : 0;
  }

  std::shared_ptr<pack::Packstore> group_packstore(std::uint8_t group) override { return store_->packstore(group); }

  // Null stands for every failure alike: the group or bucket did not load, the lock was not
  // obtained, or the group has no directory.
  asio::awaitable<std::unique_ptr<pack::UpgradeBucket>> lock_bucket(std::uint8_t g, std::uint32_t b) override {
    auto found = co_await store_->loaded_group(g);
    if (!found) co_return nullptr;
    auto& group = **found;
    auto& slot = group.slot(b);
    auto guard = co_await slot.lock.lock();
    if (!guard) co_return nullptr;
    auto loaded = co_await index::ensure_bucket_loaded(group, b, slot);
    if (!loaded || !group.directory) co_return nullptr;
    auto path = *group.directory / index::bucket_file_name(b);
    const auto version = co_await bucket_file_version(std::move(path));
    // The version comes from the file, since the bucket in memory is already decoded. Versions 1
    // and 2 are legacy; an unreadable file is not.
    const bool legacy = version && (*version == 1 || *version == 2);
    co_return std::make_unique<HeldBucket>(group, b, slot, std::move(*guard), legacy);
  }

  asio::awaitable<bool> write_bucket(std::uint8_t g, std::uint32_t b) override {
    auto found = co_await store_->loaded_group(g);
    if (!found) co_return false;
    auto& group = **found;
    if (!group.is_marked(b)) co_return true;  // nothing changed in it
    // The entries now point into these packfiles: their bytes must be on
    // disk before a bucket file says so.
    if (group.packfiles) {
      auto synced = co_await group.packfiles->sync_packfiles();
      if (!synced) co_return false;
    }
    co_await wait_for_idle_write_gate(group);
    auto flushed = co_await index::flush_bucket_task(group, b, true);
    // A flush can report success while the mark is still set; the bucket then counts as not
    // written.
    co_return flushed.has_value() && !group.is_marked(b);
  }

 private:
  // No write of the group is in flight once every permit of its gate is free.
  static asio::awaitable<void> wait_for_idle_write_gate(index::Group& group) {
    // The loop ends only when this many permits are free, so a group's gate must be created with
    // the default number from GroupSettings; with fewer it would poll forever.
    const std::uint32_t all = index::GroupSettings{}.write_permits;
    const base::CancelToken never;
    while (group.write_gate.available() < all) co_await base::sleep_for(std::chrono::milliseconds(1), never);
  }

  LocalStoreRef store_;
};

}  // namespace

std::shared_ptr<pack::PackstoreUpgradeStore> make_packstore_upgrade_store(LocalStoreRef store) {
  return std::make_shared<StoreUpgradeView>(std::move(store));
}

asio::awaitable<std::expected<void, storage::StoreError>> upgrade_old_packstore_at_open(LocalStoreRef store) {
  if (!store->directory()) co_return std::expected<void, storage::StoreError>();
  // The view takes over the store reference, and moving the view on leaves the upgrade as its
  // holder.
  auto view = make_packstore_upgrade_store(std::move(store));
  auto upgraded = co_await pack::upgrade_old_packstore(std::move(view));
  if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  co_return std::expected<void, storage::StoreError>();
}

}  // namespace vossel::store
