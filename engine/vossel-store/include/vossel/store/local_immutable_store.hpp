#pragma once
// The local immutable store: the store object behind ImmutableStorage, its
// claims on the store lock and its reload after another process changed the
// store's files.
//
// Store directory layout (`root`/"immutable"): "info" (store_info.hpp),
// "index"/<group as two lower-case hex digits>/ with the group's bucket and
// level files (vossel-index) and its packstore "pack"; the lock files "lock",
// "epoch" and "epoch.new" (vossel-store-lock).
//
// Locks: `info_lock_` (a read-write lock held for copies only) guards
// `info_`. Groups carry their own locks (index::Group); a reload takes one
// group's commit lock and then its bucket slot locks, one group at a time.
// Each group's packstore has its own locks (vossel-pack) and is never entered
// while a bucket lock is held by the same task; `load_permit_` is taken by
// `load_index` alone; `writer_scheduled_` and the gates are atomics.

#include <asio/awaitable.hpp>
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "vossel/index/group.hpp"
#include "vossel/pack/packstore.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/storage/payload_gate.hpp"
#include "vossel/storage/maintenance_state.hpp"
#include "vossel/store/group_registrations.hpp"
#include "vossel/store/group_layout.hpp"
#include "vossel/store/immutable_storage.hpp"
#include "vossel/store/maintenance_run_slot.hpp"
#include "vossel/store/store_info.hpp"
#include "vossel/store/store_options.hpp"
#include "vossel/store/upkeep_permits.hpp"
#include "vossel/store_lock/store_lock.hpp"

