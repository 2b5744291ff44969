#pragma once
// The multi-threaded task runtime that command bodies run on: an asio
// io_context served by a fixed set of threads with 8 MiB stacks each.
// `spawn` may be called from any thread; `stop` (also run by the destructor)
// lets queued tasks finish and joins the threads.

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
  // `threads` 0 means one per hardware thread.
  static std::expected<std::unique_ptr<TaskRuntime>, std::string> create(unsigned threads = 0);
  ~TaskRuntime();

  void spawn(std::function<void()> task);
  asio::io_context& context();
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
