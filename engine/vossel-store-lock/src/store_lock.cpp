/*
 * Lets the handles of one process share one lock file per store directory, and tells a handle when
 * the store's epoch has moved since it last looked. A claim first tries to join a file already
 * held, under the state's spin_ alone. Failing that it takes claim_mutex_, looks again, and then
 * joins with a reload or epoch write, or locks the file after claiming the parent. Guards count
 * claims; when none is left the file is released, unless a participant keeps it, and a background
 * task finishes the job while a store is busy. A state's spin_ is taken before a handle's, never
 * after.
 */
#include "vossel/store_lock/store_lock.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <unordered_map>

#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/base/syscall_pool.hpp"
#include "vossel/store_lock/canonical_path.hpp"
#include "vossel/base/syscall_task.hpp"
#include "vossel/error_set/debug_form.hpp"
#include "vossel/io/psync_backend.hpp"

namespace vossel::store_lock {

namespace {

// bump_generation_locked keeps generation_ between 0 and this value, which is below 2^63 - 1, so
// the top bit of the published word stays free of the counter.
constexpr std::uint64_t kGenerationLimit = (std::uint64_t{1} << 63) - 2;

// Sets when the release task warns, not when it stops: with a sleep of 1 ms before each attempt,
// 60,000 attempts take at least a minute.
std::atomic<std::uint64_t> g_release_retry_limit{60'000};

// Sticks at the maximum, since a wrap to 0 would make release_locked see no claims while guards
// are still out.
void saturating_inc(std::uint64_t& v) {
  if (v != ~std::uint64_t{0}) ++v;
}
void saturating_dec(std::uint64_t& v) {
  if (v != 0) --v;
}

io::IoError cancelled_error() {
  return io::IoError::fixed(io::IoErrorKind::Cancelled, "Cancelled while waiting for the store lock");
}

// Registry of live lock states by canonical path. Lock: `mutex`.
struct Registry {
  std::mutex mutex;
  // Weak entries, so the registry keeps no state alive; open_store_lock_directory sweeps expired
  // ones when it adds a state.
  std::unordered_map<std::string, std::weak_ptr<StoreLockState>> states;
};
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: states may outlive static destruction
  return *r;
}

// Compares ownership rather than addresses, so it needs no lock() and still works once the object
// has expired.
template <class T>
bool same_object(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

template <class T>
void prune(std::vector<std::weak_ptr<T>>& list) {
  std::erase_if(list, [](const std::weak_ptr<T>& w) { return w.expired(); });
}

}  // namespace

// ----------------------------------------------------------------- guard

StoreLockGuard& StoreLockGuard::operator=(StoreLockGuard&& other) noexcept {
  if (this != &other) {
    reset();
    claim_ = std::move(other.claim_);
    handle_ = std::move(other.handle_);
    changed_ = other.changed_;
    // The source keeps its held_ value, but its handle_ is now null, so its own reset() subtracts
    // nothing and the claim is dropped once.
    held_ = other.held_;
  }
  return *this;
}

StoreLockGuard::~StoreLockGuard() { reset(); }

void StoreLockGuard::reset() {
  // held_ tells drop_claim whether mark_store_lock_guard_held also raised hold_count_. A guard
  // that was moved from or already reset has a null handle_ and skips this.
  if (handle_) handle_->state()->drop_claim(held_);
  // The claim mutex lives in the state, so it goes before the handle does.
  claim_.reset();
  handle_.reset();
}

// ----------------------------------------------------------------- handle

std::uint64_t StoreLockHandle::seen_generation() const {
  std::lock_guard lk(spin_);
  return seen_generation_;
}

EpochView StoreLockHandle::seen_epoch() const {
  std::lock_guard lk(spin_);
  return seen_;
}

// ----------------------------------------------------------------- state

StoreLockState::StoreLockState(std::filesystem::path directory)
    : directory_(std::move(directory)),
      epoch_path_(directory_ / "epoch"),
      epoch_new_path_(directory_ / "epoch.new"),
      lock_path_(directory_ / "lock") {}

StoreLockState::~StoreLockState() = default;

std::uint64_t StoreLockState::generation() const {
  std::lock_guard lk(spin_);
  return generation_;
}
std::uint64_t StoreLockState::claim_count() const {
  std::lock_guard lk(spin_);
  return claim_count_;
}
bool StoreLockState::holds_lock_file() const {
  std::lock_guard lk(spin_);
  return lock_file_ != nullptr;
}
EpochView StoreLockState::known_epoch() const {
  std::lock_guard lk(spin_);
  return known_;
}

// Decides whether a handle must reload. One that tracks no changes never must, and one that does
// not retain always must; otherwise the last seen epoch decides. With {5, 9} seen, {5, 9} is
// unchanged, while {5, 10}, a missing epoch or an invalid one counts as changed. Call it with the
// state's spin_ held and the handle's free, as it takes the latter.
bool StoreLockState::epoch_changed_locked(StoreLockHandle& handle, const EpochView& epoch) const {
  if (!handle.tracks_changes_) return false;
  if (!handle.retain_) return true;
  std::lock_guard lk(handle.spin_);
  switch (handle.seen_.state) {
    case EpochState::NeverSeen:
    case EpochState::Invalid:
      return true;
    case EpochState::Missing:
      return epoch.state != EpochState::Missing;
    case EpochState::Valid:
      return !(epoch.state == EpochState::Valid && epoch.epoch == handle.seen_.epoch);
  }
  return true;
}

// Epoch and generation are marked together: an equal generation is the quick test for no change,
// and the epoch decides when the generations differ.
void StoreLockState::record_seen_locked(StoreLockHandle& handle) {
  std::lock_guard lk(handle.spin_);
  handle.seen_ = known_;
  handle.seen_generation_ = generation_;
}

// The word is the generation, plus the writing bit if it applies, while the file is held and at
// least one guard is marked held. At generation 4, held for reading, it is 4. Call this after
// changing any field it reads, or the word goes stale.
void StoreLockState::publish_locked() {
  const std::uint64_t word = (!lock_file_ || hold_count_ == 0)
                                 ? kNoClaimWord
                                 : (generation_ | (held_for_writing_ ? kHeldForWritingBit : 0));
  published_.store(word, std::memory_order_release);
}

// Wraps to 0 after the limit. Generations are only compared for equality here, so their order
// across the wrap does not matter.
void StoreLockState::bump_generation_locked() { generation_ = generation_ >= kGenerationLimit ? 0 : generation_ + 1; }

bool StoreLockState::any_busy_locked() {
  for (const auto& weak : busy_checks_) {
    if (auto check = weak.lock(); check && check->is_busy()) return true;
  }
  return false;
}

// Joins the file this process already holds, without claim_mutex_ or any I/O. It gives nothing
// when no file is held, when writing is asked of a file held for reading, or when the handle must
// reload; those cases need acquire_store_lock.
std::optional<StoreLockGuard> StoreLockState::try_claim_held_locked(const StoreLockHandleRef& handle, bool writing) {
  if (!lock_file_ || (writing && !held_for_writing_)) return std::nullopt;
  // A new generation need not mean a new epoch. If the file was released and taken again for
  // reading with {5, 9} both times, a retaining handle that saw {5, 9} just catches up on the
  // generation.
  if (handle->seen_generation() != generation_) {
    if (epoch_changed_locked(*handle, known_)) return std::nullopt;
    std::lock_guard lk(handle->spin_);
    handle->seen_generation_ = generation_;
  }
  saturating_inc(claim_count_);
  return StoreLockGuard(handle, nullptr, false);
}

// True means a store is busy or not ready and the caller must try again later. False means the
// file, if there was one, went into `dropped`, or that a claim or participant still needs it.
bool StoreLockState::release_locked(std::shared_ptr<StoreLockFile>& dropped) {
  if (claim_count_ != 0) return false;
  for (const auto& weak : participants_) {
    // A store with unwritten changes keeps the file; its next release looks again.
    if (auto p = weak.lock(); p && p->keeps_lock_file()) return false;
  }
  if (lock_file_) {
    if (any_busy_locked()) return true;
    for (const auto& weak : participants_) {
      if (auto p = weak.lock(); p && !p->ready_to_release()) return true;
    }
  }
  dropped = std::move(lock_file_);
  lock_file_.reset();
  // Unlocked here, not after the spin mutex: a claim that finds no lock file
  // must not then meet this process's own lock on it, which a try claim would
  // take for another process's. The parent claim goes after the spin mutex.
  if (dropped && dropped.use_count() == 1) dropped->file.reset();
  held_for_writing_ = false;
  publish_locked();
  return false;
}

// The task that finishes a release that had to wait for busy stores.
class ReleaseRunner {
 public:
  // Holds the state by shared_ptr, so it lives until the release is settled. The task also ends
  // when a new claim has come in: release_locked then returns false, and that claim's own drop
  // takes over.
  static asio::awaitable<void> run(std::shared_ptr<StoreLockState> state) {
    const std::uint64_t warn_after = g_release_retry_limit.load(std::memory_order_relaxed);
    for (std::uint64_t attempt = 1;; ++attempt) {
      const base::CancelToken never;
      co_await base::sleep_for(std::chrono::milliseconds(1), never);
      std::shared_ptr<StoreLockFile> dropped;
      {
        std::lock_guard lk(state->spin_);
        // Never given up while a store is in use: another process could then
        // take the lock and rewrite files under an operation still running.
        if (state->release_locked(dropped)) {
          if (attempt == warn_after)
            VOSSEL_LOG(base::kLogWarn, kLockLogTarget,
                       "Still waiting to release the store lock " +
                           error_set::quote_debug_bytes(state->lock_path_.native()) +
                           " after " + std::to_string(attempt) + " attempts: the store is still in use");
          continue;
        }
        // Cleared under the same spin_ hold as the last check, so a later release that has to wait
        // starts a new task instead of relying on one that is ending.
        state->retry_scheduled_ = false;
      }
      dropped.reset();
      co_return;
    }
  }
};

// One task at a time serves all drops of a state. The flag needs spin_, and shared_from_this()
// needs a state owned by a shared_ptr.
void StoreLockState::schedule_release_retry_locked() {
  if (retry_scheduled_) return;
  retry_scheduled_ = true;
  base::current_or_main_runtime_handle().spawn(ReleaseRunner::run(shared_from_this()));
}

void StoreLockState::drop_claim(bool held) {
  std::shared_ptr<StoreLockFile> dropped;
  {
    std::lock_guard lk(spin_);
    saturating_dec(claim_count_);
    if (held) saturating_dec(hold_count_);
    if (release_locked(dropped)) schedule_release_retry_locked();
    // release_locked publishes only when it lets the file go; this covers a file that stays while
    // hold_count_ has just reached 0.
    publish_locked();
  }
  // Closing the file may drop a parent claim, which takes the parent's spin mutex.
  dropped.reset();
}

// ----------------------------------------------------------------- operations

std::expected<StoreLockHandleRef, io::IoError> open_store_lock_directory(const std::filesystem::path& directory,
                                                                         bool retain,
                                                                         const StoreLockHandleRef& parent) {
  std::error_code ec;
  // The canonical form is the registry key, so a directory reached through a symlink or `..`
  // shares one state with its plain name.
  const auto canonical = canonical_path(directory, ec);
  if (ec) return std::unexpected(io::IoError::from_errno(ec.value()));
  std::shared_ptr<StoreLockState> state;
  {
    auto& reg = registry();
    std::lock_guard lk(reg.mutex);
    const std::string key = canonical.string();
    // lock() gives null once the last owner of a state is gone. Lookup and insert stay under one
    // mutex hold, so two openers cannot make two states for one path.
    if (auto it = reg.states.find(key); it != reg.states.end()) state = it->second.lock();
    if (!state) {
      std::erase_if(reg.states, [](const auto& entry) { return entry.second.expired(); });
      state = std::make_shared<StoreLockState>(canonical);
      reg.states[key] = state;
    }
  }
  if (parent) {
    std::lock_guard lk(state->spin_);
    // The first parent given to a state stays; later ones are ignored.
    if (!state->parent_) state->parent_ = std::make_shared<StoreLockHandle>(parent->state(), false, false);
  }
  return std::make_shared<StoreLockHandle>(std::move(state), retain, true);
}

// An empty result means that one of the awaitable claims is needed, not that another process has
// the lock.
std::optional<StoreLockGuard> try_claim_held_store_lock(const StoreLockHandleRef& handle, bool writing) {
  auto& state = *handle->state();
  std::lock_guard lk(state.spin_);
  return state.try_claim_held_locked(handle, writing);
}

asio::awaitable<io::IoResult<std::optional<StoreLockGuard>>> claim_with_mode(StoreLockHandleRef handle, bool writing,
                                                                            bool try_mode, base::CancelToken cancel);

// Steps of the full acquisition; members so that they reach the state's fields.
class AcquireSteps {
 public:
  using Result = io::IoResult<std::optional<StoreLockGuard>>;
  using ClaimHolder = std::unique_ptr<storage::AsyncMutex::Guard>;