namespace vossel::store {

struct CompactionState;
struct UpkeepState;

enum class ClaimMode : std::uint8_t { Shared, Exclusive };

// What a claim of the store gives.
struct ClaimOutcome {
  enum class Kind : std::uint8_t {
    Granted,      // `claim` holds the new claim
    AlreadyHeld,  // this process holds a claim that covers the request
    NoLock,       // a memory-only store: nothing to claim
  };
  Kind kind = Kind::NoLock;
  std::optional<store_lock::StoreLockGuard> claim;
};

class LocalImmutableStore final : public ImmutableStorage,
                                  public store_lock::StoreLockParticipant,
                                  public std::enable_shared_from_this<LocalImmutableStore> {
 public:
  static constexpr TypeIdentity kTypeIdentity{0x4c, 0x6f, 0x63, 0x61, 0x6c, 0x49, 0x6d, 0x6d,
                                              0x75, 0x74, 0x53, 0x74, 0x6f, 0x72, 0x65, 0x01};

  // `directory` is the store directory (none: memory only, and then `lock`
  // is null). Each group object (with its packstore and payload gate) is
  // built from `layout` on its first use: an opening that reads one record
  // builds one group, not 256.
  LocalImmutableStore(std::optional<std::filesystem::path> directory, TuningRecord tuning, StoreFlags flags,
                      bool verify_write, store_lock::StoreLockHandleRef lock, const IndexLayout& layout,
                      StoreInfo info);

  const std::optional<std::filesystem::path>& directory() const { return directory_; }
  const TuningRecord& tuning() const { return tuning_; }
  const StoreFlags& flags() const { return flags_; }
  bool verify_write() const { return verify_write_; }
  // 5, or 4 for a store whose bucket files predate level markers.
  std::uint32_t store_version() const { return store_version_.load(std::memory_order_acquire); }
  // The group, with its level read first when it is not loaded: under the
  // group's load lock, a pending level transition is rolled forward and the
  // level read ("Failed to open an index group"), so nothing reads a group
  // before its interrupted commit is finished. Every user of a group's
  // buckets, counts or files comes through here. The caller holds (or this
  // process has published) a claim of the store lock.
  asio::awaitable<std::expected<index::Group*, storage::StoreError>> loaded_group(std::uint8_t number);
  // The group when it is loaded, else null: for callers that only look at
  // what is in memory (an unloaded group has nothing there).
  index::Group* group_if_loaded(std::uint8_t number);
  // Groups whose level loaded_group read from disk (for tests: a call that
  // reads one entry loads one group).
  std::uint64_t group_level_reads() const { return group_level_reads_.load(std::memory_order_acquire); }
  StoreInfo info() const;
  void set_info(const StoreInfo& info);
  const std::shared_ptr<storage::MaintenanceState>& maintenance() const { return maintenance_; }
  // Makes the record's starts (the writers' byte accounting) go to `run`,
  // including a start asked for since the store was built. Set once: false,
  // and nothing changes, when the store has its run already.
  bool install_maintenance_run(MaintenanceRun run) { return run_slot_->install(std::move(run), maintenance_); }
  bool has_maintenance_run() const { return run_slot_->installed(); }

  // The opening's last step: points the maintenance record back at this
  // store. Called once per store. Each group registers itself in the first
  // registration list when its object is built (and keeps its handle).
  void register_groups_and_maintenance(const std::shared_ptr<LocalImmutableStore>& self);
  // List 0 holds the index groups: asking for it builds every group not
  // built yet, in group order, so it lists all of them. List 1 is for
  // registrations made later.
  const GroupRegistrationList& group_registrations(std::size_t list) const;
  // Held by a whole-store load pass for its duration (whole_store_load.hpp).
  storage::AsyncMutex& whole_load_gate() { return whole_load_gate_; }
  // A pass ended without failure when the store lock's seen generation was
  // `generation`; the mark counts only while the generation is unchanged, so
  // a reloaded store is never taken for loaded.
  void mark_whole_store_loaded(std::uint64_t generation) {
    whole_load_generation_.store(generation, std::memory_order_release);
    whole_store_loaded_.store(true, std::memory_order_release);
  }
  bool whole_store_loaded_at(std::uint64_t generation) const {
    return whole_store_loaded_.load(std::memory_order_acquire) &&
           whole_load_generation_.load(std::memory_order_acquire) == generation;
  }
  bool index_loaded() const { return index_loaded_.load(std::memory_order_acquire); }
  // The group's packstore (group folder + "pack", in memory without a
  // directory); loaded lazily by its first use.
  const std::shared_ptr<pack::Packstore>& packstore(std::uint8_t number) const {
    group_object(number);
    return packstores_[number];
  }
  // The group's payload gate: every reader and appender of its packfiles is inside it.
  const std::shared_ptr<storage::PayloadGate>& payload_gate(std::uint8_t number) const {
    group_object(number);
    return gates_[number];
  }
  // The permits that order compaction, eviction and verification.
  UpkeepPermits& upkeep_permits() { return permits_; }
  // Working state of the compactor and of the other upkeep operations; each
  // is created by its own factory (compaction_state.hpp, upkeep_state.hpp).
  CompactionState& compaction_state() { return *compaction_state_; }
  UpkeepState& upkeep_state() { return *upkeep_state_; }
  // Set while a background commit of the group is scheduled and not yet run.
  std::atomic<bool>& writer_scheduled(std::uint8_t number) { return writer_scheduled_[number]; }

  // Options from the flag bytes given at open (store_options.hpp).
  bool record_access_times() const { return flags_.record_access_times != 0; }
  bool serve_as_evictable() const { return flags_.serve_as_evictable != 0; }
  bool persist_evictable() const { return flags_.persist_evictable != 0; }
  bool defer_eviction_commits() const { return flags_.defer_eviction_commits != 0; }
  // Seconds a scheduled group commit waits before it writes.
  std::uint64_t write_back_delay() const { return tuning_.write_back_delay_seconds; }

  // True when any bucket of any group is marked dirty.
  bool has_dirty_buckets() const;

  // Participant of the store lock: a store with unwritten buckets keeps the
  // lock file, however often their writes failed, so no other process changes
  // the files under them.
  bool keeps_lock_file() override { return has_dirty_buckets(); }
  // Not while a group is in use: a packstore lock that cannot be had at once
  // means an append, a sync or a reload of its packfiles is under way, and the
  // file is given up only once those bytes are where the index will say.
  bool ready_to_release() override;

  // ImmutableStorage.
  TypeIdentity type_identity() const override { return kTypeIdentity; }
  std::string describe() const override;
  StoreFuture<std::optional<store_lock::StoreLockGuard>> hold_lock() override;
  std::optional<store_lock::StoreLockGuard> join_held_lock() override;
  store_lock::StoreLockHandleRef store_lock() const override { return lock_; }
  StoreFuture<std::optional<store_lock::StoreLockGuard>> lock_and_reload() override;
  bool full_match_required() const override { return flags_.full_match_required != 0; }
  storage::MatchLevel hit_level() const override;
  storage::MatchLevel partition_level() const override;
  StoreFuture<StoredFragment> get_fragment(storage::Partition partition, storage::Address address) override;
  StoreFuture<ReadIntoResult> read_payload_into(storage::Partition partition, storage::Address address,
                                                std::span<std::uint8_t> buffer) override;
  asio::awaitable<bool> wait_buckets_idle(std::uint64_t seconds, std::uint32_t nanoseconds) override;
  StoreFuture<std::vector<ResolvedAddress>> resolve_addresses(storage::Partition partition,
                                                              std::vector<storage::Address> addresses) override;
  StoreFuture<MetadataResult> read_metadata(storage::Partition partition, storage::Address address) override;
  StoreFuture<void> put_fragment(storage::Partition partition, storage::Address address, storage::Fragment header,
                                 std::optional<std::vector<std::uint8_t>> payload, bool force) override;
  // Its puts fail for good or not at all.
  bool puts_may_slow_down() const override { return false; }
  StoreFuture<void> obliterate(storage::Partition partition, storage::Address address,
                               ObliterateOptions options) override;
  StoreFuture<std::uint64_t> evict_oldest(std::uint64_t capacity, bool commit_now,
                                 std::shared_ptr<EvictionProgress> progress) override;
  StoreFuture<std::optional<std::uint64_t>> compact_packfiles(std::uint64_t threshold,
                                                              std::optional<std::uint64_t> resume_point,
                                                              bool write_buckets,
                                                              std::shared_ptr<CompactionProgress> progress) override;
  StoreFuture<std::optional<std::uint64_t>> load_compaction_resume_point() override;
  StoreFuture<void> load_index() override;
  StoreFuture<void> quiesce_compaction(bool keep_held) override;
  StoreFuture<void> flush_store(std::uint8_t durable, std::uint8_t in_place) override;
  StoreFuture<void> prepare_for_changes() override;
  asio::awaitable<std::optional<std::uint64_t>> count_entries() override;
  StoreFuture<void> verify_and_heal(bool heal) override;
  StoreFuture<VerifyOutcome> verify_fragment(storage::Partition partition, storage::Address address) override;
  StoreFuture<void> notify(storage::Partition partition, storage::Address address) override;
  StoreFuture<void> copy_entry(storage::Partition source_partition, storage::Address source,
                               storage::Partition target_partition, storage::Id16 target_tail,
                               bool evictable) override;

  // Installs a freshly read layout and info (the reload's last steps): each
  // group's counts, format version, emptied buckets and reset packstore; an
  // unloaded group becomes loaded, so the layout must hold every group's
  // level. Groups with unwritten buckets keep their state, so a reload
  // never drops them. Fails when it cannot finish (a cancelled lock wait, a packstore that
  // cannot be reset); the groups before that one are installed already.
  asio::awaitable<std::expected<void, storage::StoreError>> install_reloaded_state(
      std::shared_ptr<const IndexLayout> layout, StoreInfo info);

 private:
  // The group's object, built on first use from `layout_` (see the
  // constructor); never rebuilt.
  index::Group& group_object(std::uint8_t number) const;
  // group_if_loaded without building: null for a group never used.
  index::Group* built_group_if_loaded(std::uint8_t number) const {
    if (!made_[number].load(std::memory_order_acquire)) return nullptr;
    auto& group = *groups_[number];
    return group.loaded.load(std::memory_order_acquire) ? &group : nullptr;
  }

  std::optional<std::filesystem::path> directory_;
  TuningRecord tuning_;
  StoreFlags flags_;
  bool verify_write_;
  store_lock::StoreLockHandleRef lock_;
  // Lock: `make_lock_` (a plain mutex, never held across an await) guards
  // building a group's object and `layout_`; `made_[g]` is set, with release,
  // once `groups_[g]`, `packstores_[g]` and `gates_[g]` are built, and they
  // never change after that.
  mutable std::mutex make_lock_;
  mutable std::array<std::atomic<bool>, index::kGroupCount> made_{};
  // The layout a group built from now on starts with: the opening's, then
  // the last reload's (whose counts it takes).
  mutable std::shared_ptr<const IndexLayout> layout_;
  mutable bool layout_reloaded_ = false;
  mutable std::array<std::shared_ptr<index::Group>, index::kGroupCount> groups_;
  mutable std::array<GroupRegistrationList, kGroupRegistrationLists> group_registrations_;
  std::atomic<std::uint32_t> store_version_;
  std::atomic<std::uint64_t> default_bucket_count_;  // of a group without level, from the layout
  std::atomic<std::uint64_t> group_level_reads_{0};
  std::shared_ptr<storage::MaintenanceState> maintenance_;
  std::shared_ptr<MaintenanceRunSlot> run_slot_;  // the record's start_run forwards here
  mutable std::shared_mutex info_lock_;
  StoreInfo info_;
  storage::AsyncMutex whole_load_gate_;
  std::atomic<bool> whole_store_loaded_{false};
  std::atomic<std::uint64_t> whole_load_generation_{0};
  std::atomic<bool> index_loaded_{false};
  mutable std::array<std::shared_ptr<pack::Packstore>, index::kGroupCount> packstores_;
  mutable std::array<std::shared_ptr<storage::PayloadGate>, index::kGroupCount> gates_;
  std::array<std::atomic<bool>, index::kGroupCount> writer_scheduled_{};
  storage::AsyncMutex load_permit_;
  UpkeepPermits permits_;
  std::shared_ptr<CompactionState> compaction_state_;
  std::shared_ptr<UpkeepState> upkeep_state_;
};

using LocalStoreRef = std::shared_ptr<LocalImmutableStore>;

// Claims the store: the fast path when this process holds a claim that
// covers `mode`, else acquire_store_claim.
asio::awaitable<std::expected<ClaimOutcome, storage::StoreError>> claim_store(LocalStoreRef store, ClaimMode mode);

// Acquires a new claim ("Failed to acquire store lock") and reloads when it
// reports a change; NoLock for a memory-only store.
asio::awaitable<std::expected<ClaimOutcome, storage::StoreError>> acquire_store_claim(LocalStoreRef store,
                                                                                       ClaimMode mode);

// What a claim for upkeep gives: upkeep never waits for the store lock, a
// store busy elsewhere is left to a later run.
struct MaintenanceClaim {
  enum class Kind : std::uint8_t {
    Claimed,  // `guard` holds the claim (a joined one when this process held the lock)
    NoLock,   // a memory-only store: nothing to claim
    InUse,    // held by another process, or by a claim of this one that does not cover `writing`
  };
  Kind kind = Kind::NoLock;
  std::optional<store_lock::StoreLockGuard> guard;
};

// Claims the store for eviction or compaction without waiting, and reloads
// when another process changed it. A lock failure has the context "Failed to
// acquire store lock".
asio::awaitable<std::expected<MaintenanceClaim, storage::StoreError>> claim_store_for_maintenance(LocalStoreRef store,
                                                                                                  bool writing);

// Reloads when `claim` reports a change, then acknowledges it. On failure the
// claim is dropped ("Failed to reload a store another process changed").
asio::awaitable<std::expected<store_lock::StoreLockGuard, storage::StoreError>> reload_if_changed(
    LocalStoreRef store, store_lock::StoreLockGuard claim);

// Re-reads the group levels and the info file (absent: the default record)
// and replaces the in-memory state. The caller holds a claim.
asio::awaitable<std::expected<void, storage::StoreError>> reload_local_immutable_store(LocalStoreRef store);

}  // namespace vossel::store
