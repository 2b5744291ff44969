#pragma once
// Helpers of the packstore tests on top of the engine-wide test support.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "vossel/base/syscall_pool.hpp"
#include "vossel/io/io_file.hpp"
#include "vossel/io/psync_backend.hpp"
#include "vossel/pack/packstore.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::pack::test {

namespace fs = std::filesystem;
using vossel::testing::read_file;
using vossel::testing::run_await;
using vossel::testing::TempDir;
using vossel::testing::write_file;

// Holds every thread of the I/O pool until it goes out of scope, so that
// jobs submitted meanwhile stay queued.
class IoPoolHold {
 public:
  IoPoolHold() : state_(std::make_shared<State>()) {
    const std::size_t threads = base::io_pool()->thread_limit();
    // One at a time: a burst of jobs goes to an already woken worker, which
    // would hold only the first.
    for (std::size_t i = 0; i < threads; ++i) {
      base::io_pool()->submit(std::make_shared<Job>(state_));
      for (std::size_t n = state_->started.load(); n <= i; n = state_->started.load()) state_->started.wait(n);
    }
  }
  ~IoPoolHold() {
    state_->released.store(true);
    state_->released.notify_all();
  }
  IoPoolHold(const IoPoolHold&) = delete;
  IoPoolHold& operator=(const IoPoolHold&) = delete;

 private:
  struct State {
    std::atomic<std::size_t> started{0};
    std::atomic<bool> released{false};
  };
  struct Job final : base::PoolJob {
    explicit Job(std::shared_ptr<State> s) : state(std::move(s)) {}
    void run() noexcept override {
      state->started.fetch_add(1);
      state->started.notify_all();
      state->released.wait(false);
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
};

// Runs `ctx` until the work spawned on it has queued one more job on the
// (held) I/O pool.
inline void poll_until_a_job_queues(asio::io_context& ctx) {
  const std::size_t queued_before = base::io_pool()->counts().queued;
  while (base::io_pool()->counts().queued == queued_before) {
    if (ctx.stopped()) ctx.restart();
    ctx.poll();
    std::this_thread::yield();
  }
}

// Runs a coroutine without a result to completion on this thread.
inline void run_void(asio::awaitable<void> aw) {
  auto wrapped = [](asio::awaitable<void> a) -> asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  };
  run_await(wrapped(std::move(aw)));
}

inline io::SharedBytes bytes_of(const std::string& text) {
  return std::make_shared<const io::Bytes>(text.begin(), text.end());
}

inline std::string text_of(const io::SharedBytes& bytes) { return std::string(bytes->begin(), bytes->end()); }

// A payload of `size` bytes whose content depends on `seed`.
inline io::SharedBytes payload(std::size_t size, unsigned seed) {
  io::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return std::make_shared<const io::Bytes>(std::move(out));
}

// An IoFile on which every sync fails (a pipe) or every write fails (a
// read-only descriptor of `path`).
inline io::IoFile unsyncable_file() {
  int fds[2];
  if (::pipe(fds) != 0) return io::IoFile(nullptr, io::default_io_driver());
  ::close(fds[1]);
  return io::IoFile(std::make_shared<const base::UniqueFd>(fds[0]), io::default_io_driver());
}
inline io::IoFile read_only_file(const fs::path& path) {
  return io::IoFile(std::make_shared<const base::UniqueFd>(::open(path.c_str(), O_RDONLY)),
                    io::default_io_driver());
}

// Makes `path` a sparse file of `size` bytes.
inline void make_sparse(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
}

}  // namespace vossel::pack::test