  // Writes `next` as the new epoch and installs it as the known one.
  static asio::awaitable<io::IoResult<void>> write_epoch(std::shared_ptr<StoreLockState> state,
                                                         StoreLockHandleRef handle, StoreEpoch next, bool changed) {
    auto path = state->epoch_path_;
    auto new_path = state->epoch_new_path_;
    std::move_only_function<io::IoResult<void>()> op = [path, new_path, next] {
      return write_store_epoch_file(path, new_path, next);
    };
    auto written = co_await base::run_syscall<io::IoResult<void>>(*base::io_pool(), std::move(op));
    // A failed outer result is reported as a cancellation; the inner one carries the error of the
    // write itself.
    if (!written) co_return std::unexpected(cancelled_error());
    if (!*written) co_return std::unexpected(written->error());
    std::lock_guard lk(state->spin_);
    state->known_ = EpochView::valid(next);
    // In a join the file is present, and this upgrades it from reading to writing. take_file calls
    // before installing its file and sets the flag itself afterwards.
    state->held_for_writing_ = state->lock_file_ != nullptr;
    state->bump_generation_locked();
    // A handle that was up to date has seen its own write: it goes from {5, 9} to {5, 10} without
    // a reload. One with a reload pending keeps its old mark until acknowledge_store_reload.
    if (!changed) state->record_seen_locked(*handle);
    state->publish_locked();
    co_return io::IoResult<void>();
  }

