#include "vossel/store/local_immutable_store.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <asio/this_coro.hpp>

#include "local_store_helpers.hpp"
#include "vossel/store/task_join.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/index/bucket_io.hpp"
#include "vossel/index/level_files.hpp"
#include "vossel/pack/packstore_load.hpp"
#include "vossel/store/compaction_state.hpp"
#include "vossel/store/group_packstores.hpp"
#include "vossel/store/upkeep_state.hpp"
#include "vossel/store/whole_store_load.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::store {

namespace {

using namespace file_helpers;

index::GroupLevel level_for(const IndexLayout& layout, std::size_t g) {
  return layout.results[g].value_or(index::GroupLevel{});
}

}  // namespace

LocalImmutableStore::LocalImmutableStore(std::optional<std::filesystem::path> directory, TuningRecord tuning,
                                         StoreFlags flags, bool verify_write, store_lock::StoreLockHandleRef lock,
                                         const IndexLayout& layout, StoreInfo info)
    : directory_(std::move(directory)),
      tuning_(normalise_tuning(tuning)),
      flags_(flags),
      verify_write_(verify_write),
      lock_(std::move(lock)),
      store_version_(layout.store_version),
      default_bucket_count_(layout.default_bucket_count),
      maintenance_(std::make_shared<storage::MaintenanceState>()),
      info_(info) {
  // Registered once per store; both states record into the same handles.
  auto instruments = metrics::register_immutable_store_metrics();
  compaction_state_ = make_compaction_state(instruments);
  upkeep_state_ = make_upkeep_state(std::move(instruments));
  layout_ = std::make_shared<const IndexLayout>(layout);
  // Set before the record is shared and never again; the run is installed in the slot.
  run_slot_ = std::make_shared<MaintenanceRunSlot>();
  maintenance_->start_run = [slot = run_slot_](std::shared_ptr<storage::MaintenanceState> state, bool size_triggered) {
    slot->start(std::move(state), size_triggered);
  };
}

index::Group& LocalImmutableStore::group_object(std::uint8_t number) const {
  if (made_[number].load(std::memory_order_acquire)) return *groups_[number];
  std::lock_guard hold(make_lock_);
  if (made_[number].load(std::memory_order_relaxed)) return *groups_[number];
  const IndexLayout& layout = *layout_;
  index::GroupSettings settings;
  settings.number = number;
  settings.store_directory = directory_;
  settings.store_version = layout.store_version;
  settings.fan_out_threshold = tuning_.fan_out_threshold == 0 ? 1 : tuning_.fan_out_threshold;
  settings.default_bucket_count = layout.default_bucket_count;
  std::optional<std::filesystem::path> folder;
  if (directory_) folder = index::group_directory(*directory_, number);
  packstores_[number] = pack::new_packstore(std::move(folder), maintenance_);
  gates_[number] = std::make_shared<storage::PayloadGate>();
  auto group = std::make_shared<index::Group>(settings, level_for(layout, number),
                                              std::make_shared<GroupPackstore>(packstores_[number]));
  if (layout_reloaded_) {
    // As the reload set the groups built before it.
    group->bucket_count.store(layout.counts[number].bucket_count, std::memory_order_release);
    group->committed_bucket_count.store(layout.counts[number].committed_bucket_count, std::memory_order_release);
  }
  if (directory_ && !layout.loaded[number]) group->loaded.store(false, std::memory_order_release);
  group->hold_registration(group_registrations_[0].register_group(group, &index_group_callbacks()));
  groups_[number] = std::move(group);
  made_[number].store(true, std::memory_order_release);
  return *groups_[number];
}

index::Group* LocalImmutableStore::group_if_loaded(std::uint8_t number) {
  if (!made_[number].load(std::memory_order_acquire)) {
    std::lock_guard hold(make_lock_);
    if (directory_ && !layout_->loaded[number]) return nullptr;  // its level is not read yet
  }
  auto& group = group_object(number);
  return group.loaded.load(std::memory_order_acquire) ? &group : nullptr;
}

const GroupRegistrationList& LocalImmutableStore::group_registrations(std::size_t list) const {
  if (list == 0)
    for (std::size_t g = 0; g < index::kGroupCount; ++g) group_object(static_cast<std::uint8_t>(g));
  return group_registrations_.at(list);
}

