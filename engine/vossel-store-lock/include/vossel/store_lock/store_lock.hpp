#pragma once
// The store lock: lets one process at a time work on a store directory's
// files, and tells a store whether another process changed them since it last
// held the lock, so that it reloads instead of overwriting newer files.
//
// Within a process the lock is shared: every handle on the same canonical
// directory goes through one StoreLockState (found in a process-wide registry),
// and the directory's "lock" file stays locked while any claim of the process
// is alive, and longer while a registered participant keeps unwritten changes.
// Files in the directory: "lock" (advisory lock target), "epoch" and
// "epoch.new" (store_epoch.hpp).
//
// Lock order: a parent lock is claimed before the child's lock file is taken
// and released after it is closed; a state's claim mutex before its spin
// mutex; a handle's spin mutex only inside its state's. Spin mutexes are never
// held across a wait or across a participant's own locks.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "vossel/base/cancel.hpp"
#include "vossel/io/io_error.hpp"
#include "vossel/storage/async_mutex.hpp"
#include "vossel/storage/store_records.hpp"
#include "vossel/store_lock/lock_file.hpp"
#include "vossel/store_lock/store_epoch.hpp"

namespace vossel::store_lock {

// The published word when this process holds no claim that others may join.
inline constexpr std::uint64_t kNoClaimWord = ~std::uint64_t{0};
inline constexpr std::uint64_t kHeldForWritingBit = std::uint64_t{1} << 63;

// A store registered with its lock. Called under the state's spin mutex: the
// answers must come from atomics, never from locks the store's claimers hold.
class StoreLockParticipant {
 public:
  virtual ~StoreLockParticipant() = default;
  // True while the store holds changes not yet written: the file stays locked.
  virtual bool keeps_lock_file() = 0;
  // False while the lock file cannot be given up yet (the store is in use).
  virtual bool ready_to_release() = 0;
};

// Something a changed-epoch claim must wait out before the store reloads.
class StoreBusyCheck {
 public:
  virtual ~StoreBusyCheck() = default;
  virtual bool is_busy() = 0;
};

class StoreLockState;
class StoreLockHandle;
using StoreLockHandleRef = std::shared_ptr<StoreLockHandle>;

// A granted claim. While it lives it counts in its state's claim count (and,
// once held, in the hold count). A guard that reports `changed` also keeps the
// state's claim mutex until acknowledge_store_reload or its drop, so that no
// other full acquisition of this process runs while the store reloads.
class StoreLockGuard {
 public:
  StoreLockGuard(StoreLockGuard&&) noexcept = default;
  StoreLockGuard& operator=(StoreLockGuard&& other) noexcept;
  StoreLockGuard(const StoreLockGuard&) = delete;
  StoreLockGuard& operator=(const StoreLockGuard&) = delete;
  ~StoreLockGuard();

  // Another process changed the store since this handle last acknowledged it.
  bool changed() const { return changed_; }
  bool held() const { return held_; }
  const StoreLockHandleRef& handle() const { return handle_; }

 private:
  friend class StoreLockState;
  friend StoreLockGuard acknowledge_store_reload(StoreLockGuard guard);
  friend StoreLockGuard mark_store_lock_guard_held(StoreLockGuard guard);
  StoreLockGuard(StoreLockHandleRef handle, std::unique_ptr<storage::AsyncMutex::Guard> claim, bool changed)
      : claim_(std::move(claim)), handle_(std::move(handle)), changed_(changed) {}
  void reset();

  std::unique_ptr<storage::AsyncMutex::Guard> claim_;  // only while changed and unacknowledged
  StoreLockHandleRef handle_;
  bool changed_ = false;
  bool held_ = false;
};

// One opening of a lock directory. Lock: `spin_` guards `seen_` and
// `seen_generation_`, and is taken only inside the state's spin mutex.
class StoreLockHandle {
 public:
  StoreLockHandle(std::shared_ptr<StoreLockState> state, bool retain, bool tracks_changes)
      : state_(std::move(state)), retain_(retain), tracks_changes_(tracks_changes) {}

  const std::shared_ptr<StoreLockState>& state() const { return state_; }
  bool retain() const { return retain_; }
  bool tracks_changes() const { return tracks_changes_; }
  // The generation this handle last saw (all bits set before the first claim).
  std::uint64_t seen_generation() const;
  EpochView seen_epoch() const;