  // Another claim of this process holds the file; `guard` already counts.
  static asio::awaitable<Result> join(std::shared_ptr<StoreLockState> state, StoreLockHandleRef handle,
                                      StoreLockGuard guard, bool changed, bool write, ClaimHolder claim,
                                      base::CancelToken cancel) {
    // A reload waits until no store is busy. The guard already counts as a claim, so the file
    // cannot be released during the sleeps, and a cancelled wait gives the count back as the guard
    // is destroyed.
    if (changed) {
      for (;;) {
        bool busy;
        {
          std::lock_guard lk(state->spin_);
          busy = state->any_busy_locked();
        }
        if (!busy) break;
        const bool slept = co_await base::sleep_for(std::chrono::milliseconds(1), cancel);
        if (!slept) co_return std::unexpected(cancelled_error());
      }
    }
    if (write) {
      EpochView known;
      {
        std::lock_guard lk(state->spin_);
        known = state->known_;
      }
      auto written = co_await write_epoch(state, handle, next_store_epoch(known), changed);
      if (!written) co_return std::unexpected(written.error());
    }
    // With a reload pending the guard carries claim_mutex_, which keeps other full acquisitions
    // out until the reload is acknowledged or the guard is dropped.
    if (changed) StoreLockState::attach_claim(guard, std::move(claim));
    co_return Result(std::move(guard));
  }

