#include "vossel/mutable_store/local_mutable_store.hpp"

#include <asio/this_coro.hpp>

#include "vossel/base/runtime.hpp"
#include "vossel/error_set/storage_errors.hpp"
#include "vossel/index/index_error.hpp"
#include "vossel/mutable_store/group_commit.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/store/task_join.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::mutable_store {

namespace fs = std::filesystem;
using storage::StoreError;

namespace {

// Whether a flush has anything to write for the group: changed buckets, a
// level not yet marked, or a fan-out to roll forward. A group whose commit
// lock someone holds counts as having work.
bool flush_has_work(MutableGroup& group) {
  auto commit = group.commit_lock.try_lock();
  if (!commit) return true;
  const auto marker = group.level_marker.load();
  return group.pending_level.load() != 0 || (marker != 0 && marker != group.bucket_count.load()) ||
         group.any_dirty();
}

bool all_zero(const Value32& v) {
  for (auto b : v)
    if (b != 0) return false;
  return true;
}

Key32 stored_key(Key32 key, std::uint32_t kind) {
  key[2] = static_cast<std::uint8_t>(kind);
  return key;
}

StoreError cancelled() { return index::message_error("mutable store operation cancelled"); }

// A listing that cannot read a group or a bucket fails as `Internal`, whatever
// the read's own kind; the read's error stays its source.
StoreError list_load_error(StoreError cause) {
  if (!cause.is<error_set::Internal>()) {
    auto boxed = error_set::box_store_error(std::move(cause));
    cause = StoreError(
        error_set::Traced<error_set::Internal>{error_set::Internal{std::move(boxed.error)}, std::move(boxed.trace)});
  }
  return index::with_context(std::move(cause), "Failed to deserialize mutable store bucket");
}

// A listing ends short only with its reason as the last value. The sender is
// awaited at once, so the reference outlives the send.
asio::awaitable<void> send_list_failure(const storage::ChannelSender<MutableListEntry>& sender, StoreError error) {
  auto refused = co_await sender.send(MutableListEntry(std::unexpect, std::move(error)));
  (void)refused;  // the consumer is gone: nobody is left to tell
}

// Holds the store for as long as the commit of one of its groups runs.
asio::awaitable<std::expected<void, StoreError>> commit_group_of(std::shared_ptr<LocalMutableStore> store,
                                                                 std::uint8_t g, bool durable, bool in_place,
                                                                 bool fail_on_corrupt) {
  auto* group = store->built_group_if_loaded(g);
  if (group == nullptr) co_return Result();  // nothing in memory; its load finishes what is pending on disk
  co_return co_await commit_mutable_group(*group, durable, in_place, fail_on_corrupt);
}

asio::awaitable<std::expected<void, StoreError>> first_level_of(std::shared_ptr<LocalMutableStore> store,
                                                                std::uint8_t g) {
  auto* group = store->built_group_if_loaded(g);
  if (group == nullptr) co_return Result();
  co_return co_await write_first_level(*group);
}

}  // namespace

// True while a bucket-file or level-file write or a commit holds the drain lock.
class LocalMutableStore::GroupBusyCheck final : public store_lock::StoreBusyCheck {
 public:
  explicit GroupBusyCheck(MutableGroup* group) : group_(group) {}
  bool is_busy() override { return !group_->drain_lock.try_lock().has_value(); }

 private:
  MutableGroup* group_;
};

LocalMutableStore::LocalMutableStore(std::optional<fs::path> directory, store_lock::StoreLockHandleRef lock,
                                     MutableStoreVersion version, std::uint64_t new_group_count,
                                     const MutableStoreOptions& options)
    : directory_(std::move(directory)),
      lock_(std::move(lock)),
      version_(static_cast<std::uint32_t>(version)),
      new_group_count_(new_group_count),
      write_back_delay_(options.write_back_delay_seconds),
      fail_on_corrupt_(options.fail_on_corrupt),
      entry_limit_(options.entry_limit) {}

LocalMutableStore::~LocalMutableStore() = default;