 private:
  friend class StoreLockState;
  mutable std::mutex spin_;
  EpochView seen_{EpochState::NeverSeen, {}};
  std::uint64_t seen_generation_ = ~std::uint64_t{0};
  std::shared_ptr<StoreLockState> state_;
  bool retain_;
  bool tracks_changes_;
};

// The open, locked "lock" file of a state, with the parent claim taken for it.
// The last reference unlocks and closes the file, then drops the parent claim.
struct StoreLockFile {
  std::optional<LockedFile> file;
  std::optional<StoreLockGuard> parent_guard;
  ~StoreLockFile() { file.reset(); }  // file first, the parent claim after it
};

// The process-wide state of one canonical lock directory.
// Lock: `spin_` guards every field below it except `published_`, which is
// written under it (release order) and read without it.
class StoreLockState : public std::enable_shared_from_this<StoreLockState> {
 public:
  explicit StoreLockState(std::filesystem::path directory);
  ~StoreLockState();

  const std::filesystem::path& directory() const { return directory_; }
  // −1 (kNoClaimWord) without a lock file or a held guard; otherwise the
  // generation with kHeldForWritingBit when this process wrote the epoch.
  std::uint64_t published_word() const { return published_.load(std::memory_order_acquire); }

  // Snapshots for tests and diagnostics.
  std::uint64_t generation() const;
  std::uint64_t claim_count() const;
  bool holds_lock_file() const;
  EpochView known_epoch() const;

 private:
  friend class StoreLockGuard;
  friend std::expected<StoreLockHandleRef, io::IoError> open_store_lock_directory(const std::filesystem::path&, bool,
                                                                                  const StoreLockHandleRef&);
  friend std::optional<StoreLockGuard> try_claim_held_store_lock(const StoreLockHandleRef&, bool);
  friend asio::awaitable<io::IoResult<std::optional<StoreLockGuard>>> acquire_store_lock(
      StoreLockHandleRef, bool, bool, storage::AsyncMutex::Guard, base::CancelToken);
  friend StoreLockGuard acknowledge_store_reload(StoreLockGuard guard);
  friend StoreLockGuard mark_store_lock_guard_held(StoreLockGuard guard);
  friend void register_store_lock_participant(const StoreLockHandleRef&, std::weak_ptr<StoreLockParticipant>);
  friend std::shared_ptr<StoreLockState> register_store_busy_check(const StoreLockHandleRef&,
                                                                   std::weak_ptr<StoreBusyCheck>);
  friend void release_idle_store_lock(const StoreLockHandleRef&);
  friend asio::awaitable<io::IoResult<std::optional<StoreLockGuard>>> claim_with_mode(StoreLockHandleRef, bool,
                                                                                     bool, base::CancelToken);
  friend class ReleaseRunner;
  friend class AcquireSteps;

  static StoreLockGuard make_guard(StoreLockHandleRef handle, std::unique_ptr<storage::AsyncMutex::Guard> claim,
                                   bool changed) {
    return StoreLockGuard(std::move(handle), std::move(claim), changed);
  }
  // Makes `guard` report changed and keep the claim mutex until acknowledged.
  static void attach_claim(StoreLockGuard& guard, std::unique_ptr<storage::AsyncMutex::Guard> claim) {
    guard.claim_ = std::move(claim);
    guard.changed_ = true;
  }
  // Under spin_.
  void set_seen_generation_locked(StoreLockHandle& handle) {
    std::lock_guard lk(handle.spin_);
    handle.seen_generation_ = generation_;
  }
  std::optional<StoreLockGuard> try_claim_held_locked(const StoreLockHandleRef& handle, bool writing);
  bool epoch_changed_locked(StoreLockHandle& handle, const EpochView& epoch) const;
  void record_seen_locked(StoreLockHandle& handle);
  void publish_locked();
  void bump_generation_locked();
  bool any_busy_locked();
  // Runs the release; returns true when it must be tried again. A lock file
  // taken out goes to `dropped`, to be released after spin_.
  bool release_locked(std::shared_ptr<StoreLockFile>& dropped);
  // Drops a finished claim and runs the release (guard destructor).
  void drop_claim(bool held);
  // Starts the retry task unless one runs.
  void schedule_release_retry_locked();

