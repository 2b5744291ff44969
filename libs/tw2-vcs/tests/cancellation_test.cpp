/*
 * Pins down how cancellation tokens share state, pass a cancel on to child tokens and run
 * registered callbacks. Some tests use one thread, others cancel from several or hold a callback
 * open on purpose. In those, atomics carry the signals between threads and the joins come before
 * the final checks.
 */
#include "tw2/vcs/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace tw2::vcs {
namespace {

TEST(CancellationTokenTest, CopiesShareTheState) {
  CancellationToken token;
  const CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  token.cancel();  // a second cancel is harmless
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationTokenTest, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken child = parent.child_token();
  // A second child shows that cancelling one child reaches neither the parent nor its other
  // children.
  CancellationToken sibling = parent.child_token();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(parent.child_token().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationTokenTest, CallbacksRunOnceAndRegistrationsCanBeWithdrawn) {
  CancellationToken token;
  int kept = 0;
  int withdrawn = 0;
  auto registration = token.on_cancel([&] { ++kept; });
  {
    // Destroyed at the end of this block, before the cancel, so its callback must not run.
    auto gone = token.on_cancel([&] { ++withdrawn; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(withdrawn, 0);

  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

TEST(CancellationTokenTest, CancelFromAnotherThreadIsSeenAndCallsBack) {
  CancellationToken token;
  std::atomic<int> calls{0};
  auto registration = token.on_cancel([&] { calls.fetch_add(1); });
  std::vector<std::thread> threads;
  // Each thread holds its own copy of the token; the four cancels may race, yet the callback runs
  // once.
  for (int i = 0; i < 4; ++i) threads.emplace_back([token] { token.cancel(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(calls.load(), 1);
}

// The owner of a registration may release what its callback uses right after
// destroying it; a callback already running on the cancelling thread must
// have returned by then.
TEST(CancellationTokenTest, WithdrawingWaitsForACallbackRunningElsewhere) {
  CancellationToken token;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  // Stays inside the callback until release is set, which keeps the cancelling thread busy while
  // the owner withdraws.
  std::optional<CancellationToken::Registration> registration = token.on_cancel([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    returned = true;
  });
  std::thread canceller([token] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> withdrawn{false};
  bool returned_when_withdrawn = false;
  std::thread owner([&] {
    registration.reset();
    // Read straight after the reset: true only if the callback had finished before the reset came
    // back. The plain bool can be read below because owner is joined first.
    returned_when_withdrawn = returned;
    withdrawn = true;
  });
  // A withdrawal that does not wait ends at once; give it the chance to.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!withdrawn && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Set before either join; without it the callback would spin forever and canceller could not be
  // joined.
  release = true;
  owner.join();
  canceller.join();
  EXPECT_TRUE(returned_when_withdrawn);
}

TEST(CancellationTokenTest, ACallbackMayWithdrawItsOwnRegistration) {
  CancellationToken token;
  // Declared before the callback that captures it by reference, and optional so that the callback
  // can empty it.
  std::optional<CancellationToken::Registration> registration;
  int calls = 0;
  registration = token.on_cancel([&] {
    ++calls;
    registration.reset();  // on the cancelling thread: must not wait for itself
  });
  token.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(registration.has_value());
}

}  // namespace
}  // namespace tw2::vcs