MutableGroup& LocalMutableStore::group(std::uint8_t g) {
  if (made_[g].load(std::memory_order_acquire)) return *groups_[g];
  std::lock_guard hold(make_lock_);
  if (made_[g].load(std::memory_order_relaxed)) return *groups_[g];
  std::optional<fs::path> dir;
  if (directory_) dir = mutable_group_directory(*directory_, g);
  auto group = std::make_unique<MutableGroup>(g, std::move(dir), entry_limit_);
  group->version.store(version_.load());
  group->bucket_count.store(new_group_count_);
  // After a reload its level is whatever the disk holds at its first use.
  if (directory_ && (reloaded_ || starts_unloaded_[g])) group->loaded.store(false, std::memory_order_release);
  if (busy_checks_on_) register_busy_check_locked(*group);
  groups_[g] = std::move(group);
  made_[g].store(true, std::memory_order_release);
  return *groups_[g];
}

MutableGroup* LocalMutableStore::group_if_loaded(std::uint8_t g) {
  if (!made_[g].load(std::memory_order_acquire)) {
    std::lock_guard hold(make_lock_);
    if (directory_ && (reloaded_ || starts_unloaded_[g])) return nullptr;  // its level is not read yet
  }
  auto& built = group(g);
  return built.loaded.load(std::memory_order_acquire) ? &built : nullptr;
}

void LocalMutableStore::register_busy_check_locked(MutableGroup& group) {
  auto check = std::make_shared<GroupBusyCheck>(&group);
  auto state = store_lock::register_store_busy_check(lock_, check);
  if (group.drain_lock.try_lock()) group.lock_state_ref = std::move(state);
  busy_checks_.push_back(std::move(check));
}

void LocalMutableStore::register_busy_checks() {
  if (!lock_) return;
  std::lock_guard hold(make_lock_);
  busy_checks_on_ = true;
  for (std::size_t g = 0; g < kGroupCount; ++g)
    if (made_[g].load(std::memory_order_relaxed)) register_busy_check_locked(*groups_[g]);
}

bool LocalMutableStore::keeps_lock_file() {
  for (std::size_t g = 0; g < kGroupCount; ++g)
    if (made_[g].load(std::memory_order_acquire) && groups_[g]->any_dirty()) return true;
  return false;
}

asio::awaitable<std::expected<std::optional<store_lock::StoreLockGuard>, StoreError>> LocalMutableStore::make_current(
    bool writing, bool always_guard) {
  using Out = std::expected<std::optional<store_lock::StoreLockGuard>, StoreError>;
  if (!lock_) co_return Out(std::nullopt);
  if (!always_guard) {
    const std::uint64_t word = lock_->state()->published_word();
    if (word != store_lock::kNoClaimWord) {
      const bool for_writing = (word & store_lock::kHeldForWritingBit) != 0;
      if ((word & ~store_lock::kHeldForWritingBit) == lock_->seen_generation() && (for_writing || !writing))
        co_return Out(std::nullopt);
    }
  }
  auto claim = co_await store_lock::claim_store_lock(lock_, writing);
  auto claimed = store_lock::store_lock_result_with_context(std::move(claim), "Failed to acquire store lock");
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  if (!participant_registered_.exchange(true))
    store_lock::register_store_lock_participant(lock_, std::weak_ptr<LocalMutableStore>(weak_from_this()));
  if (claimed->changed()) {
    auto reloaded = co_await reload();
    if (!reloaded)
      co_return std::unexpected(
          index::with_context(std::move(reloaded.error()), "Failed to reload a store another process changed"));
  }
  co_return Out(store_lock::acknowledge_store_reload(std::move(*claimed)));
}

void LocalMutableStore::install_group_level(MutableGroup& group, const index::GroupLevel& level) {
  std::uint64_t count = new_group_count_;
  std::uint64_t marker = 0;
  if (level.kind == index::GroupLevel::Kind::Marker) count = marker = level.bucket_count;
  if (level.kind == index::GroupLevel::Kind::BucketFilesWithoutMarker) count = 256;
  group.bucket_count.store(count);
  group.level_marker.store(marker);
  group.pending_level.store(0);
  // Its marker or bucket files were read from the folder.
  group.folder_known.store(level.kind != index::GroupLevel::Kind::Empty, std::memory_order_release);
  group.loaded.store(true, std::memory_order_release);
}