asio::awaitable<std::expected<index::Group*, storage::StoreError>> LocalImmutableStore::loaded_group(
    std::uint8_t number) {
  auto& group = group_object(number);
  if (group.loaded.load(std::memory_order_acquire)) co_return &group;
  auto hold = co_await group.load_lock.lock();
  if (!hold) co_return std::unexpected(storage::StoreError::internal("group load cancelled"));
  if (group.loaded.load(std::memory_order_acquire)) co_return &group;
  // Unloaded groups exist only in a store on disk.
  auto level = co_await index::open_unlisted_group_level(*group.directory);
  if (!level) co_return std::unexpected(std::move(level.error()).context("Failed to open an index group"));
  const auto version = store_version();
  if (version == 5 && level->kind == index::GroupLevel::Kind::BucketFilesWithoutMarker)
    warn_bucket_files_without_marker(number);
  group.install_level(*level, version, default_bucket_count_.load(std::memory_order_acquire));
  group_level_reads_.fetch_add(1, std::memory_order_acq_rel);
  co_return &group;
}

StoreInfo LocalImmutableStore::info() const {
  std::shared_lock lk(info_lock_);
  return info_;
}

void LocalImmutableStore::set_info(const StoreInfo& info) {
  std::unique_lock lk(info_lock_);
  info_ = info;
}

bool LocalImmutableStore::has_dirty_buckets() const {
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    if (!made_[g].load(std::memory_order_acquire)) continue;  // never used: nothing marked
    const auto& group = groups_[g];
    for (const auto& mark : group->dirty) {
      if (mark.load(std::memory_order_acquire) != 0) return true;
    }
  }
  return false;
}

bool LocalImmutableStore::ready_to_release() {
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    if (!made_[g].load(std::memory_order_acquire)) continue;  // never used: nothing in flight
    auto& packstore = *packstores_[g];
    // Taken and given back at once; never waits, so it is safe under the
    // lock's spin mutex.
    if (!packstore.packfiles_lock.try_lock()) return false;
    if (!packstore.writable_lock.try_lock()) return false;
  }
  return true;
}

storage::MatchLevel LocalImmutableStore::hit_level() const {
  return full_match_required() ? storage::MatchLevel::MatchFull : storage::MatchLevel::MatchHash;
}

storage::MatchLevel LocalImmutableStore::partition_level() const {
  return full_match_required() ? storage::MatchLevel::MatchPartition : storage::MatchLevel::MatchHash;
}

StoreFuture<std::optional<store_lock::StoreLockGuard>> LocalImmutableStore::hold_lock() {
  auto claimed = co_await acquire_store_claim(shared_from_this(), ClaimMode::Shared);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  if (!claimed->claim) co_return std::optional<store_lock::StoreLockGuard>();
  co_return std::optional<store_lock::StoreLockGuard>(store_lock::mark_store_lock_guard_held(std::move(*claimed->claim)));
}

std::optional<store_lock::StoreLockGuard> LocalImmutableStore::join_held_lock() {
  if (!lock_) return std::nullopt;
  return store_lock::try_claim_held_store_lock(lock_, false);
}

StoreFuture<std::optional<store_lock::StoreLockGuard>> LocalImmutableStore::lock_and_reload() {
  auto claimed = co_await acquire_store_claim(shared_from_this(), ClaimMode::Shared);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  co_return std::move(claimed->claim);
}

StoreFuture<void> LocalImmutableStore::load_index() {
  auto self = shared_from_this();
  auto current = co_await claim_store(self, ClaimMode::Shared);
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto permit = co_await load_permit_.lock();
  if (!permit) co_return std::unexpected(storage::StoreError::internal("index load cancelled"));
  if (index_loaded()) co_return std::expected<void, storage::StoreError>();
  // The same pass as the whole-store load; this flag, unlike that one, is
  // never cleared (buckets emptied by a reload load lazily again).
  auto loaded = co_await load_whole_store(self);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()).context("loading the store's index"));
  index_loaded_.store(true, std::memory_order_release);
  co_return std::expected<void, storage::StoreError>();
}

StoreFuture<void> LocalImmutableStore::notify(storage::Partition, storage::Address) {
  co_return std::expected<void, storage::StoreError>();
}

asio::awaitable<bool> LocalImmutableStore::wait_buckets_idle(std::uint64_t seconds, std::uint32_t nanoseconds) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A timeout the clock cannot add (a caller's "forever") must not wrap into
  // the past: it waits without limit.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now) -
                    std::chrono::seconds(5);
  const auto deadline = seconds >= static_cast<std::uint64_t>(room.count())
                            ? Clock::time_point::max()
                            : now + std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    if (!made_[g].load(std::memory_order_acquire)) continue;  // never used: no bucket in memory
    auto& group = groups_[g];
    if (!group->loaded.load(std::memory_order_acquire)) continue;  // no bucket in memory
    const auto count = group->bucket_count.load(std::memory_order_acquire);
    for (std::uint32_t b = 0; b < count && b < index::kMaxBuckets; ++b) {
      auto& slot = group->slot(b);
      for (;;) {
        if (slot.lock.try_lock_shared()) break;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        const base::CancelToken never;
        co_await base::sleep_for(std::chrono::milliseconds(1), never);
      }
    }
  }
  co_return true;
}

