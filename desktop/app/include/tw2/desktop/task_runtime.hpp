#pragma once
// The multi-threaded task runtime that command bodies run on: an asio
// io_context served by a fixed set of worker threads with 8 MiB stacks each,
// and a blocking pool for the work that would hold a worker: reading and
// rendering files, child processes, screen grabs, waits on slots and locks.
// The pool starts threads (8 MiB stacks too) as jobs need them, up to
// kMaxBlockingThreads, and lets a thread go after kBlockingKeepAlive without
// work. `spawn` and `spawn_blocking` may be called from any thread; `stop`
// (also run by the destructor) lets queued tasks and jobs finish and joins
// the threads; jobs handed over after that are dropped.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace tw2::desktop {

class TaskRuntime {
 public:
  static constexpr std::size_t kStackSize = 8 * 1024 * 1024;
  // `threads` 0 means one per hardware thread (at least 2).
  static std::expected<std::unique_ptr<TaskRuntime>, std::string> create(unsigned threads = 0);
  ~TaskRuntime();

  static constexpr std::size_t kMaxBlockingThreads = 512;
  static constexpr std::chrono::seconds kBlockingKeepAlive{10};

  void spawn(std::function<void()> task);
  // Queues `job` on the blocking pool. When no pool thread can be started
  // and none is left to take it, the job runs on the calling thread.
  void spawn_blocking(std::function<void()> job);
  asio::io_context& context();
  std::size_t worker_count() const;
  void stop();

  struct Impl;

 private:
  explicit TaskRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `body` on a new thread with an 8 MiB stack and waits for it; the
// error names a thread that could not be started.
std::expected<void, std::string> run_on_large_stack(std::function<void()> body);

}  // namespace tw2::desktop
