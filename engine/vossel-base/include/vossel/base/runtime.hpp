#pragma once
// The engine's task runtimes: the main runtime (engine operations, their
// timers and their blocking work) and the network runtime (transports). Both
// are multi-threaded asio io_contexts created on first use and sized by the
// thread plan (thread_plan.hpp). A runtime's blocking threads are an elastic
// pool of their own, separate from the syscall pool.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <system_error>
#include <thread>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vossel/base/syscall_task.hpp"
#include "vossel/base/task_error.hpp"
#include "vossel/base/thread_plan.hpp"

namespace vossel::base {

enum class RuntimeFlavor {
  MultiThread,    // worker threads of its own run the scheduler
  CurrentThread,  // the thread inside EngineRuntime::block_on runs the scheduler
};

struct RuntimeCore;  // the scheduler and blocking pool; defined in the source

// A shareable reference to a runtime's scheduler. Cheap to copy; usable from
// any thread. After the runtime was shut down the handle still exists, but
// work handed to it never runs.
class RuntimeHandle {
 public:
  explicit RuntimeHandle(std::shared_ptr<RuntimeCore> core) : core_(std::move(core)) {}

  asio::io_context::executor_type executor() const;
  RuntimeFlavor flavor() const;
  bool is_shut_down() const;

  // Starts `task` on this runtime, detached. An exception escaping it is dropped.
  void spawn(asio::awaitable<void> task) const;

  // Runs `task` on this runtime and blocks the calling thread until it ends,
  // giving its value, or a Failed error with the text of an exception that
  // escaped it. A worker of this runtime hands its duties to a stand-in thread
  // while it waits. Must not be called on the thread that drives a
  // current-thread runtime. Fatal on a runtime that was shut down, also when
  // the shutdown comes while waiting (the task then never finishes).
  template <class T>
  TaskResult<T> block_on(asio::awaitable<T> task) const {
    std::optional<T> out;
    auto wrapper = [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
      o.emplace(co_await std::move(t));
    };
    auto done = block_on_void(wrapper(std::move(task), out), std::nullopt);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*out);
  }
  TaskResult<void> block_on(asio::awaitable<void> task) const { return block_on_void(std::move(task), std::nullopt); }

  // As block_on, but gives up after `limit` (monotonic clock, counted from the
  // start): TimedOut then, and the task gets a terminal cancellation signal
  // and is left to end on its own, unawaited. TimedOut at once or as soon as
  // the runtime is shut down.
  TaskResult<void> block_on_for(asio::awaitable<void> task, std::chrono::steady_clock::duration limit) const {
    return block_on_void(std::move(task), limit);
  }

  // Runs `work` on this runtime's blocking threads; the calling coroutine
  // resumes on its own executor with the result, a Failed error for an
  // exception that escaped `work`, or Cancelled when a cancellation signal
  // ended the wait (`work` still runs to its end). Name a capturing `work`
  // before awaiting: g++ 12 destroys a capturing temporary of a co_await
  // expression twice.
  template <class R>
  asio::awaitable<TaskResult<R>> spawn_blocking(std::move_only_function<R()> work) const {
    auto out = co_await async_run_syscall<R>(blocking_pool(), std::move(work), asio::use_awaitable);
    if (out.failure) co_return std::unexpected(task_error_from(out.failure));
    if (out.abandoned) co_return std::unexpected(TaskError{TaskErrorKind::Cancelled, "blocking work cancelled"});
    co_return std::move(*out.value);
  }

  // For the runtime's own machinery.
  const std::shared_ptr<RuntimeCore>& core() const { return core_; }

 private:
  TaskResult<void> block_on_void(asio::awaitable<void> task,
                                 std::optional<std::chrono::steady_clock::duration> limit) const;
  SyscallPool& blocking_pool() const;
  std::shared_ptr<RuntimeCore> core_;
};

// Owns a runtime's threads. Destroying it shuts the runtime down.
class EngineRuntime {
 public:
  // A multi-threaded runtime with `workers` threads and at most
  // `blocking_threads` blocking threads (idle ones exit after 10 seconds).
  // Thread names come from `name_thread` (called once per thread started).
  // Returns the system error text when a thread cannot be started.
  static std::expected<std::unique_ptr<EngineRuntime>, std::string> build_multi_thread(
      std::size_t workers, std::size_t blocking_threads, std::function<std::string()> name_thread);
  // A runtime driven by the thread inside block_on (with a blocking pool of one).
  static std::unique_ptr<EngineRuntime> build_current_thread();

  ~EngineRuntime();
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  const RuntimeHandle& handle() const { return handle_; }

  // Current-thread runtimes: drives the scheduler on this thread until `task`
  // ends; Failed for an exception that escaped it. Multi-threaded runtimes:
  // the same as handle().block_on.
  TaskResult<void> block_on(asio::awaitable<void> task);

