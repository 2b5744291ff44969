/*
 * Runs stop_background_tasks against a fake registry and fake tasks, on the real clock. The
 * registry hands over its entries, and the tasks write what happens to them into a shared journal.
 * The tests then read that journal and the kept tokens, since the tasks themselves are gone by
 * then.
 */
#include "tw2/vcs/background_tasks.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tw2::vcs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::run_task;

// Held by shared pointer from the registry and each task, so it can still be read after the tasks
// are destroyed.
struct Journal {
  std::vector<std::string> waited;
  std::vector<Clock::time_point> deadlines;
  int released = 0;
};

enum class Behaviour { StopsWhenCancelled, IgnoresCancellation };

class FakeTask : public BackgroundTaskHandle {
 public:
  FakeTask(std::string name, Behaviour behaviour, CancellationToken token, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), behaviour_(behaviour), token_(std::move(token)), journal_(std::move(journal)) {}
  ~FakeTask() override { ++journal_->released; }

  // Notes the call before doing anything else, so a wait that runs out is journalled too. True
  // comes at once for a cooperative task already cancelled; any other case sleeps until the
  // deadline and gives false.
  asio::awaitable<bool> wait_until(Clock::time_point deadline) override {
    journal_->waited.push_back(name_);
    journal_->deadlines.push_back(deadline);
    // Checked once, without waiting for a later cancel: a task awaited before its token is
    // cancelled would sleep out the whole limit.
    if (behaviour_ == Behaviour::StopsWhenCancelled && token_.is_cancelled()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
    co_return false;
  }

 private:
  std::string name_;
  Behaviour behaviour_;
  CancellationToken token_;
  std::shared_ptr<Journal> journal_;
};

class FakeRegistry : public BackgroundTaskRegistry {
 public:
  std::vector<BackgroundTaskEntry> entries;
  std::vector<CancellationToken> tokens;  // to check cancellation afterwards
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();

  void add(std::string name, Behaviour behaviour) {
    CancellationToken token;
    // Copies share one state, so cancelling the entry's token shows in this one and in the task's.
    tokens.push_back(token);
    entries.push_back({token, std::make_unique<FakeTask>(std::move(name), behaviour, token, journal)});
  }

  // Moves the entries out, which leaves the registry empty and makes the caller the owner of the
  // handles.
  asio::awaitable<std::vector<BackgroundTaskEntry>> take_all_tasks() override { co_return std::move(entries); }
};

TEST(StopBackgroundTasksTest, EmptyRegistryReturnsAtOnce) {
  FakeRegistry registry;
  const auto start = Clock::now();
  run_task(stop_background_tasks(registry, 60s));
  // Half the limit: loose enough for a slow machine, yet a wait for the full 60 seconds fails.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(registry.journal->waited.empty());
}

TEST(StopBackgroundTasksTest, CancelsAndAwaitsCooperativeTasks) {
  FakeRegistry registry;
  for (const char* name : {"a", "b", "c"}) registry.add(name, Behaviour::StopsWhenCancelled);
  const auto start = Clock::now();
  run_task(stop_background_tasks(registry, 60s));
  EXPECT_LT(Clock::now() - start, 30s) << "nothing waits for the limit";
  EXPECT_TRUE(registry.entries.empty());
  for (const auto& token : registry.tokens) EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(registry.journal->waited, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(registry.journal->released, 3);
}

TEST(StopBackgroundTasksTest, StubbornTaskHoldsShutdownForTheLimitOnly) {
  FakeRegistry registry;
  registry.add("first", Behaviour::StopsWhenCancelled);
  registry.add("stubborn", Behaviour::IgnoresCancellation);
  registry.add("also-stubborn", Behaviour::IgnoresCancellation);
  registry.add("late", Behaviour::StopsWhenCancelled);
  const auto limit = 300ms;
  const auto start = Clock::now();
  run_task(stop_background_tasks(registry, limit));
  const auto elapsed = Clock::now() - start;

  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, limit + 30s);
  for (const auto& token : registry.tokens) EXPECT_TRUE(token.is_cancelled()) << "all cancelled, even unawaited";
  // Once the deadline passed nothing further is awaited, so two stubborn tasks
  // cost the limit once.
  EXPECT_EQ(registry.journal->waited, (std::vector<std::string>{"first", "stubborn"}));
  ASSERT_EQ(registry.journal->deadlines.size(), 2u);
  EXPECT_EQ(registry.journal->deadlines[0], registry.journal->deadlines[1]) << "one deadline for all";
  // The deadline is worked out after start was read, so it can't be earlier than start plus the
  // limit.
  EXPECT_GE(registry.journal->deadlines[0], start + limit);
  EXPECT_EQ(registry.journal->released, 4) << "every handle is released";
}

}  // namespace
}  // namespace tw2::vcs