void LocalMutableStore::unload_all_groups() {
  std::lock_guard hold(make_lock_);
  for (std::size_t g = 0; g < kGroupCount; ++g) {
    starts_unloaded_[g] = true;
    if (!made_[g].load(std::memory_order_relaxed)) continue;
    auto& group = *groups_[g];
    group.bucket_count.store(new_group_count_);
    group.level_marker.store(0);
    group.pending_level.store(0);
    group.folder_known.store(false, std::memory_order_release);  // another process may have removed it
    group.loaded.store(false, std::memory_order_release);
  }
}

asio::awaitable<std::expected<MutableGroup*, StoreError>> LocalMutableStore::loaded_group(std::uint8_t g,
                                                                                        const Key32* key) {
  auto& group = this->group(g);
  if (group.loaded.load(std::memory_order_acquire)) co_return &group;
  auto hold = co_await group.load_lock.lock();
  if (!hold) co_return std::unexpected(cancelled());
  if (group.loaded.load(std::memory_order_acquire)) co_return &group;
  // A reader's bucket comes with the level in the common case.
  if (key) {
    if (auto count = co_await load_level_and_bucket_of_key(group, *key)) {
      install_group_level(group, index::GroupLevel{index::GroupLevel::Kind::Marker, *count});
      group_level_reads_.fetch_add(1, std::memory_order_acq_rel);
      co_return &group;
    }
  }
  // Unloaded groups exist only in a store on disk.
  auto level = co_await index::open_unlisted_group_level(*group.directory);
  if (!level)
    co_return std::unexpected(index::with_context(std::move(level.error()), "Failed to open a mutable store group"));
  install_group_level(group, *level);
  group_level_reads_.fetch_add(1, std::memory_order_acq_rel);
  co_return &group;
}

asio::awaitable<std::expected<void, StoreError>> LocalMutableStore::reload() {
  if (!directory_) co_return std::expected<void, StoreError>();
  // Every group's level, also of groups not loaded yet: a group once loaded
  // never goes back to unloaded, so a task that holds it always sees the
  // disk's counts.
  auto levels = co_await read_group_levels(*directory_);
  if (!levels) co_return std::unexpected(std::move(levels.error()));
  bool any_marker = false;
  for (const auto& l : levels->levels) any_marker |= l.kind == index::GroupLevel::Kind::Marker;
  if (any_marker) version_.store(static_cast<std::uint32_t>(MutableStoreVersion::LazyFanOut));
  const auto version = version_.load();
  {
    // Groups built from here on read their level on first use; those built
    // before take it below.
    std::lock_guard hold(make_lock_);
    reloaded_ = true;
  }
  for (std::size_t g = 0; g < kGroupCount; ++g) {
    if (!made_[g].load(std::memory_order_acquire)) continue;
    auto& group = *groups_[g];
    // A load that read the level before the other process's change lands
    // before this, not after.
    auto load = co_await group.load_lock.lock();
    if (!load) co_return std::unexpected(cancelled());
    auto commit = co_await drain_group_writes(group);
    if (!commit) co_return std::unexpected(cancelled());
    for (std::uint32_t b = 0; b < kSlotCount; ++b) {
      auto* slot = group.existing_slot(b);
      if (slot == nullptr) continue;
      auto write = co_await slot->lock.lock();
      if (!write) co_return std::unexpected(cancelled());
      slot->bucket.table = {};
      slot->bucket.loaded.store(false);
    }
    for (auto& d : group.dirty) d.store(0);
    group.version.store(version);
    install_group_level(group, levels->levels[g]);
  }
  reloads_.fetch_add(1);
  co_return std::expected<void, StoreError>();
}

void LocalMutableStore::schedule_write_back(std::uint8_t g) {
  if (write_back_delay_ == 0 || !directory_) return;
  auto& group = this->group(g);
  if (group.writer_scheduled.exchange(true)) return;
  auto writer = run_background_writer(weak_from_this(), g, write_back_delay_);
  base::current_or_main_runtime_handle().spawn(storage::carry_execution_context(std::move(writer)));
}