  std::filesystem::path directory_;
  std::filesystem::path epoch_path_;
  std::filesystem::path epoch_new_path_;
  std::filesystem::path lock_path_;
  storage::AsyncMutex claim_mutex_;
  StoreLockHandleRef parent_;  // set at most once, under spin_

  mutable std::mutex spin_;
  EpochView known_{EpochState::Missing, {}};
  std::vector<std::weak_ptr<StoreLockParticipant>> participants_;
  std::vector<std::weak_ptr<StoreBusyCheck>> busy_checks_;
  std::shared_ptr<StoreLockFile> lock_file_;
  std::uint64_t claim_count_ = 0;
  std::uint64_t hold_count_ = 0;
  std::uint64_t generation_ = 0;
  bool retry_scheduled_ = false;
  bool held_for_writing_ = false;
  std::atomic<std::uint64_t> published_{kNoClaimWord};
};

// Canonicalises `directory` (it must exist) and returns a new handle on the
// process-wide state of that path, creating the state when none is alive. The
// first open that gives a `parent` makes the state claim the parent for reading
// whenever it takes its own lock file.
std::expected<StoreLockHandleRef, io::IoError> open_store_lock_directory(const std::filesystem::path& directory,
                                                                         bool retain,
                                                                         const StoreLockHandleRef& parent = {});

// A claim joined to the lock file this process already holds (for writing,
// only when it was taken for writing); nullopt otherwise. Never waits, no I/O.
std::optional<StoreLockGuard> try_claim_held_store_lock(const StoreLockHandleRef& handle, bool writing);

// Claims the lock, waiting for other claims of this process and for other
// processes without limit, unless `cancel` is cancelled (then an error of kind
// Cancelled). A claim for writing writes a new epoch.
asio::awaitable<io::IoResult<StoreLockGuard>> claim_store_lock(StoreLockHandleRef handle, bool writing,
                                                              base::CancelToken cancel = {});

// As claim_store_lock, but never waits for another claim or process: nullopt
// (unavailable) when the claim mutex is busy or the file is held elsewhere.
asio::awaitable<io::IoResult<std::optional<StoreLockGuard>>> try_claim_store_lock(StoreLockHandleRef handle,
                                                                                  bool writing);

// The full acquisition, entered holding the state's claim mutex (`claim`).
// nullopt when it ended as unavailable (try mode).
asio::awaitable<io::IoResult<std::optional<StoreLockGuard>>> acquire_store_lock(StoreLockHandleRef handle,
                                                                                bool writing, bool try_mode,
                                                                                storage::AsyncMutex::Guard claim,
                                                                                base::CancelToken cancel);

// The guard, or the failure as `Internal` of StoreError with `message` as context.
std::expected<StoreLockGuard, storage::StoreError> store_lock_result_with_context(
    io::IoResult<StoreLockGuard> result, std::string_view message,
    std::source_location loc = std::source_location::current());

// Records the state's current epoch and generation as seen by the guard's
// handle and gives the claim mutex back. Called after a reload under a guard
// that reported changed; afterwards claims report no change until another
// process writes.
StoreLockGuard acknowledge_store_reload(StoreLockGuard guard);

// Counts the guard as a holder: the lock file stays locked and the published
// word valid until the guard is dropped.
StoreLockGuard mark_store_lock_guard_held(StoreLockGuard guard);

// Adds a participant (dead entries are pruned; a duplicate is not added twice).
void register_store_lock_participant(const StoreLockHandleRef& handle,
                                     std::weak_ptr<StoreLockParticipant> participant);

// Adds a busy check (dead entries pruned, no duplicate test) and returns a new
// reference to the lock state.
std::shared_ptr<StoreLockState> register_store_busy_check(const StoreLockHandleRef& handle,
                                                          std::weak_ptr<StoreBusyCheck> check);

// Runs the release now: gives the lock file up when nothing holds it.
void release_idle_store_lock(const StoreLockHandleRef& handle);

// How many 1 ms release retries run before a warning says that the store is
// still in use; the retries go on until it is not. Process-wide; tests lower it.
void set_release_retry_limit(std::uint64_t attempts);

}  // namespace vossel::store_lock
