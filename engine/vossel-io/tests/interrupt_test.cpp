// Interrupted system calls are retried: an open of a FIFO that blocks until a
// reader appears is hit by signals without SA_RESTART and still succeeds.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "io_test_support.hpp"

namespace vossel::io::test {
namespace {

std::atomic<int> g_signals{0};
void on_signal(int) { ++g_signals; }

TEST(InterruptedCalls, BlockedOpenIsRetriedAfterSignals) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked open returns EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  std::optional<IoResult<SharedFd>> opened;
  std::atomic<bool> started{false};
  std::thread writer([&] {
    started = true;
    opened.emplace(PsyncBackend().open(fifo.native(), FileOpenOptions{0, false, true, false, false, false}));
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pthread_kill(writer.native_handle(), SIGUSR1);
  }
  int reader = ::open(fifo.c_str(), O_RDONLY);
  writer.join();
  ::close(reader);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(g_signals.load(), 1);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->has_value()) << opened->error().display();
}

}  // namespace
}  // namespace vossel::io::test