MutableFuture<std::optional<store_lock::StoreLockGuard>> LocalMutableStore::hold_lock() {
  auto self = shared_from_this();
  auto current = co_await make_current(false, true);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!*current) co_return std::optional<store_lock::StoreLockGuard>();
  co_return std::optional<store_lock::StoreLockGuard>(store_lock::mark_store_lock_guard_held(std::move(**current)));
}

std::optional<store_lock::StoreLockGuard> LocalMutableStore::join_held_lock() {
  if (!lock_) return std::nullopt;
  return store_lock::try_claim_held_store_lock(lock_, false);
}

MutableFuture<Value32> LocalMutableStore::get(Partition16 partition, Key32 key, std::uint32_t kind) {
  auto self = shared_from_this();
  auto current = co_await make_current(false, false);
  if (!current) co_return std::unexpected(std::move(current.error()));
  const Key32 stored = stored_key(key, kind);
  auto loaded_group_of_key = co_await loaded_group(stored[0], &stored);
  if (!loaded_group_of_key) co_return std::unexpected(std::move(loaded_group_of_key.error()));
  auto& group = **loaded_group_of_key;
  for (;;) {
    auto locked = co_await mutable_bucket_for_key(group, stored, false);
    if (!locked) co_return std::unexpected(cancelled());
    if (directory_ && !locked->slot->bucket.loaded.load()) {
      locked.reset();
      auto writing = co_await mutable_bucket_for_key(group, stored, true);
      if (!writing) co_return std::unexpected(cancelled());
      auto loaded = co_await load_mutable_bucket(group, writing->number, *writing->slot, fail_on_corrupt_);
      if (!loaded)
        co_return std::unexpected(
            index::with_context(std::move(loaded.error()), "Failed to deserialize mutable store bucket for get"));
      continue;  // read again under the shared lock
    }
    const auto found = base::search_mutable_bucket(locked->slot->bucket.table, stored, partition);
    if (found.found && !all_zero(found.value)) co_return found.value;
    error_set::ContentAddress address;
    std::copy(key.begin(), key.end(), address.hash.begin());
    co_return std::unexpected(StoreError::make(error_set::AddressNotFound{address}));
  }
}

asio::awaitable<std::expected<Value32, StoreError>> LocalMutableStore::change(Partition16 partition, Key32 key,
                                                                             std::optional<Value32> expected,
                                                                             Value32 desired, std::uint32_t kind,
                                                                             const char* context) {
  auto self = shared_from_this();
  auto current = co_await make_current(true, false);
  if (!current) co_return std::unexpected(std::move(current.error()));
  const Key32 stored = stored_key(key, kind);
  auto loaded_group_of_key = co_await loaded_group(stored[0]);
  if (!loaded_group_of_key) co_return std::unexpected(std::move(loaded_group_of_key.error()));
  auto& group = **loaded_group_of_key;
  auto locked = co_await mutable_bucket_for_key(group, stored, true);
  if (!locked) co_return std::unexpected(cancelled());
  auto& bucket = locked->slot->bucket;
  if (directory_ && !bucket.loaded.load()) {
    auto loaded = co_await load_mutable_bucket(group, locked->number, *locked->slot, fail_on_corrupt_);
    if (!loaded) co_return std::unexpected(index::with_context(std::move(loaded.error()), context));
  }
  const auto found = base::search_mutable_bucket(bucket.table, stored, partition);
  const Value32 before = found.found ? found.value : Value32{};
  if (expected && before != *expected) co_return before;
  if (base::put_mutable_bucket(bucket.table, found, partition, stored, desired) == base::PutOutcome::Unchanged)
    co_return before;
  if (directory_) group.dirty[locked->number].store(1, std::memory_order_release);
  locked.reset();
  schedule_write_back(stored[0]);
  co_return before;
}

MutableFuture<void> LocalMutableStore::store(Partition16 partition, Key32 key, Value32 value, std::uint32_t kind) {
  auto changed = co_await change(partition, key, std::nullopt, value, kind,
                                 "Failed to deserialize mutable store bucket for store");
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return std::expected<void, StoreError>();
}

MutableFuture<Value32> LocalMutableStore::compare_and_swap(Partition16 partition, Key32 key, Value32 expected,
                                                           Value32 desired, std::uint32_t kind) {
  std::optional<Value32> wanted(expected);
  co_return co_await change(partition, key, wanted, desired, kind,
                            "Failed to deserialize mutable store bucket for compare-and-swap");
}