  struct TakenFile {
    std::shared_ptr<StoreLockFile> file;  // null: unavailable
    bool fresh = false;
    EpochView epoch;  // read under the lock just taken
  };

  // The parent claim for reading, then the file itself; the folder is made
  // again when it vanished since the lock was opened.
  static asio::awaitable<io::IoResult<TakenFile>> lock_file_with_parent(std::shared_ptr<StoreLockState> state,
                                                                       bool try_mode, base::CancelToken cancel) {
    StoreLockHandleRef parent;
    {
      std::lock_guard lk(state->spin_);
      parent = state->parent_;
    }
    std::optional<StoreLockGuard> parent_guard;
    if (parent) {
      auto claimed = co_await claim_with_mode(parent, false, try_mode, cancel);
      if (!claimed) co_return std::unexpected(claimed.error());
      if (!*claimed) co_return TakenFile{};
      parent_guard = std::move(**claimed);
    }
    bool fresh = false;
    auto locked = co_await lock_store_file_reading_epoch(state->lock_path_, state->epoch_path_, try_mode, cancel);
    // ENOENT is taken to mean that the folder is gone. It is made again and the lock tried once
    // more; a second failure is returned.
    if (!locked && locked.error().is_os(ENOENT)) {
      const std::string dir = state->directory_.string();
      std::move_only_function<io::IoResult<void>()> make_dir = [dir] {
        return io::PsyncBackend().create_dir_all(dir);
      };
      auto made = co_await base::run_syscall<io::IoResult<void>>(*base::io_pool(), std::move(make_dir));
      if (!made) co_return std::unexpected(cancelled_error());
      if (!*made) co_return std::unexpected(made->error());
      locked = co_await lock_store_file_reading_epoch(state->lock_path_, state->epoch_path_, try_mode, cancel);
      fresh = true;
    }
    if (!locked) co_return std::unexpected(locked.error());
    if (!*locked) co_return TakenFile{};
    auto file = std::make_shared<StoreLockFile>();
    file->file.emplace(std::move((*locked)->file));
    // Stored beside the file, so the parent stays claimed for as long as this lock file is held.
    file->parent_guard = std::move(parent_guard);
    co_return TakenFile{std::move(file), fresh, (*locked)->epoch};
  }