  // Stops the scheduler (queued work is never run), joins the workers and
  // waits at most `blocking_timeout` for running blocking work, which is
  // abandoned afterwards. Returns whether the blocking work ended in time.
  // A worker whose id is `spare` (one that waits for this very shutdown) is
  // detached instead of joined; it ends when its current handler returns.
  // Idempotent.
  bool shutdown_timeout(std::chrono::milliseconds blocking_timeout, std::thread::id spare = {});

 private:
  explicit EngineRuntime(RuntimeHandle handle);
  RuntimeHandle handle_;
};

// The runtime the calling thread belongs to (worker, blocking thread, or the
// driver of a current-thread runtime), if any.
std::optional<RuntimeHandle> current_runtime_handle();
// True on a worker thread of a multi-threaded runtime or the driving thread of
// a current-thread runtime (not on its blocking threads).
bool current_thread_is_runtime_worker();

// The main engine runtime, built on first use. Building logs the retired
// thread variables, then "Core runtime: {} workers, {} blocking; syscall pool: {}".
// A failure to build is fatal ("Failed to create runtime: ...").
RuntimeHandle main_runtime_handle();
// The network runtime, built on first use ("Net runtime: {} workers").
// A failure to build is fatal ("Failed to create net runtime: ...").
RuntimeHandle net_runtime_handle();
// The runtime the caller runs in; outside any runtime the main one.
RuntimeHandle current_or_main_runtime_handle();

// Whether each runtime was ever built (never builds one).
bool main_runtime_started();
bool net_runtime_started();

// Takes the owning pointer out of a runtime slot, exactly once; null when the
// runtime was never built or was already taken. For shutdown only.
std::unique_ptr<EngineRuntime> take_main_runtime();
std::unique_ptr<EngineRuntime> take_net_runtime();

// The plan the main runtime was built with (nullopt before it was built).
std::optional<EngineThreadPlan> main_runtime_plan();

// The main runtime's worker threads: those of its plan once built, else those
// the process's plan would give it.
std::size_t main_runtime_workers();

// ---------------------------------------------------------------- scopes

// The token store in force for blocking work (a type-erased shared pointer
// owned by the credential layer). Per thread; nested scopes restore the
// previous value when they end.
using TokenStoreScope = std::shared_ptr<void>;
TokenStoreScope current_token_store_scope();

class TokenStoreScopeGuard {
 public:
  explicit TokenStoreScopeGuard(TokenStoreScope scope);
  ~TokenStoreScopeGuard();
  TokenStoreScopeGuard(const TokenStoreScopeGuard&) = delete;
  TokenStoreScopeGuard& operator=(const TokenStoreScopeGuard&) = delete;

 private:
  TokenStoreScope previous_;
};

// Runs `work` on the blocking threads of the runtime the caller runs in (the
// main runtime outside any), with the caller's token store scope in force
// there for the duration of `work`. Results and errors as spawn_blocking.
template <class R>
asio::awaitable<TaskResult<R>> spawn_blocking_in_scope(std::move_only_function<R()> work) {
  auto scope = current_token_store_scope();
  auto handle = current_or_main_runtime_handle();
  // Named, not a temporary inside co_await: g++ 12 destroys capturing
  // temporaries of a co_await expression twice.
  std::move_only_function<R()> job = [scope = std::move(scope), work = std::move(work)]() mutable -> R {
    if (!scope) return work();
    TokenStoreScopeGuard guard(std::move(scope));
    return work();
  };
  co_return co_await handle.spawn_blocking<R>(std::move(job));
}

// ---------------------------------------------------------------- background tasks

// Adds `task` to the process-wide background task set: finished entries are
// pruned first, then `task` (through the registered wrapper, if any) is
// queued on the caller's runtime (the main runtime outside any) and its
// completion recorded for drain_background_tasks. The task never starts
// inside this call, so the caller may hold its own locks, and a task may add
// others at any point.
void spawn_background_task(asio::awaitable<void> task);

// Applied to every background task on the thread that adds it. The engine
// call's execution context lives above this library; its owner registers a
// wrapper that carries the adding call's context into the task, which would
// otherwise run without it on whatever thread picks it up. The first
// registration stays, later ones are ignored.
using BackgroundTaskWrapper = asio::awaitable<void> (*)(asio::awaitable<void> task);
void register_background_task_wrapper(BackgroundTaskWrapper wrapper);

// Takes the background task set (leaving an empty one) and waits for every
// task in it, again until no task is left (tasks the awaited ones spawn are
// waited for too); results and failures are dropped. Finishes at once when the set
// was never created.
asio::awaitable<void> drain_background_tasks();

// Number of tasks in the set (finished ones included until pruned).
std::size_t background_task_count();

}  // namespace vossel::base
