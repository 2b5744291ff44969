/*
 * Walks a tree with the calling thread plus as many helper threads as a budget grants. Each thread
 * runs the same loop over one shared stack of items: it takes an item, calls the visitor on it
 * without the lock, and pushes what the visitor queued. The walk ends when an error stops it, or
 * when the stack is empty and no visit is running. The caller then joins the helpers and returns
 * the recorded error, if there is one. The path helpers at the end join paths and keep one spare
 * set of buffers per thread.
 */
#include "vossel/io/walk.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>

#include "vossel/base/syscall_pool.hpp"

namespace vossel::io {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSpawnCheckInterval = std::chrono::milliseconds(10);

// Shared by the walk's threads. Lock order: `lock` and `scope_lock` are never
// held together; neither is held while the budget is called.
struct WalkState {
  WalkVisitor visitor;
  WalkThreadBudget& budget;

  std::mutex lock;  // guards the fields down to `stopped`
  std::condition_variable changed;
  std::vector<WalkItem> items;
  // Items taken off the stack whose visit has not ended; while this is above zero, an empty stack
  // may still be refilled.
  std::size_t active = 0;
  std::size_t waiting = 0;
  std::optional<Clock::time_point> last_spawn_check;
  std::optional<WalkError> first_error;
  bool stopped = false;

  std::mutex scope_lock;  // guards `threads`: every walk thread not yet joined
  std::vector<pthread_t> threads;

  WalkState(WalkVisitor v, WalkThreadBudget& b) : visitor(std::move(v)), budget(b) {}
};

// Caller holds `state.lock`.
void stop_walk_locked(WalkState& state, std::optional<WalkError> error) {
  state.stopped = true;
  if (error) {
    // The first error wins, except that a recorded Interrupted gives way to whichever error comes
    // next.
    if (!state.first_error || state.first_error->kind == WalkErrorKind::Interrupted) {
      state.first_error = std::move(error);
    }
  }
  state.changed.notify_all();
}

void stop_walk(WalkState& state, std::optional<WalkError> error) {
  std::lock_guard guard(state.lock);
  stop_walk_locked(state, std::move(error));
}

void start_walk_thread(WalkState& state);

// Turns an exception from the visitor into an ordinary error, so walk_loop still retakes the lock,
// lowers `active` and stops the walk by its usual path.
WalkResult<void> visit_guarded(WalkState& state, const WalkItem& item, std::vector<WalkItem>& batch) {
  try {
    return state.visitor(item, batch);
  } catch (...) {
    return std::unexpected(WalkError::fixed(WalkErrorKind::Other, std::string(kWalkThreadPanickedMessage)));
  }
}

void walk_loop(WalkState& state) {
  std::vector<WalkItem> batch;
  std::unique_lock guard(state.lock);
  while (!state.stopped) {
    if (!state.items.empty()) {
      // The newest item goes first, so the walk tends to go deep before it goes wide.
      WalkItem item = std::move(state.items.back());
      state.items.pop_back();
      ++state.active;
      guard.unlock();
      auto result = visit_guarded(state, item, batch);
      guard.lock();
      --state.active;
      if (!result) {
        batch.clear();
        stop_walk_locked(state, std::move(result.error()));
        break;
      }
      for (auto& queued : batch) {
        state.items.push_back(std::move(queued));
        state.changed.notify_one();
      }
      batch.clear();
      // Another thread is worth asking for only when items outnumber the waiting threads: with 2
      // waiting and 3 items, one item has no taker; with 3 and 3, the loop just goes on.
      if (state.waiting >= state.items.size()) continue;
      const auto now = Clock::now();
      // The time is shared and set before the lock is dropped, so all threads together ask the
      // budget at most once per interval.
      if (state.last_spawn_check && now - *state.last_spawn_check < kSpawnCheckInterval) continue;
      state.last_spawn_check = now;
      guard.unlock();
      if (state.budget.acquire_threads(1) == 1) start_walk_thread(state);
      guard.lock();
      continue;
    }
    // Nothing queued and no visit running means no item can appear any more, so this thread ends
    // the walk and wakes the waiting ones.
    if (state.active == 0) {
      stop_walk_locked(state, std::nullopt);
      break;
    }
    ++state.waiting;
    // The wait needs no predicate: the outer loop checks `stopped`, `items` and `active` again
    // after each wakeup, even a spurious one.
    state.changed.wait(guard);
    --state.waiting;
  }
}

// Runs the walk loop; anything escaping it stops the walk with an error
// instead of tearing the process down.
void run_walk_thread(WalkState& state) noexcept {
  try {
    walk_loop(state);
  } catch (...) {
    try {
      stop_walk(state, WalkError::fixed(WalkErrorKind::Other, std::string(kScopedThreadPanickedMessage)));
    } catch (...) {
      // Locking failed as well; the walk can no longer be reached, so no
      // result can be recorded. Leaving quietly is the only choice left.
    }
  }
}

struct ThreadStart {
  WalkState* state;
};

void* walk_thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  WalkState& state = *start->state;
  // Once created, the thread owns its start block; start_walk_thread frees it only when creation
  // failed.
  delete start;
  pthread_setname_np(pthread_self(), std::string(kWalkThreadName).c_str());
  run_walk_thread(state);
  return nullptr;
}

