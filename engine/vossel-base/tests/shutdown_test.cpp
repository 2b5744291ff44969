// Shutdown happens once per process, so each case runs in a child process of
// its own (death-test machinery, "threadsafe" style: a fresh exec).

#include "vossel/base/shutdown.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fstream>

#include <filesystem>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/base/shutdown_hooks.hpp"

namespace vossel::base {
namespace {

using namespace std::chrono_literals;

// Target and message come as pointer plus length and are printed with a precision, so they need no
// terminating null. Expected patterns rely on this layout, as in "[4 vossel] message".
void shutdown_log_to_stderr(std::uint32_t level, const char* target, std::size_t tl, const char* msg, std::size_t ml) {
  std::fprintf(stderr, "[%u %.*s] %.*s\n", level, static_cast<int>(tl), target, static_cast<int>(ml), msg);
  std::fflush(stderr);
}

// Must run inside the death-test statement, ahead of the shutdown: level and sink belong to the
// process, and the child is a fresh one.
void capture_logs() {
  set_max_log_level(kLogInfo);
  install_vossel_log_sink(shutdown_log_to_stderr);
}

// Set once a shutdown logs that it waits on lent buffers.
struct LentWaitSeen {
  std::mutex mutex;  // guards seen
  std::condition_variable changed;
  bool seen = false;
};

LentWaitSeen& lent_wait_seen() {
  static LentWaitSeen s;
  return s;
}

void log_to_stderr_noting_lent_wait(std::uint32_t level, const char* target, std::size_t tl, const char* msg,
                                    std::size_t ml) {
  shutdown_log_to_stderr(level, target, tl, msg, ml);
  if (!std::string_view(msg, ml).starts_with("Waiting for reads still writing")) return;
  auto& s = lent_wait_seen();
  std::lock_guard lock(s.mutex);
  // The flag stays set, so a thread that begins to wait after the message was logged returns at
  // once instead of missing the notification.
  s.seen = true;
  s.changed.notify_all();
}

asio::awaitable<void> shutdown_sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Cases that overrun a limit end quickly, yet the others have room: a 3000 ms drain overruns the
// 500 ms, while background tasks of up to 300 ms do not.
ShutdownLimits short_limits() {
  ShutdownLimits l;
  l.in_flight_drain = 500ms;
  l.connections = 500ms;
  l.runtime_blocking = 2s;
  l.lent_buffers = 1500ms;
  return l;
}

// _Exit runs no static destructors or atexit handlers, so threads and runtimes a case leaves
// behind cannot alter the exit code.
[[noreturn]] void finish(bool ok) {
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The second call has to return false and warn. The pattern ends in $, so that warning must also
// be the last thing written.
TEST_F(Shutdown, SecondCallIsRefused) {
  EXPECT_EXIT(
      {
        capture_logs();
        bool first = shutdown_vossel_runtime_with_limits(short_limits());
        bool second = shutdown_vossel_runtime();
        finish(first && !second && shutdown_was_called());
      },
      ::testing::ExitedWithCode(0), "\\[4 vossel\\] Shutdown was already called\n$");
}

// The started check comes before the shutdown, which builds the runtime itself. Afterwards the
// handle is requested only once that check has passed, so the request cannot be what starts the
// runtime.
TEST_F(Shutdown, OutsideAnyRuntimeBuildsAndStopsOnlyTheMainRuntime) {
  EXPECT_EXIT(
      {
        capture_logs();
        bool ok = !main_runtime_started();
        ok = shutdown_vossel_runtime_with_limits(short_limits()) && ok;
        ok = ok && main_runtime_started() && !net_runtime_started() && main_runtime_handle().is_shut_down();
        ok = ok && shutdown_wait_threads_started() == 0;
        finish(ok);
      },
      ::testing::ExitedWithCode(0), "Core runtime");
}

// Both handles are fetched first so that both runtimes exist when the shutdown starts. It must
// manage without a wait thread here, against one in the current-thread case.
TEST_F(Shutdown, FromAWorkerOfAMultiThreadedRuntime) {
  EXPECT_EXIT(
      {
        auto rt = EngineRuntime::build_multi_thread(2, 1, [] { return std::string("host-rt"); });
        main_runtime_handle();
        net_runtime_handle();
        auto ran = (*rt)->handle().block_on([]() -> asio::awaitable<bool> {
          co_return shutdown_vossel_runtime_with_limits(short_limits());
        }());
        bool ok = ran && *ran;
        ok = ok && main_runtime_handle().is_shut_down() && net_runtime_handle().is_shut_down();
        finish(ok && shutdown_wait_threads_started() == 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Shutdown, FromAWorkerOfTheMainRuntimeItself) {
  EXPECT_EXIT(
      {
        // Not block_on: the task that shuts its own runtime down never
        // completes as far as the runtime is concerned.
        static std::atomic<int> result{-1};
        main_runtime_handle().spawn([]() -> asio::awaitable<void> {
          // The initial -1 means no answer yet. The loop below polls for one and gives up after
          // 3000 sleeps of 10 ms, about 30 seconds.
          result = shutdown_vossel_runtime_with_limits(short_limits()) ? 1 : 0;
          co_return;
        }());
        for (int i = 0; i < 3000 && result.load() < 0; ++i) std::this_thread::sleep_for(10ms);
        finish(result.load() == 1 && main_runtime_handle().is_shut_down());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Shutdown, FromACurrentThreadRuntimeUsesAWaitThread) {
  EXPECT_EXIT(
      {
        // During the drain the only shutdown thread is the wait thread; the
        // kernel keeps the first 15 bytes of its name.
        static std::atomic<bool> named{false};
        set_in_flight_drain([]() -> asio::awaitable<void> {
          // Each entry is one thread of this process, with its name in comm. "vossel-shutdown" is
          // exactly 15 characters, so a longer name that starts with it matches too.
          for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "vossel-shutdown") named = true;
          }
          co_return;
        });
        auto rt = EngineRuntime::build_current_thread();
        bool ok = false;
        auto ran = rt->block_on([](bool& out) -> asio::awaitable<void> {
          out = shutdown_vossel_runtime_with_limits(short_limits());
          co_return;
        }(ok));
        finish(ran && ok && named.load() && shutdown_wait_threads_started() == 1 &&
               main_runtime_handle().is_shut_down());
      },
      ::testing::ExitedWithCode(0), "");
}

// The drain sleeps 3000 ms against a limit of 500 ms. Returning in under 2500 ms shows that the
// shutdown gave up on it, and the runtime must still end up shut down.
TEST_F(Shutdown, SlowDrainIsLoggedAndShutdownContinues) {
  EXPECT_EXIT(
      {
        capture_logs();
        set_in_flight_drain([]() -> asio::awaitable<void> { return shutdown_sleep_ms(3'000); });
        auto start = std::chrono::steady_clock::now();
        bool ok = shutdown_vossel_runtime_with_limits(short_limits());
        ok = ok && std::chrono::steady_clock::now() - start < 2500ms && main_runtime_handle().is_shut_down();
        finish(ok);
      },
      ::testing::ExitedWithCode(0),
      "\\[4 vossel\\] Timed out draining during shutdown; in-flight edits or writes may be incomplete\n");
}

// The flag is set after the sleep, so it tells a close that ran to its end from one that merely
// began.
struct SlowRegistry : ConnectionRegistry {
  int ms;
  // Not owned. The cases point it at a static atomic, which stays valid even if the coroutine is
  // still pending when the shutdown returns.
  std::atomic<bool>* closed;
  SlowRegistry(int m, std::atomic<bool>* c) : ms(m), closed(c) {}
  asio::awaitable<void> close_connections() override {
    co_await shutdown_sleep_ms(ms);
    closed->store(true);
  }
};

// A close of 20 ms fits in the 500 ms limit, so it must have finished, and the registry must be
// uninstalled afterwards.
TEST_F(Shutdown, ConnectionsAreClosedWithinTheirLimit) {
  EXPECT_EXIT(
      {
        capture_logs();
        static std::atomic<bool> closed{false};
        install_connection_registry(std::make_shared<SlowRegistry>(20, &closed));
        bool ok = shutdown_vossel_runtime_with_limits(short_limits());
        finish(ok && closed.load() && connection_registry() == nullptr);
      },
      ::testing::ExitedWithCode(0), "");
}

// A close of 5000 ms cannot fit in 500 ms: the shutdown still returns true, with the flag unset
// and a warning logged.
TEST_F(Shutdown, SlowConnectionsAreLogged) {
  EXPECT_EXIT(
      {
        capture_logs();
        static std::atomic<bool> closed{false};
        install_connection_registry(std::make_shared<SlowRegistry>(5'000, &closed));
        bool ok = shutdown_vossel_runtime_with_limits(short_limits());
        finish(ok && !closed.load());
      },
      ::testing::ExitedWithCode(0),
      "\\[4 vossel_transport::connection\\] Timed out closing connections during shutdown; peers may log "
      "outstanding streams as transport errors\n");
}

// Raising the threshold to warnings drops informational lines, so ^$ can demand that nothing at
// all was written.
TEST_F(Shutdown, NoConnectionsLogNothingAboutThem) {
  EXPECT_EXIT(
      {
        capture_logs();
        set_max_log_level(kLogWarn);
        finish(shutdown_vossel_runtime_with_limits(short_limits()));
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(Shutdown, BackgroundTasksAreDrainedBeforeTheRuntimeStops) {
  EXPECT_EXIT(
      {
        static std::atomic<int> done{0};
        auto spawned = main_runtime_handle().block_on([]() -> asio::awaitable<void> {
          // The tasks sleep 100, 200 and 300 ms side by side, within the 500 ms drain limit; in a
          // row they would need 600 ms. This coroutine does not await them, so reaching a count of
          // 3 depends on the shutdown's drain.
          for (int i = 0; i < 3; ++i)
            spawn_background_task([](int ms) -> asio::awaitable<void> {
              // The delay is a parameter, so it is kept in the coroutine frame after the temporary
              // lambda is gone.
              co_await shutdown_sleep_ms(ms);
              ++done;
            }(100 * (i + 1)));
          co_return;
        }());
        bool ok = spawned && shutdown_vossel_runtime_with_limits(short_limits());
        finish(ok && done.load() == 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// The buffers `lent_buffer_case` lends, and the one it releases.
std::vector<std::shared_ptr<LentBufferRecord>> lent_records;
int lent_released = 0;

// Releases on the shutdown's own thread as it begins to wait: after it took
// the records and before its limit starts, so a loaded machine can make the
// release neither too early nor too late.
void log_to_stderr_releasing_on_lent_wait(std::uint32_t level, const char* target, std::size_t tl, const char* msg,
                                          std::size_t ml) {
  shutdown_log_to_stderr(level, target, tl, msg, ml);
  if (std::string_view(msg, ml).starts_with("Waiting for reads still writing")) lent_records[lent_released].reset();
}

// Three lent buffers: `release` names the one released once the shutdown
// waits for them; the others are never released.
void lent_buffer_case(int release) {
  set_max_log_level(kLogInfo);
  install_vossel_log_sink(log_to_stderr_releasing_on_lent_wait);
  // Set before the shutdown starts, because the sink uses it as its index into lent_records.
  lent_released = release;
  for (int i = 0; i < 3; ++i) {
    lent_records.push_back(std::make_shared<LentBufferRecord>());
    register_lent_buffer(lent_records.back());
  }
  auto gone = std::make_shared<LentBufferRecord>();
  register_lent_buffer(gone);
  gone.reset();  // already released: dropped without waiting
  finish(shutdown_vossel_runtime_with_limits(short_limits()));
}

// Index 2 goes once the wait begins; 0 and 1 stay held past the 1500 ms limit, so the warning
// counts 2.
TEST_F(Shutdown, LentBuffersLastReleased) {
  EXPECT_EXIT(lent_buffer_case(2), ::testing::ExitedWithCode(0),
              "\\[3 vossel::storage::lent\\] Waiting for reads still writing the buffers of calls cut short\n"
              "\\[4 vossel::storage::lent\\] Shutting down while reads of 2 calls cut short still write their "
              "buffers\n");
}

// Two records stay held here as well, yet the expected count is 3: the number depends on which
// record was released, not only on how many.
TEST_F(Shutdown, LentBuffersFirstReleased) {
  EXPECT_EXIT(lent_buffer_case(0), ::testing::ExitedWithCode(0),
              "Shutting down while reads of 3 calls cut short still write their buffers\n");
}

// The pattern ends right after the waiting line, so no warning about reads still writing may
// follow. The releaser holds a reference to the local record and is therefore joined before the
// block ends.
TEST_F(Shutdown, LentBuffersAllReleasedInTime) {
  EXPECT_EXIT(
      {
        set_max_log_level(kLogInfo);
        install_vossel_log_sink(log_to_stderr_noting_lent_wait);
        auto record = std::make_shared<LentBufferRecord>();
        register_lent_buffer(record);
        // Released while the shutdown waits for it, however late a loaded
        // machine reaches that step or runs this thread; the limits only end
        // a wait that never comes.
        std::thread releaser([&record] {
          auto& s = lent_wait_seen();
          std::unique_lock lock(s.mutex);
          s.changed.wait_for(lock, 60s, [&] { return s.seen; });
          record.reset();
        });
        ShutdownLimits limits = short_limits();
        limits.lent_buffers = 60s;
        bool ok = shutdown_vossel_runtime_with_limits(limits);
        releaser.join();
        finish(ok);
      },
      ::testing::ExitedWithCode(0), "Waiting for reads still writing the buffers of calls cut short\n$");
}

}  // namespace
}  // namespace vossel::base
