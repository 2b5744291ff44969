/*
 * Swaps in a sink that stores what it receives, then logs through both the plain function and the
 * macro. The level and the sink belong to the whole process, so the fixture saves both before a
 * test and puts them back afterwards. Stored lines are shared between threads behind a mutex, and
 * the sink keeps only those with this test's own target, so counts are exact.
 */
#include "vossel/base/log_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vossel::base {
namespace {

constexpr std::string_view kTestTarget = "vossel_base::log_sink_test";

struct Captured {
  std::uint32_t level;
  std::string target;
  std::string message;
};

std::mutex g_captured_mutex;  // guards g_captured
std::vector<Captured> g_captured;

// Builds both strings from pointer and length and never looks for a terminating zero. The target
// is checked before locking, so foreign lines do not wait for the mutex.
void capturing_sink(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                    std::size_t message_len) {
  std::string t(target, target_len);
  if (t != kTestTarget) return;  // lines of other engine code running in this binary
  std::lock_guard lock(g_captured_mutex);
  g_captured.push_back({level, std::move(t), std::string(message, message_len)});
}

// Restores the process-wide level and sink after each test.
class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = max_log_level();
    // Installing returns the sink it replaces, which is what TearDown needs. Clearing comes
    // afterwards and drops lines left by an earlier test.
    saved_sink_ = install_vossel_log_sink(capturing_sink);
    std::lock_guard lock(g_captured_mutex);
    g_captured.clear();
  }
  void TearDown() override {
    install_vossel_log_sink(saved_sink_);
    set_max_log_level(saved_level_);
  }
  // Returns a copy made under the lock, so tests can inspect it while other threads may still log.
  std::vector<Captured> captured() {
    std::lock_guard lock(g_captured_mutex);
    return g_captured;
  }

 private:
  std::uint32_t saved_level_ = kLogOff;
  VosselLogSink saved_sink_ = nullptr;
};

TEST_F(LogSinkTest, LevelFilterFollowsTheMaximum) {
  for (std::uint32_t max = 0; max <= kLogOff; ++max) {
    set_max_log_level(max);
    for (std::uint32_t level = kLogTrace; level <= kLogError; ++level) {
      // A level equal to the maximum still passes: with max at kLogWarn, warnings are logged and
      // info lines are not.
      EXPECT_EQ(log_enabled(level), max != kLogOff && level >= max) << "max " << max << " level " << level;
    }
  }
  // A value out of range reads back as kLogOff.
  set_max_log_level(42);
  EXPECT_EQ(max_log_level(), kLogOff);
}

TEST_F(LogSinkTest, OffFormatsNothingNotEvenErrors) {
  set_max_log_level(kLogOff);
  int formatted = 0;
  auto format = [&] {
    ++formatted;
    return std::string("never");
  };
  // The macro has to test the level before it evaluates the message expression; the counter in the
  // lambda shows whether it did.
  VOSSEL_LOG(kLogError, kTestTarget, format());
  VOSSEL_LOG(kLogTrace, kTestTarget, format());
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(captured().empty());

  set_max_log_level(kLogWarn);
  VOSSEL_LOG(kLogInfo, kTestTarget, format());
  VOSSEL_LOG(kLogWarn, kTestTarget, format());
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_EQ(captured()[0].level, kLogWarn);
}

TEST_F(LogSinkTest, WithoutASinkEmittingDoesNothing) {
  install_vossel_log_sink(nullptr);
  set_max_log_level(kLogTrace);
  emit_vossel_log_message(kLogError, kTestTarget, "dropped");
  VOSSEL_LOG(kLogError, kTestTarget, "dropped too");
  // Putting the sink back shows that dropped lines are not held for later delivery.
  install_vossel_log_sink(capturing_sink);
  EXPECT_TRUE(captured().empty());
}

TEST_F(LogSinkTest, MessagePassesWithItsExactLength) {
  // The explicit 13 keeps the bytes after the embedded zero, which a plain C string would lose.
  const std::string backing = std::string("xxhello\0world", 13) + "TAIL";
  const std::string_view message(backing.data() + 2, 11);  // "hello\0world", followed by 'T', not a zero
  emit_vossel_log_message(kLogInfo, kTestTarget, message);
  const auto lines = captured();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kLogInfo);
  EXPECT_EQ(lines[0].target, kTestTarget);
  EXPECT_EQ(lines[0].message, std::string("hello\0world", 11));
}

void replacing_sink(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                    std::size_t message_len) {
  // A sink may log and replace the sink without locking against itself.
  install_vossel_log_sink(capturing_sink);
  // The swap above comes first, so the nested message goes to the capturing sink; otherwise this
  // function would call itself without end.
  capturing_sink(level, target, target_len, message, message_len);
  emit_vossel_log_message(level, kTestTarget, "from inside the sink");
}

TEST_F(LogSinkTest, SinkMayLogAndReplaceItself) {
  install_vossel_log_sink(replacing_sink);
  emit_vossel_log_message(kLogWarn, kTestTarget, "first");
  const auto lines = captured();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "first");
  EXPECT_EQ(lines[1].message, "from inside the sink");
}

TEST_F(LogSinkTest, ManyThreadsEmitAtOnce) {
  // The threads log at debug level, which a higher maximum would filter out.
  set_max_log_level(kLogTrace);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) VOSSEL_LOG(kLogDebug, kTestTarget, "t" + std::to_string(t));
    });
  }
  // Swapping the sink while others emit is allowed.
  for (int i = 0; i < 100; ++i) install_vossel_log_sink(capturing_sink);
  // Joining first makes the count final: 4 threads with 250 lines each. Each swap installs the
  // same sink, so none may be lost.
  for (auto& th : threads) th.join();
  EXPECT_EQ(captured().size(), 1000u);
}

}  // namespace
}  // namespace vossel::base