MutableFuture<void> LocalMutableStore::flush(bool durable, bool in_place) {
  auto self = shared_from_this();
  if (!directory_) co_return std::expected<void, StoreError>();
  bool any = false;
  for (std::size_t g = 0; g < kGroupCount; ++g) {
    auto* group = built_group_if_loaded(static_cast<std::uint8_t>(g));
    if (group == nullptr) continue;  // nothing of it in memory
    auto commit = co_await drain_group_writes(*group);
    if (!commit) co_return std::unexpected(cancelled());
    if (group->any_dirty()) {
      any = true;
      break;
    }
  }
  if (!any) {
    if (lock_) store_lock::release_idle_store_lock(lock_);
    co_return std::expected<void, StoreError>();
  }
  std::optional<StoreError> first;
  {
    auto current = co_await make_current(true, false);
    if (!current) co_return std::unexpected(std::move(current.error()));
    // Groups commit side by side: each waits on its own file syncs, and
    // one after another a flush of many groups took as many sync rounds.
    auto join = std::make_shared<store::TaskJoin>();
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t g = 0; g < kGroupCount; ++g) {
      auto* group = built_group_if_loaded(static_cast<std::uint8_t>(g));
      if (group == nullptr) continue;
      if (!flush_has_work(*group)) continue;
      store::spawn_joined(executor, join,
                          storage::carry_execution_context(commit_group_of(
                              self, static_cast<std::uint8_t>(g), durable, in_place, fail_on_corrupt_)),
                          nullptr, "mutable store flush task failed");
    }
    auto joined = co_await store::wait_joined(join);
    if (!joined) first = std::move(joined.error());
  }
  if (lock_) store_lock::release_idle_store_lock(lock_);
  if (first) co_return std::unexpected(index::with_context(std::move(*first), "Failed to flush store to disk"));
  co_return std::expected<void, StoreError>();
}

namespace {

using StagedGroups = std::shared_ptr<std::vector<StagedGroup>>;

asio::awaitable<Result> stage_group_of(std::shared_ptr<LocalMutableStore> store, StagedGroups staged, std::size_t i,
                                       std::uint8_t g) {
  auto* group = store->built_group_if_loaded(g);
  if (group == nullptr) co_return Result();  // a reload emptied it meanwhile
  co_return co_await stage_mutable_group(*group, (*staged)[i]);
}

asio::awaitable<Result> publish_group_of(std::shared_ptr<LocalMutableStore> store, StagedGroups staged, std::size_t i,
                                         std::uint8_t g, bool fail_on_corrupt) {
  auto& mine = (*staged)[i];
  if (mine.full) co_return co_await commit_group_of(std::move(store), g, true, false, fail_on_corrupt);
  if (mine.group == nullptr) co_return Result();
  co_return co_await publish_staged_group(mine);
}

}  // namespace