// Expects one thread already acquired from the budget. If it cannot be created, that thread is
// given back and the walk goes on with those it has.
void start_walk_thread(WalkState& state) {
  bool started = false;
  {
    // Registered under the scope lock before the thread can finish, so the
    // caller joins every thread that was ever started. Room is made first so
    // that recording a started thread cannot fail.
    std::lock_guard scope(state.scope_lock);
    state.threads.reserve(state.threads.size() + 1);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      pthread_attr_setstacksize(&attr, kWalkThreadStackSize);
      auto* start = new (std::nothrow) ThreadStart{&state};
      pthread_t id;
      if (start != nullptr && pthread_create(&id, &attr, walk_thread_main, start) == 0) {
        state.threads.push_back(id);
        started = true;
      } else {
        delete start;
      }
      pthread_attr_destroy(&attr);
    }
  }
  if (!started) state.budget.release_thread();
}

void join_walk_threads(WalkState& state) {
  for (;;) {
    pthread_t id;
    {
      std::lock_guard scope(state.scope_lock);
      if (state.threads.empty()) return;
      id = state.threads.back();
      state.threads.pop_back();
    }
    // Joined without `scope_lock`, which a running walk thread may need to start another. Since a
    // thread registers those it starts before it finishes, an empty list after the last join means
    // none is left.
    pthread_join(id, nullptr);
  }
}

}  // namespace

struct PoolBackedBudget::Loan {
  explicit Loan(std::shared_ptr<base::SyscallPool> pool) : loan(std::move(pool)) {}
  base::PoolThreadLoan loan;
};

PoolBackedBudget::PoolBackedBudget(std::shared_ptr<base::SyscallPool> pool)
    : loan_(std::make_unique<Loan>(std::move(pool))) {}
// Defaulted here, where Loan is a complete type, as the unique_ptr needs for deleting it.
PoolBackedBudget::~PoolBackedBudget() = default;
std::size_t PoolBackedBudget::acquire_threads(std::size_t wanted) { return loan_->loan.borrow(wanted); }
void PoolBackedBudget::release_thread() { loan_->loan.give_back(1); }
std::size_t PoolBackedBudget::held() const { return loan_->loan.held(); }

std::unique_ptr<WalkThreadBudget> make_walk_budget(std::shared_ptr<base::SyscallPool> pool) {
  if (!pool) return std::make_unique<CallerOnlyBudget>();
  return std::make_unique<PoolBackedBudget>(std::move(pool));
}

WalkResult<void> run_parallel_walk(WalkItem root, WalkVisitor visitor, WalkThreadBudget& budget) {
  WalkState state(std::move(visitor), budget);
  try {
    state.items.push_back(std::move(root));
    // Zero granted threads is fine, because the calling thread runs the loop itself.
    const std::size_t granted = budget.acquire_threads(std::numeric_limits<std::size_t>::max());
    for (std::size_t i = 0; i < granted; ++i) start_walk_thread(state);
  } catch (...) {
    // Stops the walk but does not return: helpers already started refer to `state` on this stack
    // and must be joined first.
    stop_walk(state, WalkError::fixed(WalkErrorKind::Other, std::string(kScopedThreadPanickedMessage)));
  }
  run_walk_thread(state);
  join_walk_threads(state);
  // Read without the lock, as every other walk thread has been joined.
  if (state.first_error) return std::unexpected(std::move(*state.first_error));
  return {};
}

// "a" and "b/c" give "a/b/c", "/" and "b" give "/b", and an empty `relative` leaves just the root.
// `relative` must not point into `out`, which is overwritten first.
void join_walk_path(std::string& out, std::string_view root, std::string_view relative) {
  out.assign(root);
  if (relative.empty()) return;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(relative);
}

namespace {
// This thread's spare set of buffers. Thread-local, so unlocked.
thread_local std::optional<WalkPathBuffers> cached_path_buffers;
}  // namespace

// Empties the cache, so a second take on the same thread before a give-back starts with fresh
// buffers.
WalkPathBuffers take_walk_path_buffers() {
  WalkPathBuffers out;
  if (cached_path_buffers) {
    out = std::move(*cached_path_buffers);
    cached_path_buffers.reset();
  }
  out.source.clear();
  out.relative.clear();
  out.destination.clear();
  return out;
}

void give_back_walk_path_buffers(WalkPathBuffers buffers) {
  if (!cached_path_buffers) cached_path_buffers.emplace(std::move(buffers));
}

}  // namespace vossel::io