asio::awaitable<std::optional<std::uint64_t>> LocalImmutableStore::count_entries() {
  auto current = co_await claim_store(shared_from_this(), ClaimMode::Shared);
  if (!current) co_return std::nullopt;
  std::uint64_t total = 0;
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    if (!made_[g].load(std::memory_order_acquire)) continue;  // never used: no bucket
    auto& group = groups_[g];
    for (std::uint32_t b = 0; b < index::kMaxBuckets; ++b) {
      auto* slot = group->existing_slot(b);
      if (slot == nullptr) continue;
      auto guard = co_await slot->lock.lock_shared();
      if (!guard) co_return std::nullopt;
      total += slot->bucket.table.items.length();
    }
  }
  co_return total;
}

void LocalImmutableStore::register_groups_and_maintenance(const std::shared_ptr<LocalImmutableStore>& self) {
  maintenance_->set_store_once(std::weak_ptr<ImmutableStorage>(self));
}

asio::awaitable<std::expected<void, storage::StoreError>> LocalImmutableStore::install_reloaded_state(
    std::shared_ptr<const IndexLayout> layout, StoreInfo info) {
  using Done = std::expected<void, storage::StoreError>;
  // A reload that stops partway leaves groups with the old state: it must
  // fail, so that its claim is not acknowledged and the next claim reloads.
  auto stopped = [](std::uint8_t g) {
    return std::unexpected(
        storage::StoreError::internal("reload stopped at group " + index::hex_byte(g)).context("reloading the store"));
  };
  maintenance_->compaction.pending_bytes.store(0, std::memory_order_relaxed);
  maintenance_->eviction.pending_bytes.store(0, std::memory_order_relaxed);
  whole_store_loaded_.store(false, std::memory_order_release);
  set_info(info);
  if (layout) store_version_.store(layout->store_version, std::memory_order_release);
  if (layout) default_bucket_count_.store(layout->default_bucket_count, std::memory_order_release);
  if (!layout) co_return Done();
  if (std::find(layout->loaded.begin(), layout->loaded.end(), false) != layout->loaded.end())
    co_return std::unexpected(
        storage::StoreError::internal("a reload needs the level of every group").context("reloading the store"));
  {
    // Groups built from here on start from this layout; those built before
    // are set from it below.
    std::lock_guard hold(make_lock_);
    layout_ = layout;
    layout_reloaded_ = true;
  }
  for (std::size_t g = 0; g < index::kGroupCount; ++g) {
    const auto number = static_cast<std::uint8_t>(g);
    if (!made_[g].load(std::memory_order_acquire)) continue;
    auto& group = *groups_[g];
    // A load that read the level before the other process's change must not
    // mark the group loaded after this.
    auto load = co_await group.load_lock.lock();
    if (!load) co_return stopped(number);
    auto commit = co_await index::lock_group_commit(group);
    if (!commit) co_return stopped(number);
    bool unwritten = false;
    for (std::uint32_t b = 0; b < index::kMaxBuckets; ++b)
      unwritten |= group.dirty[b].load(std::memory_order_acquire) != 0 ||
                   group.flush_pending[b].load(std::memory_order_acquire) != 0;
    if (unwritten) {
      // Dropping them would lose entries that exist nowhere else; the group
      // keeps its state and its next flush writes them.
      VOSSEL_LOG(base::kLogWarn, kStoreLogTarget,
                 "Keeping group " + index::hex_byte(number) + " with unwritten buckets while reloading the store");
      continue;
    }
    // Fresh open lengths: another process may have appended or compacted.
    auto packstore = packstores_[g];
    auto reset = co_await pack::reset_packstore(std::move(packstore));
    if (!reset)
      co_return std::unexpected(
          std::move(reset.error()).context("Failed to reset the packstore of group " + index::hex_byte(number)));
    group.bucket_count.store(layout->counts[g].bucket_count, std::memory_order_release);
    group.committed_bucket_count.store(layout->counts[g].committed_bucket_count, std::memory_order_release);
    group.pending_bucket_count.store(0, std::memory_order_release);
    group.store_version.store(layout->store_version, std::memory_order_release);
    group.loaded.store(true, std::memory_order_release);
    for (std::uint32_t b = 0; b < index::kMaxBuckets; ++b) {
      if (auto* slot = group.existing_slot(b)) {
        auto guard = co_await slot->lock.lock();
        if (!guard) co_return stopped(number);
        slot->bucket = index::Bucket{};
      }
      group.dirty[b].store(0, std::memory_order_release);
      group.flush_pending[b].store(0, std::memory_order_release);
    }
  }
  co_return Done();
}