MutableFuture<void> LocalMutableStore::flush_behind(std::shared_ptr<store::ImmutableStorage> immutable) {
  auto self = shared_from_this();
  auto turn = co_await flush_behind_turn_.lock();
  if (!turn) co_return std::unexpected(cancelled());
  std::vector<std::uint8_t> groups;
  if (directory_) {
    for (std::size_t g = 0; g < kGroupCount; ++g) {
      auto* group = built_group_if_loaded(static_cast<std::uint8_t>(g));
      if (group == nullptr) continue;
      if (!flush_has_work(*group)) continue;
      groups.push_back(static_cast<std::uint8_t>(g));
    }
  }
  if (groups.empty()) {
    auto done = co_await immutable->flush_store(1, 0);
    if (!done) co_return done;
    co_return co_await flush(true, false);
  }
  const auto executor = co_await asio::this_coro::executor;
  std::optional<StoreError> first;
  {
    auto current = co_await make_current(true, false);
    if (!current) {
      auto done = co_await immutable->flush_store(1, 0);
      if (!done) co_return done;
      co_return std::unexpected(std::move(current.error()));
    }
    auto staged = std::make_shared<std::vector<StagedGroup>>(groups.size());
    auto stage_join = std::make_shared<store::TaskJoin>();
    for (std::size_t i = 0; i < groups.size(); ++i)
      store::spawn_joined(executor, stage_join, storage::carry_execution_context(stage_group_of(self, staged, i, groups[i])),
                          nullptr, "mutable store flush task failed");
    auto done = co_await immutable->flush_store(1, 0);
    auto stepped = co_await store::wait_joined(stage_join);
    if (!done) {
      for (auto& group : *staged)
        if (group.group != nullptr) co_await drop_staged_group(group);
      if (lock_) store_lock::release_idle_store_lock(lock_);
      co_return std::unexpected(std::move(done.error()));
    }
    if (!stepped) first = std::move(stepped.error());
    auto publish_join = std::make_shared<store::TaskJoin>();
    for (std::size_t i = 0; i < groups.size(); ++i)
      store::spawn_joined(executor, publish_join,
                          storage::carry_execution_context(publish_group_of(self, staged, i, groups[i], fail_on_corrupt_)),
                          nullptr, "mutable store flush task failed");
    auto published = co_await store::wait_joined(publish_join);
    if (!published && !first) first = std::move(published.error());
  }
  if (lock_) store_lock::release_idle_store_lock(lock_);
  if (first) co_return std::unexpected(index::with_context(std::move(*first), "Failed to flush store to disk"));
  co_return std::expected<void, StoreError>();
}

MutableFuture<void> LocalMutableStore::prepare_for_changes() {
  auto self = shared_from_this();
  auto current = co_await make_current(true, false);
  if (!current) co_return std::unexpected(std::move(current.error()));
  co_return std::expected<void, StoreError>();
}

MutableFuture<void> LocalMutableStore::write_first_levels() {
  auto self = shared_from_this();
  if (!directory_) co_return std::expected<void, StoreError>();
  std::vector<std::uint8_t> fresh;
  for (std::size_t g = 0; g < kGroupCount; ++g) {
    auto* group = built_group_if_loaded(static_cast<std::uint8_t>(g));
    if (group == nullptr || group->level_marker.load() != 0 || group->pending_level.load() != 0) continue;
    if (group->any_dirty()) fresh.push_back(static_cast<std::uint8_t>(g));
  }
  if (fresh.empty()) co_return std::expected<void, StoreError>();
  std::optional<StoreError> first;
  {
    auto current = co_await make_current(true, false);
    if (!current) co_return std::unexpected(std::move(current.error()));
    auto join = std::make_shared<store::TaskJoin>();
    const auto executor = co_await asio::this_coro::executor;
    for (const std::uint8_t g : fresh)
      store::spawn_joined(executor, join, storage::carry_execution_context(first_level_of(self, g)), nullptr,
                          "mutable store level task failed");
    auto joined = co_await store::wait_joined(join);
    if (!joined) first = std::move(joined.error());
  }
  if (lock_) store_lock::release_idle_store_lock(lock_);
  if (first) co_return std::unexpected(index::with_context(std::move(*first), "Failed to flush store to disk"));
  co_return std::expected<void, StoreError>();
}

MutableFuture<MutableListStream> LocalMutableStore::list(Partition16 partition, std::uint32_t kind) {
  auto self = shared_from_this();
  auto [sender, receiver] = storage::make_bounded_channel<MutableListEntry>(kListQueueCapacity);
  if (kind == 0) co_return std::move(receiver);
  auto current = co_await make_current(false, false);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Every bucket is loaded before the first item is sent, so a caller gets
  // either an error or a stream over the whole store.
  if (directory_) {
    for (std::size_t g = 0; g < kGroupCount; ++g) {
      auto found = co_await loaded_group(static_cast<std::uint8_t>(g));
      if (!found) co_return std::unexpected(list_load_error(std::move(found.error())));
      auto& group = **found;
      const auto n = group.bucket_count.load();
      for (std::uint32_t b = 0; b < n; ++b) {
        auto& slot = group.slot(b);
        auto write = co_await slot.lock.lock();
        if (!write) co_return std::unexpected(cancelled());
        if (group.bucket_count.load() != n) break;  // fanned out meanwhile: its buckets are loaded
        auto loaded = co_await load_mutable_bucket(group, b, slot, fail_on_corrupt_);
        if (!loaded) co_return std::unexpected(list_load_error(std::move(loaded.error())));
      }
    }
  }
  // The claim ends here, not with the stream: a consumer that writes to this
  // store while it reads would otherwise wait for a claim that waits for it.
  current->reset();
  // Only byte 2 of a key holds its kind: a wider kind matches nothing, but
  // the store it lists must still be readable.
  if (kind > 255) co_return std::move(receiver);
  auto producer = send_listed_entries(std::move(self), std::move(sender), partition, static_cast<std::uint8_t>(kind));
  base::current_or_main_runtime_handle().spawn(storage::carry_execution_context(std::move(producer)));
  co_return std::move(receiver);
}

