#pragma once
// The syscall pool: a process-wide, elastic set of worker threads that runs the
// engine's blocking file-system calls so that runtime threads never block.
// Workers start only when a job arrives and none is idle (up to the thread
// limit) and exit after an idle wait of 10 seconds. Walks may borrow thread
// slots so that walk threads and workers share one budget.
// Awaiting a job from a coroutine: syscall_task.hpp.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vossel::base {

// One unit of queued work. run() is called at most once, on a worker thread (or
// on a submitting thread when no worker can be started), never under the pool
// lock. It must not throw.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() noexcept = 0;
};

// Starts a detached thread named `name` with a stack of `stack_size` bytes that
// runs `body`. Returns false when the thread could not be started.
using PoolThreadStarter =
    std::function<bool(std::string name, std::size_t stack_size, std::function<void()> body)>;

struct SyscallPoolOptions {
  std::size_t thread_limit = 1;  // at least 1; fixed for the pool's life
  // Gives each new worker's thread name; empty means "vossel-io-" followed by
  // the next number of a process-wide counter (numbers are never reused).
  std::function<std::string()> name_source;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  std::size_t stack_size = 2 * 1024 * 1024;
  PoolThreadStarter start_thread;  // empty: a detached pthread
};

// Snapshot of the pool's counts, for diagnostics and tests.
struct SyscallPoolCounts {
  std::size_t live = 0;      // workers started or about to start, not yet exited
  std::size_t idle = 0;      // workers waiting for work
  std::size_t borrowed = 0;  // slots lent to walks
  std::size_t queued = 0;    // jobs waiting for a worker
  std::size_t thread_limit = 0;
};

// Thread-safe. Lock: the pool's own mutex guards the queue and every count;
// thread_limit is immutable. A job's lock is never held together with it, and
// a walk's loan lock is taken before it, never after.
class SyscallPool : public std::enable_shared_from_this<SyscallPool> {
 public:
  static std::shared_ptr<SyscallPool> create(SyscallPoolOptions options);
  ~SyscallPool();

  // Queues `job` (first in, first out) and makes sure a worker will run it:
  // wakes one idle worker, else starts one while live + borrowed < limit.
  // Never blocks on I/O. When no worker can be started and none is live, the
  // oldest queued job runs on the calling thread.
  void submit(std::shared_ptr<PoolJob> job);
  // As submit, but ahead of every queued job: for a short job that a serial
  // chain of work waits on (a large file's next window read).
  void submit_first(std::shared_ptr<PoolJob> job);

  // Lends up to `wanted` slots, never more than free slots nor half the limit
  // in total. Returns the number granted.
  std::size_t borrow_threads(std::size_t wanted);

  // Gives back `count` lent slots and starts workers for waiting jobs.
  void return_threads(std::size_t count);

  // Refuses further jobs (they are released unrun), drops queued jobs, and
  // waits until every worker has exited or `timeout` passed. Returns whether
  // all workers exited in time; stragglers finish their job and exit on their own.
  // Used for a runtime's blocking threads; the process's syscall pool is never closed.
  bool close(std::chrono::milliseconds timeout);

  SyscallPoolCounts counts() const;
  std::size_t thread_limit() const noexcept;

  struct State;  // defined in the source; public only for the worker thread body

 private:
  explicit SyscallPool(SyscallPoolOptions options);
  void enqueue(std::shared_ptr<PoolJob> job, bool first);
  void start_workers(std::size_t count);
  void recover_failed_start();
  std::unique_ptr<State> state_;
};

// A walk's share of pool slots. Lock: its own mutex, taken before the pool's.
class PoolThreadLoan {
 public:
  explicit PoolThreadLoan(std::shared_ptr<SyscallPool> pool);
  ~PoolThreadLoan();  // returns whatever is still lent
  PoolThreadLoan(const PoolThreadLoan&) = delete;
  PoolThreadLoan& operator=(const PoolThreadLoan&) = delete;

  // Borrows up to `wanted` more slots; returns the number granted.
  std::size_t borrow(std::size_t wanted);
  // Returns min(count, held) slots.
  void give_back(std::size_t count);
  std::size_t held() const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

// The process-wide syscall pool, created on first use and never destroyed. Its
// limit is the syscall-pool size slot when the engine runtime filled it first,
// else read_io_pool_threads_env().
std::shared_ptr<SyscallPool> io_pool();

// Twice the available processors, capped at 16; 4 when the count is unknown.
std::size_t default_io_pool_threads();
std::size_t default_io_pool_threads_for(std::optional<std::size_t> processors);

// Outcome of reading VOSSEL_IO_POOL_THREADS: the size to use, plus the warning
// text when the value was refused (the default size is then used).
struct IoPoolThreadsSetting {
  std::size_t threads = 0;
  std::optional<std::string> warning;  // "... ; using the default pool size instead"
};

// Parses a value of VOSSEL_IO_POOL_THREADS (nullopt: not set). Pure.
IoPoolThreadsSetting parse_io_pool_threads(std::optional<std::string_view> value,
                                           std::size_t default_threads);

// Reads VOSSEL_IO_POOL_THREADS; a refused value costs one "vossel-io: " line on
// standard error and gives the default size.
std::size_t read_io_pool_threads_env();

// The once-set syscall-pool size slot. Returns false when it was already set.
bool set_syscall_pool_size_slot(std::size_t threads);
std::optional<std::size_t> syscall_pool_size_slot();

// Processors available to this process (affinity mask), cached after the first
// successful query; nullopt when it cannot be determined.
std::optional<std::size_t> available_processors();

}  // namespace vossel::base