asio::awaitable<std::expected<void, storage::StoreError>> reload_local_immutable_store(LocalStoreRef store) {
  std::shared_ptr<const IndexLayout> layout;
  StoreInfo info;
  if (store->directory()) {
    // Every group's level: a group once loaded never goes back to unloaded,
    // so a task that holds it always sees the disk's counts.
    auto loaded = co_await load_index_layout(*store->directory(), store->tuning().default_bucket_count);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    layout = std::move(*loaded);
    auto read = co_await read_store_info(*store->directory() / "info");
    if (!read) co_return std::unexpected(read.error().into_store_error("Failed to load store info file"));
    if (*read) info = **read;
  }
  co_return co_await store->install_reloaded_state(std::move(layout), info);
}

asio::awaitable<std::expected<store_lock::StoreLockGuard, storage::StoreError>> reload_if_changed(
    LocalStoreRef store, store_lock::StoreLockGuard claim) {
  if (!claim.changed()) co_return std::move(claim);
  auto reloaded = co_await reload_local_immutable_store(store);
  if (!reloaded)
    co_return std::unexpected(std::move(reloaded.error()).context("Failed to reload a store another process changed"));
  co_return store_lock::acknowledge_store_reload(std::move(claim));
}

asio::awaitable<std::expected<ClaimOutcome, storage::StoreError>> acquire_store_claim(LocalStoreRef store,
                                                                                       ClaimMode mode) {
  auto lock = store->store_lock();
  if (!lock) co_return ClaimOutcome{};
  auto claimed = store_lock::store_lock_result_with_context(
      co_await store_lock::claim_store_lock(lock, mode == ClaimMode::Exclusive), "Failed to acquire store lock");
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  auto current = co_await reload_if_changed(store, std::move(*claimed));
  if (!current) co_return std::unexpected(std::move(current.error()));
  co_return ClaimOutcome{ClaimOutcome::Kind::Granted, std::move(*current)};
}

asio::awaitable<std::expected<MaintenanceClaim, storage::StoreError>> claim_store_for_maintenance(LocalStoreRef store,
                                                                                                  bool writing) {
  auto lock = store->store_lock();
  if (!lock) co_return MaintenanceClaim{};
  if (auto joined = store_lock::try_claim_held_store_lock(lock, writing))
    co_return MaintenanceClaim{MaintenanceClaim::Kind::Claimed, std::move(*joined)};
  auto tried = co_await store_lock::try_claim_store_lock(lock, writing);
  if (!tried) {
    io::IoResult<store_lock::StoreLockGuard> failed = std::unexpected(std::move(tried.error()));
    auto error = store_lock::store_lock_result_with_context(std::move(failed), "Failed to acquire store lock");
    co_return std::unexpected(std::move(error.error()));
  }
  if (!*tried) co_return MaintenanceClaim{MaintenanceClaim::Kind::InUse, std::nullopt};
  auto current = co_await reload_if_changed(store, std::move(**tried));
  if (!current) co_return std::unexpected(std::move(current.error()));
  co_return MaintenanceClaim{MaintenanceClaim::Kind::Claimed, std::move(*current)};
}

asio::awaitable<std::expected<ClaimOutcome, storage::StoreError>> claim_store(LocalStoreRef store, ClaimMode mode) {
  auto lock = store->store_lock();
  if (!lock) co_return ClaimOutcome{};
  const std::uint64_t word = lock->state()->published_word();
  if (word != store_lock::kNoClaimWord) {
    const bool exclusive = (word & store_lock::kHeldForWritingBit) != 0;
    const std::uint64_t generation = word & ~store_lock::kHeldForWritingBit;
    if (generation == lock->seen_generation() && (exclusive || mode == ClaimMode::Shared))
      co_return ClaimOutcome{ClaimOutcome::Kind::AlreadyHeld, std::nullopt};
  }
  co_return co_await acquire_store_claim(std::move(store), mode);
}

}  // namespace vossel::store