namespace {

// Appends the listed entries of the bucket that holds key byte-1 value `next`
// in group `g` to `batch`, reading the bucket again when a reload emptied it,
// and returns the first value past that bucket. The group's fan-out lock and
// one bucket lock are held only while it runs, never while the consumer is
// waited for.
asio::awaitable<std::expected<unsigned, StoreError>> read_listed_bucket(LocalMutableStore& store, std::uint8_t g,
                                                                      unsigned next, Partition16 partition,
                                                                      std::uint8_t kind,
                                                                      std::vector<MutableListItem>& batch) {
  const Partition16 no_partition{};
  // A reload after the listing started may have emptied the group too.
  auto found = co_await store.loaded_group(g);
  if (!found) co_return std::unexpected(list_load_error(std::move(found.error())));
  MutableGroup* group = *found;
  auto fan_out = co_await group->fan_out_lock.lock_shared();
  if (!fan_out) co_return std::unexpected(cancelled());
  const auto n = group->bucket_count.load();
  const unsigned run = n < 2 ? 256u : static_cast<unsigned>(256 / n);
  const auto b = static_cast<std::uint32_t>(next / run);
  // A slot made after a reload, or emptied by one between its load and the
  // read, is loaded again: only a table seen loaded under the read lock
  // (which a reload's clearing waits for) is the bucket's whole content.
  auto& slot = group->slot(b);
  for (;;) {
    {
      auto read = co_await slot.lock.lock_shared();
      if (!read) co_return std::unexpected(cancelled());
      if (slot.bucket.loaded.load(std::memory_order_acquire)) {
        const auto& table = slot.bucket.table;
        for (const auto position : table.order) {
          const auto& item = table.items.get(position);
          if (item.first_key[1] < next || item.first_key[2] != kind || all_zero(item.value)) continue;
          if (partition != no_partition && item.second_key != partition) continue;
          batch.push_back(MutableListItem{item.first_key, item.value});
        }
        break;
      }
    }
    auto write = co_await slot.lock.lock();
    if (!write) co_return std::unexpected(cancelled());
    if (slot.bucket.loaded.load(std::memory_order_acquire)) continue;
    auto loaded = co_await load_mutable_bucket(*group, b, slot, store.fail_on_corrupt());
    if (!loaded) co_return std::unexpected(list_load_error(std::move(loaded.error())));
  }
  co_return (b + 1) * run;
}

}  // namespace

asio::awaitable<void> LocalMutableStore::send_listed_entries(std::shared_ptr<LocalMutableStore> self,
                                                             storage::ChannelSender<MutableListEntry> sender,
                                                             Partition16 partition, std::uint8_t kind) {
  std::vector<MutableListItem> batch;
  for (std::size_t g = 0; g < kGroupCount; ++g) {
    // Progress is the next value of the key byte that picks a bucket. At
    // every bucket count a bucket holds one run of consecutive values of that
    // byte, so a fan-out between two buckets neither repeats nor skips entries.
    unsigned next = 0;
    while (next < 256) {
      batch.clear();
      auto read = co_await read_listed_bucket(*self, static_cast<std::uint8_t>(g), next, partition, kind, batch);
      if (!read) {
        co_await send_list_failure(sender, std::move(read.error()));
        co_return;
      }
      next = *read;
      for (auto& item : batch) {
        auto refused = co_await sender.send(MutableListEntry(std::move(item)));
        if (refused) co_return;  // the consumer is gone
      }
    }
  }
}

}  // namespace vossel::mutable_store
