#include "vossel/base/shutdown.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vossel/base/allocator.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/base/shutdown_hooks.hpp"

namespace vossel::base {

namespace {

std::atomic<std::uint8_t> g_shutdown_flag{0};
std::atomic<std::size_t> g_wait_threads{0};

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

// Runs `body` on a named thread and joins it; an exception that ends the
// thread is raised again here. A thread that cannot be started is fatal.
void run_on_named_thread(const char* name, const char* failure_text, std::function<void()> body) {
  std::exception_ptr failure;
  std::thread thread;
  try {
    thread = std::thread([&] {
      // The kernel keeps 15 bytes of a thread's name and refuses a longer one whole.
      pthread_setname_np(pthread_self(), std::string(name).substr(0, 15).c_str());
      try {
        body();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    fatal(failure_text);
  }
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

// Runs `op` to completion from synchronous code, giving up after `limit`.
// Outside any runtime it blocks on the main runtime; on a worker of a
// multi-threaded runtime it blocks on that runtime (handing its duties to a
// stand-in); on a current-thread runtime it waits on a thread of its own,
// "vossel-shutdown-wait", that blocks on the main runtime.
bool run_with_time_limit(std::chrono::milliseconds limit, std::function<asio::awaitable<void>()> op) {
  auto current = current_runtime_handle();
  TaskResult<void> done;
  if (current && current->flavor() == RuntimeFlavor::CurrentThread) {
    ++g_wait_threads;
    run_on_named_thread("vossel-shutdown-wait", "Failed to spawn shutdown wait thread",
                        [&] { done = main_runtime_handle().block_on_for(op(), limit); });
  } else if (current) {
    done = current->block_on_for(op(), limit);
  } else {
    done = main_runtime_handle().block_on_for(op(), limit);
  }
  if (done) return true;
  // A step that failed still ended in time; shutdown goes on with the next.
  if (done.error().kind == TaskErrorKind::TimedOut) return false;
  VOSSEL_LOG(kLogWarn, "vossel::shutdown", "A shutdown step failed: " + done.error().message);
  return true;
}

bool wait_for_lent_buffers(std::chrono::milliseconds limit) {
  auto entries = take_lent_buffers();
  std::erase_if(entries, [](const std::weak_ptr<LentBufferRecord>& w) { return w.expired(); });
  if (entries.empty()) return true;
  VOSSEL_LOG(kLogWarn, "vossel::storage::lent", "Waiting for reads still writing the buffers of calls cut short");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  struct Parker {
    std::mutex lock;  // guards woken
    std::condition_variable cv;
    bool woken = false;
  };
  auto parker = std::make_shared<Parker>();
  // From the last entry to the first; the count left is the entry being waited
  // for and all before it.
  for (std::size_t left = entries.size(); left > 0; --left) {
    auto& entry = entries[left - 1];
    for (;;) {
      auto record = entry.lock();
      if (!record) break;
      {
        std::lock_guard lk(parker->lock);
        parker->woken = false;
      }
      record->set_waker([parker] {
        std::lock_guard lk(parker->lock);
        parker->woken = true;
        parker->cv.notify_all();
      });
      record.reset();
      std::unique_lock lk(parker->lock);
      if (!parker->cv.wait_until(lk, deadline, [&] { return parker->woken || entry.expired(); })) {
        lk.unlock();
        if (entry.expired()) break;
        VOSSEL_LOG(kLogError, "vossel::storage::lent",
                   "Shutting down while reads of " + std::to_string(left) + " calls cut short still write their buffers");
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool shutdown_was_called() { return g_shutdown_flag.load() != 0; }

std::size_t shutdown_wait_threads_started() { return g_wait_threads.load(); }

bool shutdown_vossel_runtime() { return shutdown_vossel_runtime_with_limits(ShutdownLimits{}); }

bool shutdown_vossel_runtime_with_limits(const ShutdownLimits& limits) {
  std::uint8_t expected = 0;
  if (!g_shutdown_flag.compare_exchange_strong(expected, 1)) {
    VOSSEL_LOG(kLogError, "vossel", "Shutdown was already called");
    return false;
  }
  // Each expired limit is logged where it expires and the shutdown goes on;
  // the result only tells this call's shutdown from a repeated one.

  // 1. In-flight edits and writes.
  if (!run_with_time_limit(limits.in_flight_drain, [] { return drain_in_flight_work(); })) {
    VOSSEL_LOG(kLogError, "vossel", "Timed out draining during shutdown; in-flight edits or writes may be incomplete");
  }

  // 2. Connections; the slot stays locked until they are closed.
  with_taken_connection_registry([&](std::shared_ptr<ConnectionRegistry> registry) {
    if (!registry) return;
    auto close = [registry]() -> asio::awaitable<void> { return registry->close_connections(); };
    if (!run_with_time_limit(limits.connections, close)) {
      VOSSEL_LOG(kLogError, "vossel_transport::connection",
                 "Timed out closing connections during shutdown; peers may log outstanding streams as transport "
                 "errors");
    }
  });

  // Service processes started here that have ended are released; running
  // ones go on serving other clients.
  reap_started_processes();

  // 3. The runtimes, never from one of their own threads.
  // A caller on one of their workers waits for this step, so that worker is
  // left to end by itself instead of being joined.
  auto main_rt = take_main_runtime();
  auto net_rt = take_net_runtime();
  if (main_rt || net_rt) {
    const auto caller = std::this_thread::get_id();
    run_on_named_thread("vossel-shutdown", "Failed to spawn runtime shutdown thread", [&] {
      if (main_rt) {
        // Draining drops the tasks' failures, so it cannot fail itself.
        (void)main_rt->handle().block_on(drain_background_tasks());
        (void)main_rt->shutdown_timeout(limits.runtime_blocking, caller);
      }
      if (net_rt) (void)net_rt->shutdown_timeout(limits.runtime_blocking, caller);
    });
  }

  // 4. The allocator's cached memory.
  finalize_engine_allocator();

  // 5. Reads still writing into lent buffers.
  (void)wait_for_lent_buffers(limits.lent_buffers);
  return true;
}

}  // namespace vossel::base
