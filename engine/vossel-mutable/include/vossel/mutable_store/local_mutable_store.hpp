#pragma once
// LocalMutableStore: the mutable store kept in a repository's store directory
// (root/"mutable"), or in memory only. 256 groups of buckets; a bucket loads
// from its file on first use and changes stay in memory, dirty, until a
// background writer (after the write-back delay) or `flush` writes them.
// Every operation first makes the store current under the cross-process store
// lock: it reuses a claim this process holds, or claims the lock and reloads
// when another process changed the store.
//
// Locks: the store lock, then per group the commit lock, the drain lock, the
// fan-out lock and one bucket lock at a time (mutable_group.hpp). `version_`
// and the groups' counts are atomics; the group array never changes.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vossel/index/group.hpp"
#include "vossel/mutable_store/mutable_group.hpp"
#include "vossel/mutable_store/mutable_storage.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/store/immutable_storage.hpp"

namespace vossel::mutable_store {

struct MutableStoreOptions {
  std::optional<std::filesystem::path> root;  // none: in memory only, no files, no lock
  std::uint64_t default_bucket_count = 1;     // of a group without files (1, 32, 64, 128 or 256)
  std::uint64_t entry_limit = 1000;           // entries per bucket before the commit fans a group out
  bool retain = false;                        // see store_retain_setting
  // Its store lock, when it has one, becomes the parent of this store's lock.
  std::shared_ptr<store::ImmutableStorage> immutable;
  // Seconds a background writer waits after a change; 0: only flush writes.
  std::uint64_t write_back_delay_seconds = 1;
  bool fail_on_corrupt = false;  // damaged bucket files fail loads instead of being reset
  // The caller has just seen the folder "mutable" under `root`: the opening
  // does not look again (a folder gone meanwhile fails as the lock's error).
  bool folder_known = false;
};

class LocalMutableStore;
using LocalMutableStoreRef = std::shared_ptr<LocalMutableStore>;

// Entries a listing keeps queued for its consumer; past that its producer
// waits, so a listing of a large store holds at most this many in memory.
inline constexpr std::size_t kListQueueCapacity = 1024;

class LocalMutableStore final : public MutableStorage,
                                public store_lock::StoreLockParticipant,
                                public std::enable_shared_from_this<LocalMutableStore> {
 public:
  LocalMutableStore(std::optional<std::filesystem::path> directory, store_lock::StoreLockHandleRef lock,
                    MutableStoreVersion version, std::uint64_t new_group_count, const MutableStoreOptions& options);
  ~LocalMutableStore() override;

  MutableFuture<std::optional<store_lock::StoreLockGuard>> hold_lock() override;
  std::optional<store_lock::StoreLockGuard> join_held_lock() override;
  MutableFuture<Value32> get(Partition16 partition, Key32 key, std::uint32_t kind) override;
  MutableFuture<void> store(Partition16 partition, Key32 key, Value32 value, std::uint32_t kind) override;
  MutableFuture<Value32> compare_and_swap(Partition16 partition, Key32 key, Value32 expected, Value32 desired,
                                          std::uint32_t kind) override;
  MutableFuture<MutableListStream> list(Partition16 partition, std::uint32_t kind) override;
  MutableFuture<void> flush(bool durable, bool in_place) override;
  MutableFuture<void> write_first_levels() override;
  // Claims the store lock for writing, as a change does (a new epoch when
  // this process did not hold it for writing yet).
  MutableFuture<void> prepare_for_changes() override;
  // Each group that keeps its level (or writes its first) has its dirty
  // buckets written to synced ".tmp" files while the immutable store flushes, and renamed
  // into place once it succeeded; a group that fans out or switches its level
  // commits in full after it. Flushes behind this store run one at a time: a
  // second waits for the first, then writes what is still due.
  MutableFuture<void> flush_behind(std::shared_ptr<store::ImmutableStorage> immutable) override;

  // Lock participant: the lock file stays locked while a bucket is dirty.
  bool keeps_lock_file() override;
  bool ready_to_release() override { return true; }

  // The group, with its level read first when it is not loaded: under the
  // group's load lock, a pending level transition is rolled forward and the
  // level read ("Failed to open a mutable store group"), so nothing reads a
  // group before its interrupted commit is finished. Every user of a group's
  // buckets or counts comes through here. The caller holds (or this process
  // has published) a claim of the store lock. With `key`, the bucket of that
  // key is read in the same trip as a plain level and comes back loaded
  // (load_level_and_bucket_of_key).
  asio::awaitable<std::expected<MutableGroup*, storage::StoreError>> loaded_group(std::uint8_t g,
                                                                                 const Key32* key = nullptr);
  // The group when it is loaded, else null: for callers that only look at
  // what is in memory (an unloaded group has nothing there).
  MutableGroup* group_if_loaded(std::uint8_t g);
  // group_if_loaded without building: null for a group never used.
  MutableGroup* built_group_if_loaded(std::uint8_t g) {
    if (!made_[g].load(std::memory_order_acquire)) return nullptr;
    auto& group = *groups_[g];
    return group.loaded.load(std::memory_order_acquire) ? &group : nullptr;
  }
  // The group's object, loaded or not, built on first use: a store opens
  // without building its 256 groups, and one that reads one record builds
  // one. A group built after a reload, or whose folder the opening listed,
  // starts unloaded.
  MutableGroup& group(std::uint8_t g);
  // Set while the group's background writer is pending (loaded or not).
  std::atomic<bool>& writer_scheduled(std::uint8_t g) { return group(g).writer_scheduled; }
  // Groups whose level loaded_group read from disk (for tests: a call that
  // reads one record loads one group).
  std::uint64_t group_level_reads() const { return group_level_reads_.load(std::memory_order_acquire); }
  // Marks every group unloaded: each reads its level on first use, where a
  // missing folder (or a name that is no folder) reads as an empty group.
  // Listing the index folder instead would cost every opening a folder read
  // for groups a call mostly never touches. For the opening, before anyone
  // else uses the groups.
  void unload_all_groups();
  // Settles a group's counts from its level as read from disk, and marks it
  // loaded. The caller holds the group's load lock or is the opening.
  void install_group_level(MutableGroup& group, const index::GroupLevel& level);
  const std::optional<std::filesystem::path>& directory() const { return directory_; }
  const store_lock::StoreLockHandleRef& store_lock() const { return lock_; }
  MutableStoreVersion version() const { return static_cast<MutableStoreVersion>(version_.load()); }
  // Whether the store on disk still holds items of the initial, untyped
  // form ("version" reads 1), which this client reads only once they are
  // typed (store_handles/mutable_key_typing.hpp). The opening notes it.
  bool needs_item_typing() const { return needs_item_typing_.load(std::memory_order_acquire); }
  void note_untyped_items() { needs_item_typing_.store(true, std::memory_order_release); }
  // Once every item is typed: stamps the current version into "version"
  // (flushed to the device) and clears needs_item_typing. The caller holds a
  // writing claim of the store lock. Fails with "Failed to upgrade mutable
  // store" around the write's error.
  asio::awaitable<std::expected<void, storage::StoreError>> stamp_typed_items();
  bool fail_on_corrupt() const { return fail_on_corrupt_; }
  // Number of reloads after another process changed the store.
  std::uint64_t reload_count() const { return reloads_.load(); }

  // Makes the store current for reading or writing: without a lock nothing;
  // with a valid published word that covers the request (unless
  // `always_guard`) no guard; otherwise a claim, reloading first when it
  // reports a change ("Failed to acquire store lock", "Failed to reload a
  // store another process changed").
  asio::awaitable<std::expected<std::optional<store_lock::StoreLockGuard>, storage::StoreError>> make_current(
      bool writing, bool always_guard);

  // Re-reads every group's level (an unloaded group becomes loaded) and
  // empties every bucket, which reloads from its file on next use; unwritten
  // changes are dropped. The caller holds a claim of the store lock.
  asio::awaitable<std::expected<void, storage::StoreError>> reload();

  // Starts the group's background writer unless one is pending (no-op for a
  // delay of 0 or a store in memory).
  void schedule_write_back(std::uint8_t g);

  // Registers each group's drain lock as a busy check of the store lock:
  // those built so far now, every later one when it is built.
  void register_busy_checks();

 private:
  // Applies a change under the bucket's write lock; `expected` set: only when
  // the current value equals it. Returns the value before the call.
  asio::awaitable<std::expected<Value32, storage::StoreError>> change(Partition16 partition, Key32 key,
                                                                      std::optional<Value32> expected,
                                                                      Value32 desired, std::uint32_t kind,
                                                                      const char* context);

  // Sends the listing's entries group by group, one bucket at a time; no
  // lock or claim is held while it waits for the consumer, and a bucket a
  // reload emptied meanwhile is read again; a failure to read it is sent as
  // the stream's last value. `self` keeps the store alive for as long as the
  // stream is read.
  static asio::awaitable<void> send_listed_entries(std::shared_ptr<LocalMutableStore> self,
                                                   storage::ChannelSender<MutableListEntry> sender,
                                                   Partition16 partition, std::uint8_t kind);

  class GroupBusyCheck;

  const std::optional<std::filesystem::path> directory_;
  const store_lock::StoreLockHandleRef lock_;
  std::atomic<std::uint32_t> version_;
  std::atomic<bool> needs_item_typing_{false};
  const std::uint64_t new_group_count_;
  const std::uint64_t write_back_delay_;
  const bool fail_on_corrupt_;
  const std::uint64_t entry_limit_;
  // Registers the group's busy check. Under `make_lock_`.
  void register_busy_check_locked(MutableGroup& group);

  // Lock: `make_lock_` (a plain mutex, never held across an await) guards
  // building a group and the members below up to `busy_checks_`; `made_[g]`
  // is set, with release, once `groups_[g]` is built, which never changes.
  std::mutex make_lock_;
  std::array<std::atomic<bool>, kGroupCount> made_{};
  std::array<bool, kGroupCount> starts_unloaded_{};
  bool reloaded_ = false;
  bool busy_checks_on_ = false;
  std::array<std::unique_ptr<MutableGroup>, kGroupCount> groups_;
  std::vector<std::shared_ptr<store_lock::StoreBusyCheck>> busy_checks_;
  std::atomic<bool> participant_registered_{false};
  // Taken for the whole of a flush behind: it keeps each group it staged
  // locked until it publishes them all, so two at once, each staging some
  // groups first, would each wait for a group the other holds.
  storage::AsyncMutex flush_behind_turn_;
  std::atomic<std::uint64_t> reloads_{0};
  std::atomic<std::uint64_t> group_level_reads_{0};
};

struct OpenedMutableStore {
  LocalMutableStoreRef store;
  // A claim counted as a holder (this process keeps the lock file while it
  // lives); none for a store in memory.
  std::optional<store_lock::StoreLockGuard> hold;
};

// Opens the store under options.root/"mutable": creates the folder, opens its
// lock (the immutable store's lock as parent), reads or stamps "version" and
// settles the version in force. Groups load on first use (loaded_group); only
// a store of typed items reads every group's level now (rolling pending
// transitions forward), since its version depends on whether any has a
// marker. Loads no bucket.
asio::awaitable<std::expected<OpenedMutableStore, storage::StoreError>> open_local_mutable_store(
    MutableStoreOptions options);

// Whether VOSSEL_STORE_RETAIN is "1" or "true" in any case; read once per process.
bool store_retain_setting();

}  // namespace vossel::mutable_store
