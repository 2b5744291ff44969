#include "vossel/base/runtime.hpp"

#include <pthread.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "vossel/base/log_sink.hpp"

namespace vossel::base {

struct RuntimeCore {
  asio::io_context ctx;
  // Keeps run() from returning while no handler is queued; reset at shutdown.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::shared_ptr<SyscallPool> blocking;
  RuntimeFlavor flavor = RuntimeFlavor::MultiThread;
  // Set once by shutdown_timeout and never cleared, so a runtime cannot be restarted.
  std::atomic<bool> shut_down{false};
  std::atomic<std::thread::id> driver{};  // current-thread flavour: the thread in block_on
  std::mutex workers_lock;                // guards workers
  std::vector<std::thread> workers;
};

namespace {

// Weak, so that a thread does not keep its runtime alive; once expired, the thread counts as
// outside any runtime.
thread_local std::weak_ptr<RuntimeCore> t_runtime;
thread_local bool t_worker = false;

void name_this_thread(const std::string& name) {
  // Linux refuses a name longer than 15 bytes, so "vossel-net-12345" is set as "vossel-net-1234".
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// Starts the blocking threads of `core`'s runtime as threads of that runtime.
PoolThreadStarter blocking_thread_starter(const std::shared_ptr<RuntimeCore>& core) {
  // The core owns the pool and the pool's options own this starter; a shared pointer here would
  // close a cycle and neither would ever be freed.
  std::weak_ptr<RuntimeCore> weak = core;
  return [weak](std::string name, std::size_t, std::function<void()> body) {
    try {
      // The std::thread constructor throws when no thread can be started; the false result lets
      // the pool take back its count of live threads.
      std::thread([weak, name = std::move(name), body = std::move(body)] {
        name_this_thread(name);
        t_runtime = weak;
        t_worker = false;
        body();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

// Completion state of one blocking wait.
struct Waiter {
  std::mutex lock;  // guards done and failure
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure;
  asio::cancellation_signal cancel;  // emitted only on the runtime's scheduler
  std::atomic<bool> finished{false};  // mirror of done for the stand-in loop
};

}  // namespace

asio::io_context::executor_type RuntimeHandle::executor() const { return core_->ctx.get_executor(); }
RuntimeFlavor RuntimeHandle::flavor() const { return core_->flavor; }
bool RuntimeHandle::is_shut_down() const { return core_->shut_down.load(); }
SyscallPool& RuntimeHandle::blocking_pool() const { return *core_->blocking; }

void RuntimeHandle::spawn(asio::awaitable<void> task) const {
  // Detached: an exception that ends the task is dropped here, so callers that need the outcome
  // must use a blocking call.
  asio::co_spawn(core_->ctx, std::move(task), [](std::exception_ptr) {});
}

// Spawns the task on the scheduler and sleeps on a Waiter shared with the completion handler,
// which therefore stays valid when this call gives up first. With a limit, both an expired wait
// and a shut down runtime come back as TimedOut; without one, a shut down runtime aborts the
// process.
TaskResult<void> RuntimeHandle::block_on_void(asio::awaitable<void> task,
                                              std::optional<std::chrono::steady_clock::duration> limit) const {
  const auto start = std::chrono::steady_clock::now();
  if (core_->shut_down.load()) {
    if (limit) return std::unexpected(TaskError{TaskErrorKind::TimedOut, "the runtime is shut down"});
    fatal("A task was started on an engine runtime that is shut down");
  }
  // The task could advance only on the very thread that would be asleep here.
  if (core_->flavor == RuntimeFlavor::CurrentThread &&
      core_->driver.load() == std::this_thread::get_id())
    fatal("Cannot block on a current-thread runtime from the thread that drives it");

  auto waiter = std::make_shared<Waiter>();
  asio::co_spawn(core_->ctx, std::move(task),
                 asio::bind_cancellation_slot(waiter->cancel.slot(), [waiter](std::exception_ptr e) {
                   {
                     std::lock_guard lk(waiter->lock);
                     waiter->done = true;
                     waiter->failure = e;
                   }
                   waiter->finished.store(true);
                   waiter->cv.notify_all();
                 }));

  // Someone must drive the scheduler while this thread waits: a worker of
  // this runtime hands its duty to a stand-in, and a current-thread runtime
  // that nobody drives is driven by the stand-in.
  auto current = t_runtime.lock();
  const bool own_worker = current == core_ && t_worker;
  const bool undriven = core_->flavor == RuntimeFlavor::CurrentThread &&
                        core_->driver.load() == std::thread::id{};
  std::thread stand_in;
  if (own_worker || undriven) {
    stand_in = std::thread([core = core_, waiter] {
      t_runtime = core;
      t_worker = true;
      // The 20 ms bound on each step makes the loop look at both flags again even when no handler
      // becomes ready.
      while (!waiter->finished.load() && !core->shut_down.load())
        core->ctx.run_one_for(std::chrono::milliseconds(20));
    });
  }

  // Waits in slices so that a runtime shut down meanwhile (its queued work
  // then never runs) ends the wait instead of hanging it.
  bool in_time = true;
  bool stranded = false;
  {
    std::unique_lock lk(waiter->lock);
    for (;;) {
      auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      // The last slice is cut to the limit: with 250 ms, the slices end at about 100, 200 and 250
      // ms after the start.
      if (limit && start + *limit < slice) slice = start + *limit;
      // The predicate is tested once more when a slice runs out, so a task that finishes right at
      // the limit still counts as done.
      if (waiter->cv.wait_until(lk, slice, [&] { return waiter->done; })) break;
      if (limit && std::chrono::steady_clock::now() >= start + *limit) {
        in_time = false;
        break;
      }
      if (core_->shut_down.load()) {
        in_time = false;
        stranded = true;
        break;
      }
    }
  }
  if (!in_time) {
    // Left to end on its own; a cooperative task stops at its next await.
    asio::post(core_->ctx, [waiter] { waiter->cancel.emit(asio::cancellation_type::terminal); });
    waiter->finished.store(true);
  }
  if (stand_in.joinable()) stand_in.join();
  if (stranded && !limit) fatal("An engine runtime was shut down before the task blocked on finished");
  if (!in_time) return std::unexpected(TaskError{TaskErrorKind::TimedOut, "the task did not finish in time"});
  // Read without the lock: the wait saw done under it, and the handler writes failure in the same
  // locked section.
  if (waiter->failure) return std::unexpected(task_error_from(waiter->failure));
  return {};
}

// ---------------------------------------------------------------- EngineRuntime

EngineRuntime::EngineRuntime(RuntimeHandle handle) : handle_(std::move(handle)) {}

// Does nothing further when shutdown_timeout has already been called, since only the first call
// gets past the flag.
EngineRuntime::~EngineRuntime() { shutdown_timeout(std::chrono::seconds(10)); }

std::expected<std::unique_ptr<EngineRuntime>, std::string> EngineRuntime::build_multi_thread(
    std::size_t workers, std::size_t blocking_threads, std::function<std::string()> name_thread) {
  auto core = std::make_shared<RuntimeCore>();
  core->flavor = RuntimeFlavor::MultiThread;
  core->work.emplace(core->ctx.get_executor());
  SyscallPoolOptions options;
  options.thread_limit = std::max<std::size_t>(blocking_threads, 1);
  // The pool gets its own copy of the name source, so blocking threads and workers draw their
  // names from the same callable.
  options.name_source = name_thread;
  options.start_thread = blocking_thread_starter(core);
  core->blocking = SyscallPool::create(std::move(options));
  std::weak_ptr<RuntimeCore> weak = core;
  // Made before any worker starts: when a later thread fails to start, returning the error
  // destroys this object, which stops the scheduler and joins the workers already running.
  std::unique_ptr<EngineRuntime> runtime(new EngineRuntime(RuntimeHandle(core)));
  try {
    std::lock_guard lk(core->workers_lock);
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
      // The name is drawn on the building thread, so workers are numbered in the order they are
      // created.
      core->workers.emplace_back([weak, name = name_thread()] {
        name_this_thread(name);
        auto c = weak.lock();
        t_runtime = c;
        t_worker = true;
        auto& ctx = c->ctx;
        c.reset();  // the runtime keeps the core alive while its workers run
        ctx.run();
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

std::unique_ptr<EngineRuntime> EngineRuntime::build_current_thread() {
  auto core = std::make_shared<RuntimeCore>();
  core->flavor = RuntimeFlavor::CurrentThread;
  core->work.emplace(core->ctx.get_executor());
  SyscallPoolOptions options;
  options.thread_limit = 1;
  static std::atomic<std::uint64_t> counter{0};
  options.name_source = [] { return "vossel-ct-" + std::to_string(counter.fetch_add(1)); };
  // Its blocking threads belong to it as a multi-threaded runtime's do: work
  // they start (background tasks, shutdown) must see the runtime it runs in.
  options.start_thread = blocking_thread_starter(core);
  core->blocking = SyscallPool::create(std::move(options));
  return std::unique_ptr<EngineRuntime>(new EngineRuntime(RuntimeHandle(core)));
}

// On a current-thread runtime the caller itself becomes the driver and runs one handler at a time
// until the task ends. With nothing ready it sleeps in run_one, since the work guard keeps the
// scheduler alive; the stop at shutdown wakes it to see the flag.
TaskResult<void> EngineRuntime::block_on(asio::awaitable<void> task) {
  auto& core = handle_.core();
  if (core->flavor == RuntimeFlavor::MultiThread) return handle_.block_on(std::move(task));
  if (core->shut_down.load()) fatal("A task was started on an engine runtime that is shut down");
  // Put back at the end, so that a thread that already belonged to another runtime finds it again.
  auto previous_runtime = t_runtime;
  const bool previous_worker = t_worker;
  t_runtime = core;
  t_worker = true;
  core->driver.store(std::this_thread::get_id());
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  asio::co_spawn(core->ctx, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done.store(true);
  });
  while (!done.load() && !core->shut_down.load()) core->ctx.run_one();
  core->driver.store(std::thread::id{});
  t_runtime = previous_runtime;
  t_worker = previous_worker;
  // The task's own failure takes precedence; Cancelled is reported only when the task never
  // completed.
  if (failure) return std::unexpected(task_error_from(failure));
  if (!done.load())
    return std::unexpected(TaskError{TaskErrorKind::Cancelled, "the runtime was shut down before the task finished"});
  return {};
}

// The first call does the work; a later one returns true at once, without waiting for the first to
// finish. The timeout bounds only the wait for the blocking threads, not the joining of workers,
// and false means some of those threads were still live when it passed.
bool EngineRuntime::shutdown_timeout(std::chrono::milliseconds blocking_timeout, std::thread::id spare) {
  auto& core = handle_.core();
  if (core->shut_down.exchange(true)) return true;
  core->work.reset();
  // Workers leave run() after the handler they are in; handlers still queued do not run.
  core->ctx.stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(core->workers_lock);
    // Swapped out so that the joins below run without the lock.
    workers.swap(core->workers);
  }
  for (auto& w : workers) {
    // A thread cannot join itself, and a spare worker that waits for this call to return would
    // deadlock with the join.
    if (w.get_id() == std::this_thread::get_id() || w.get_id() == spare)
      w.detach();
    else
      w.join();
  }
  return core->blocking->close(blocking_timeout);
}

// ---------------------------------------------------------------- current runtime

std::optional<RuntimeHandle> current_runtime_handle() {
  if (auto core = t_runtime.lock()) return RuntimeHandle(std::move(core));
  return std::nullopt;
}

// The flag alone is not enough, because it can stay set on a thread whose runtime is already gone.
bool current_thread_is_runtime_worker() { return t_worker && !t_runtime.expired(); }

// ---------------------------------------------------------------- process slots

namespace {

// The handle is written once, inside the call_once, and stays after the owner has been taken;
// owner is null before the build and after a take.
struct RuntimeSlot {
  std::once_flag once;
  std::optional<RuntimeHandle> handle;
  std::atomic<EngineRuntime*> owner{nullptr};
  std::atomic<bool> started{false};
};

// Never destroyed: runtimes and their handles live until the process ends.
RuntimeSlot& main_slot() {
  static auto* slot = new RuntimeSlot();
  return *slot;
}
RuntimeSlot& net_slot() {
  static auto* slot = new RuntimeSlot();
  return *slot;
}

std::atomic<std::uint64_t> g_main_thread_counter{0};
std::atomic<std::uint64_t> g_net_thread_counter{0};
std::mutex g_plan_lock;  // guards g_main_plan
std::optional<EngineThreadPlan> g_main_plan;

EngineThreadPlan current_plan() {
  // The syscall pool's count is what the pool would read for itself.
  const auto pool = read_io_pool_threads_env();
  return engine_thread_plan(process_env(), available_processors(), pool);
}

void build_main_runtime(RuntimeSlot& slot) {
  auto env = process_env();
  for (const auto& name : retired_thread_variables(env)) {
    VOSSEL_LOG(kLogError, "vossel_base::runtime",
               name + " is no longer used, size the runtime with VOSSEL_MAX_THREADS");
  }
  const auto plan = current_plan();
  const auto blocking = main_blocking_threads(plan);
  VOSSEL_LOG(kLogInfo, "vossel_base::runtime",
             "Core runtime: " + std::to_string(plan.workers) + " workers, " + std::to_string(blocking) +
                 " blocking; syscall pool: " + std::to_string(plan.syscall_pool));
  // Set before any thread of the runtime exists: the slot keeps its first value, and io_pool reads
  // it only once, when the pool is created.
  set_syscall_pool_size_slot(std::max<std::size_t>(plan.syscall_pool, 1));
  {
    std::lock_guard lk(g_plan_lock);
    g_main_plan = plan;
  }
  auto runtime = EngineRuntime::build_multi_thread(plan.workers, blocking, [] {
    return "vossel-rt-" + std::to_string(g_main_thread_counter.fetch_add(1));
  });
  if (!runtime) fatal("Failed to create runtime: " + runtime.error());
  slot.handle = (*runtime)->handle();
  // From here the slot owns the runtime, until take_main_runtime hands it out.
  slot.owner.store(runtime->release());
  // Stored last, so whoever reads true knows the handle is in place.
  slot.started.store(true);
}

void build_net_runtime(RuntimeSlot& slot) {
  const auto plan = current_plan();
  VOSSEL_LOG(kLogInfo, "vossel_base::runtime", "Net runtime: " + std::to_string(plan.net) + " workers");
  auto runtime = EngineRuntime::build_multi_thread(plan.net, 1, [] {
    return "vossel-net-" + std::to_string(g_net_thread_counter.fetch_add(1));
  });
  if (!runtime) fatal("Failed to create net runtime: " + runtime.error());
  slot.handle = (*runtime)->handle();
  slot.owner.store(runtime->release());
  slot.started.store(true);
}

}  // namespace

// Concurrent first callers wait in call_once until the build is complete. The handle is still
// returned after the runtime has been taken and shut down.
RuntimeHandle main_runtime_handle() {
  auto& slot = main_slot();
  std::call_once(slot.once, [&] { build_main_runtime(slot); });
  return *slot.handle;
}

RuntimeHandle net_runtime_handle() {
  auto& slot = net_slot();
  std::call_once(slot.once, [&] { build_net_runtime(slot); });
  return *slot.handle;
}

RuntimeHandle current_or_main_runtime_handle() {
  if (auto current = current_runtime_handle()) return *current;
  return main_runtime_handle();
}

bool main_runtime_started() { return main_slot().started.load(); }
bool net_runtime_started() { return net_slot().started.load(); }

// Never starts the runtime: the result is null if it was not built, and the exchange gives it to
// one caller only.
std::unique_ptr<EngineRuntime> take_main_runtime() {
  return std::unique_ptr<EngineRuntime>(main_slot().owner.exchange(nullptr));
}
std::unique_ptr<EngineRuntime> take_net_runtime() {
  return std::unique_ptr<EngineRuntime>(net_slot().owner.exchange(nullptr));
}

std::optional<EngineThreadPlan> main_runtime_plan() {
  std::lock_guard lk(g_plan_lock);
  return g_main_plan;
}

// Before the main runtime is built, this computes a plan from the present environment without
// starting anything or storing the plan.
std::size_t main_runtime_workers() {
  if (auto plan = main_runtime_plan()) return plan->workers;
  return current_plan().workers;
}

// ---------------------------------------------------------------- scopes

namespace {
thread_local TokenStoreScope t_token_store_scope;
}

TokenStoreScope current_token_store_scope() { return t_token_store_scope; }

// Guards must end on the thread that made them, innermost first, because each puts back the scope
// it found there.
TokenStoreScopeGuard::TokenStoreScopeGuard(TokenStoreScope scope)
    : previous_(std::exchange(t_token_store_scope, std::move(scope))) {}

TokenStoreScopeGuard::~TokenStoreScopeGuard() { t_token_store_scope = std::move(previous_); }

}  // namespace vossel::base