  // This process does not hold the file: take it, read the epoch, write one when needed.
  static asio::awaitable<Result> take_file(std::shared_ptr<StoreLockState> state, StoreLockHandleRef handle,
                                           bool writing, bool try_mode, ClaimHolder claim, base::CancelToken cancel) {
    auto taken = co_await lock_file_with_parent(state, try_mode, cancel);
    if (!taken) co_return std::unexpected(taken.error());
    if (!taken->file) co_return Result(std::nullopt);
    auto lock_file = std::move(taken->file);
    const bool fresh = taken->fresh;

    const EpochView epoch_read = taken->epoch;

    bool changed;
    {
      std::lock_guard lk(state->spin_);
      // A remade folder is a change for a tracking handle even when the epochs agree: one that saw
      // Missing and reads Missing again would otherwise skip the reload.
      changed = (fresh && handle->tracks_changes()) ? true : state->epoch_changed_locked(*handle, epoch_read);
    }
    // Even a reader writes an epoch into a remade folder; if none was read, it gets a random id
    // and counter 1.
    const bool write = writing || fresh;
    if (write) {
      // On failure the new lock file goes with this frame, unlocked when nothing else holds it.
      auto written = co_await write_epoch(state, handle, next_store_epoch(epoch_read), changed);
      if (!written) co_return std::unexpected(written.error());
    }
    std::shared_ptr<StoreLockFile> previous;
    {
      std::lock_guard lk(state->spin_);
      previous = std::exchange(state->lock_file_, std::move(lock_file));
      state->held_for_writing_ = write;
      // After a write, write_epoch has already set the known epoch and the generation; a plain
      // read does so here.
      if (!write) {
        state->known_ = epoch_read;
        state->bump_generation_locked();
        if (!changed) state->record_seen_locked(*handle);
      }
      // Counted in the same spin_ hold that installs the file, so no release can slip in before
      // the guard below exists.
      saturating_inc(state->claim_count_);
      state->publish_locked();
    }
    previous.reset();
    co_return Result(StoreLockState::make_guard(handle, changed ? std::move(claim) : nullptr, changed));
  }
};

asio::awaitable<io::IoResult<std::optional<StoreLockGuard>>> acquire_store_lock(StoreLockHandleRef handle,
                                                                                bool writing, bool try_mode,
                                                                                storage::AsyncMutex::Guard claim,
                                                                                base::CancelToken cancel) {
  auto state = handle->state();
  auto claim_holder = std::make_unique<storage::AsyncMutex::Guard>(std::move(claim));
  std::optional<StoreLockGuard> joined;
  bool present = false;
  bool changed = false;
  bool write = false;
  {
    std::lock_guard lk(state->spin_);
    // Looked at again now that claim_mutex_ is held, because another claim may have taken the file
    // while this one waited.
    joined = state->try_claim_held_locked(handle, writing);
    if (!joined && state->lock_file_) {
      present = true;
      changed = handle->seen_generation() != state->generation_ &&
                state->epoch_changed_locked(*handle, state->known_);
      if (!changed) state->set_seen_generation_locked(*handle);
      // Only the step from reading to writing needs a new epoch; further writers join under the
      // one already written.
      write = writing && !state->held_for_writing_;
      // Counted before spin_ is let go, so the file stays while join runs; the guard made below
      // takes this count over.
      saturating_inc(state->claim_count_);
    }
  }
  if (joined) co_return AcquireSteps::Result(std::move(joined));
  if (present) {
    StoreLockGuard guard = StoreLockState::make_guard(handle, nullptr, false);
    co_return co_await AcquireSteps::join(std::move(state), std::move(handle), std::move(guard), changed, write,
                                          std::move(claim_holder), std::move(cancel));
  }
  co_return co_await AcquireSteps::take_file(std::move(state), std::move(handle), writing, try_mode,
                                             std::move(claim_holder), std::move(cancel));
}

asio::awaitable<io::IoResult<std::optional<StoreLockGuard>>> claim_with_mode(StoreLockHandleRef handle, bool writing,
                                                                            bool try_mode, base::CancelToken cancel) {
  using Result = io::IoResult<std::optional<StoreLockGuard>>;
  if (auto joined = try_claim_held_store_lock(handle, writing)) co_return Result(std::move(joined));
  auto& mutex = handle->state()->claim_mutex_;
  std::optional<storage::AsyncMutex::Guard> claim = mutex.try_lock();
  if (!claim && try_mode) co_return Result(std::nullopt);
  if (!claim && !cancel.can_be_cancelled()) {
    auto waited = co_await mutex.lock();
    if (!waited) co_return std::unexpected(cancelled_error());
    claim.emplace(std::move(*waited));
  }
  // A cancellable wait polls, so that the token is looked at between attempts.
  auto delay = std::chrono::microseconds(200);
  while (!claim) {
    if (!co_await base::sleep_for(delay, cancel)) co_return std::unexpected(cancelled_error());
    // The sleeps run 200, 400, 800 microseconds and so on up to 6.4 ms, then stay at 10 ms, since
    // 12.8 ms is cut to the cap.
    delay = std::min<std::chrono::microseconds>(delay * 2, std::chrono::milliseconds(10));
    if (auto taken = mutex.try_lock()) claim.emplace(std::move(*taken));
  }
  co_return co_await acquire_store_lock(std::move(handle), writing, try_mode, std::move(*claim), cancel);
}

asio::awaitable<io::IoResult<StoreLockGuard>> claim_store_lock(StoreLockHandleRef handle, bool writing,
                                                              base::CancelToken cancel) {
  auto claimed = co_await claim_with_mode(std::move(handle), writing, false, std::move(cancel));
  if (!claimed) co_return std::unexpected(claimed.error());
  // This signature cannot express an empty result, so it becomes an error.
  if (!*claimed) co_return std::unexpected(io::IoError::from_errno(EWOULDBLOCK));
  co_return std::move(**claimed);
}

asio::awaitable<io::IoResult<std::optional<StoreLockGuard>>> try_claim_store_lock(StoreLockHandleRef handle,
                                                                                  bool writing) {
  const base::CancelToken never;
  co_return co_await claim_with_mode(std::move(handle), writing, true, never);
}

std::expected<StoreLockGuard, storage::StoreError> store_lock_result_with_context(io::IoResult<StoreLockGuard> result,
                                                                                  std::string_view message,
                                                                                  std::source_location loc) {
  if (result) return std::move(*result);
  return std::unexpected(storage::StoreError(io::io_error_into_traced(result.error(), message, loc)));
}

StoreLockGuard acknowledge_store_reload(StoreLockGuard guard) {
  if (guard.claim_) {
    auto& state = *guard.handle_->state();
    {
      std::lock_guard lk(state.spin_);
      // Recorded before the mutex is freed. In the other order a new claim could write {5, 11} in
      // between, and this handle would mark it as seen after loading only {5, 10}.
      state.record_seen_locked(*guard.handle_);
    }
    guard.claim_.reset();
  }
  return guard;
}

// Raises hold_count_ at most once per guard, so publish_locked shows the generation while the file
// is held. held_ makes the guard's drop lower the count again.
StoreLockGuard mark_store_lock_guard_held(StoreLockGuard guard) {
  if (guard.held_ || !guard.handle_) return guard;
  auto& state = *guard.handle_->state();
  {
    std::lock_guard lk(state.spin_);
    saturating_inc(state.hold_count_);
    state.publish_locked();
  }
  guard.held_ = true;
  return guard;
}

void register_store_lock_participant(const StoreLockHandleRef& handle,
                                     std::weak_ptr<StoreLockParticipant> participant) {
  auto& state = *handle->state();
  std::lock_guard lk(state.spin_);
  prune(state.participants_);
  for (const auto& existing : state.participants_) {
    if (same_object(existing, participant)) return;
  }
  state.participants_.push_back(std::move(participant));
}

// Unlike a participant, a check registered twice is kept twice. The caller gets shared ownership
// of the state.
std::shared_ptr<StoreLockState> register_store_busy_check(const StoreLockHandleRef& handle,
                                                          std::weak_ptr<StoreBusyCheck> check) {
  auto& state = *handle->state();
  std::lock_guard lk(state.spin_);
  prune(state.busy_checks_);
  state.busy_checks_.push_back(std::move(check));
  return handle->state();
}

// A release attempt with no claim to drop, for instance once a participant no longer keeps the
// file. hold_count_ is untouched, so the publish inside release_locked is enough.
void release_idle_store_lock(const StoreLockHandleRef& handle) {
  auto& state = *handle->state();
  std::shared_ptr<StoreLockFile> dropped;
  {
    std::lock_guard lk(state.spin_);
    if (state.release_locked(dropped)) state.schedule_release_retry_locked();
  }
  dropped.reset();
}

void set_release_retry_limit(std::uint64_t attempts) {
  // Attempts count from 1, so a limit of 0 would never match and no warning would come. A running
  // task keeps the limit it read at its start.
  g_release_retry_limit.store(attempts == 0 ? 1 : attempts, std::memory_order_relaxed);
}

}  // namespace vossel::store_lock
