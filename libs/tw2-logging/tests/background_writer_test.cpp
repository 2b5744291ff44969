/*
 * Tests the queue of BackgroundWriter through a sink whose progress the test controls. The sink
 * reports that it was entered, waits until the Gate is open and only then records the line. Tests
 * that need a blocked sink close the Gate before creating the writer, then use wait_entered to
 * know that the first line has reached the sink before they queue more.
 */
#include "tw2/logging/background_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tw2::logging {
namespace {

using namespace std::chrono_literals;

// A sink that records lines and can be held shut to simulate a stuck disk.
// Shared by pointer so a writer left to finish on its own never outlives it.
struct Gate {
  std::mutex mutex;
  // Serves two conditions, `entered` for the test and `open` for the sink, so each change uses
  // notify_all.
  std::condition_variable changed;
  bool open = true;
  bool entered = false;
  std::vector<std::string> lines;

  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  // Returns false on timeout. `entered` is never reset, so this detects just the first line to
  // reach the sink.
  bool wait_entered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return entered; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
};

BackgroundWriter::Sink sink_for(std::shared_ptr<Gate> gate) {
  return [gate](std::string_view line) {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    // Waiting gives up the mutex, so release() and count() can still run while the sink is held.
    gate->changed.wait(lock, [&] { return gate->open; });
    gate->lines.emplace_back(line);
  };
}

TEST(BackgroundWriter, WritesEveryLineInOrderAndDrainsOnStop) {
  auto gate = std::make_shared<Gate>();
  BackgroundWriter writer(sink_for(gate));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(writer.enqueue("line " + std::to_string(i)));
  EXPECT_TRUE(writer.stop(30s));
  ASSERT_EQ(gate->count(), 5000u);
  // After a successful stop nothing writes to the sink any more, so `lines` is read without the
  // mutex.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(gate->lines[i], "line " + std::to_string(i));
  EXPECT_FALSE(writer.enqueue("after stop"));
}

TEST(BackgroundWriter, DropsLinesBeyondCapacityWithoutWaiting) {
  auto gate = std::make_shared<Gate>();
  gate->close();
  BackgroundWriter writer(sink_for(gate));
  ASSERT_TRUE(writer.enqueue("first"));
  ASSERT_TRUE(gate->wait_entered(30s));  // the writer now holds "first"

  std::size_t accepted = 1;
  for (std::size_t i = 0; i < BackgroundWriter::kQueueCapacity + 500; ++i) {
    if (writer.enqueue("x")) ++accepted;
  }
  // The line held in the sink still counts toward capacity: "first" is the initial 1, so
  // kQueueCapacity - 1 of the later lines fit and the other 501 are refused.
  EXPECT_EQ(accepted, BackgroundWriter::kQueueCapacity);

  gate->release();
  ASSERT_TRUE(writer.wait_idle(60s));
  EXPECT_EQ(gate->count(), BackgroundWriter::kQueueCapacity);
  // Room again once written.
  EXPECT_TRUE(writer.enqueue("later"));
  EXPECT_TRUE(writer.stop(30s));
  EXPECT_EQ(gate->lines.back(), "later");
}

TEST(BackgroundWriter, StopGivesUpOnAStuckSinkAndItFinishesLater) {
  auto gate = std::make_shared<Gate>();
  gate->close();
  std::weak_ptr<Gate> watch = gate;
  {
    // The inner block makes the writer's destructor run while the Gate is still shut, so the test
    // also shows that destruction does not hang on a stuck sink.
    BackgroundWriter writer(sink_for(gate));
    ASSERT_TRUE(writer.enqueue("stuck"));
    ASSERT_TRUE(gate->wait_entered(30s));
    ASSERT_TRUE(writer.enqueue("queued behind"));
    EXPECT_FALSE(writer.stop(50ms));
    EXPECT_FALSE(writer.stop());  // same answer again, no second wait on the thread
  }
  gate->release();
  // The detached thread writes what was queued, then lets go of the sink.
  for (int i = 0; i < 600 && gate.use_count() > 1; ++i) std::this_thread::sleep_for(50ms);
  // The loop above polls for up to 30 s (600 times 50 ms). A count of 1 means the test holds the
  // last reference, so the sink and its copy of the pointer are gone.
  EXPECT_EQ(gate.use_count(), 1);
  EXPECT_EQ(gate->count(), 2u);
}

TEST(BackgroundWriter, ManyProducersLoseNothingBelowCapacity) {
  auto gate = std::make_shared<Gate>();
  BackgroundWriter writer(sink_for(gate));
  constexpr int kThreads = 8, kPerThread = 5000;
  // Producers only count refusals; the main thread checks the total after joining them.
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!writer.enqueue(std::to_string(t) + ":" + std::to_string(i))) ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(writer.stop(60s));
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(gate->count(), static_cast<std::size_t>(kThreads * kPerThread));
  // Per producer, lines arrive in the order they were enqueued.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : gate->lines) {
    const auto colon = line.find(':');
    const int t = std::stoi(line.substr(0, colon));
    const int i = std::stoi(line.substr(colon + 1));
    EXPECT_EQ(i, next[t]++);
  }
}

}  // namespace
}  // namespace tw2::logging
