/*
 * Runs the parallel walk on invented trees: the visitors make up children from an item's relative
 * path, so these walks need no directories on disk and the tests can concentrate on scheduling,
 * thread use and the choice of the error returned. A walk starts from one item with an empty path,
 * calls the visitor for each item and treats whatever the visitor puts in the batch as further
 * items. A budget decides how many extra threads may help, and the pool-backed one gives its slots
 * back when it is destroyed. The last tests cover the cached path buffers and the joining of
 * paths.
 */
#include "vossel/io/walk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "walk_test_support.hpp"

namespace vossel::io::test {
namespace {

using namespace std::chrono_literals;

// Root with `fanout` children, each with `fanout` leaves; visitors record
// which threads ran them.
struct SyntheticTree {
  std::size_t fanout;
  std::mutex lock;  // guards `visited` and `threads`
  // A multiset keeps duplicates, so an item visited twice shows up in the size; a plain set would
  // hide it.
  std::multiset<std::string> visited;
  std::set<std::string> threads;

  // The returned visitor points back to this tree, so the tree must outlive the walk. It may run
  // on several threads at once.
  WalkVisitor visitor(std::chrono::microseconds work = 0us) {
    return [this, work](const WalkItem& item, std::vector<WalkItem>& batch) -> WalkResult<void> {
      {
        std::lock_guard guard(lock);
        visited.insert(item.relative_path);
        threads.insert(thread_name());
      }
      // Sleeps after the lock is released; inside the block above, the visits would run one after
      // another and extra threads would gain nothing.
      if (work > 0us) std::this_thread::sleep_for(work);
      // The root "" has depth 0, "3" has depth 1, and "3/7" has one slash and so depth 2. Only
      // depths 0 and 1 get children, which makes 1 + 10 + 100 items for a fanout of 10.
      const auto depth = item.relative_path.empty() ? 0 : 1 + std::count(item.relative_path.begin(), item.relative_path.end(), '/');
      if (depth < 2) {
        for (std::size_t i = 0; i < fanout; ++i) {
          // The root adds no prefix, so its children are named "0", "1" and so on, without a
          // leading slash.
          std::string child = item.relative_path.empty() ? "" : item.relative_path + "/";
          batch.push_back(WalkItem{std::nullopt, child + std::to_string(i), false, false});
        }
      }
      return {};
    };
  }
};

TEST(ParallelWalk, VisitsEveryItemOnceWithBorrowedThreads) {
  auto pool = test_pool(8);
  PoolBackedBudget budget(pool);
  SyntheticTree tree{10, {}, {}, {}};
  auto result = run_parallel_walk(WalkItem{}, tree.visitor(200us), budget);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(tree.visited.size(), 1u + 10u + 100u);
  // A set drops duplicates, so equal sizes mean that no path was visited twice.
  EXPECT_EQ(std::set<std::string>(tree.visited.begin(), tree.visited.end()).size(), tree.visited.size());
  // The calling thread plus walk threads named for the walk.
  for (const auto& name : tree.threads) {
    if (name != thread_name()) {
      EXPECT_EQ(name, kWalkThreadName);
    }
  }
  EXPECT_LE(budget.held(), 4u);  // at most half of the pool's limit
}

TEST(ParallelWalk, SlotsAreReturnedWhenTheWalkEnds) {
  auto pool = test_pool(8);
  {
    PoolBackedBudget budget(pool);
    SyntheticTree tree{5, {}, {}, {}};
    ASSERT_TRUE(run_parallel_walk(WalkItem{}, tree.visitor(), budget).has_value());
    // The walk is over, but the budget still holds its slots. They go back when the inner block
    // ends, which is why the budget has a scope of its own.
    EXPECT_GT(pool->counts().borrowed, 0u);
  }
  EXPECT_EQ(pool->counts().borrowed, 0u);
}

TEST(ParallelWalk, EmptyRootVisitsOnceAndStartedThreadsExit) {
  auto pool = test_pool(8);
  PoolBackedBudget budget(pool);
  std::atomic<int> visits{0};
  // The root yields no children, so threads started for the walk find nothing to do. They have to
  // notice that the walk is finished, or this call would not return.
  auto result = run_parallel_walk(
      WalkItem{},
      [&](const WalkItem&, std::vector<WalkItem>&) -> WalkResult<void> {
        visits.fetch_add(1);
        return {};
      },
      budget);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(visits.load(), 1);
}

TEST(ParallelWalk, PoolLimitOfOneRunsOnTheCallerOnly) {
  auto pool = test_pool(1);
  PoolBackedBudget budget(pool);
  SyntheticTree tree{6, {}, {}, {}};
  ASSERT_TRUE(run_parallel_walk(WalkItem{}, tree.visitor(), budget).has_value());
  // Threads are recorded by name, and walk threads carry a name of their own, so one entry equal
  // to the caller's name means that no walk thread ran a visit.
  EXPECT_EQ(tree.threads, std::set<std::string>{thread_name()});
  EXPECT_EQ(tree.visited.size(), 1u + 6u + 36u);
}

TEST(ParallelWalk, CallerOnlyBudgetUsesNoOtherThread) {
  CallerOnlyBudget budget;
  SyntheticTree tree{4, {}, {}, {}};
  ASSERT_TRUE(run_parallel_walk(WalkItem{}, tree.visitor(), budget).has_value());
  EXPECT_EQ(tree.threads.size(), 1u);
}

TEST(ParallelWalk, FirstRealErrorWinsOverStoppedErrors) {
  // One visitor fails while the others are busy; they then stop with
  // interrupted errors, which never replace the real one.
  auto pool = test_pool(8);
  PoolBackedBudget budget(pool);
  std::atomic<bool> stop{false};
  auto result = run_parallel_walk(
      WalkItem{},
      [&](const WalkItem& item, std::vector<WalkItem>& batch) -> WalkResult<void> {
        if (item.relative_path.empty()) {
          for (int i = 0; i < 64; ++i) batch.push_back(WalkItem{std::nullopt, "d" + std::to_string(i), false, false});
          return {};
        }
        // Checked before the sleep: visitors that are already past this point finish normally,
        // while later ones report that they were stopped.
        if (stop.load()) return std::unexpected(WalkError::fixed(WalkErrorKind::Interrupted, "the walk was stopped"));
        std::this_thread::sleep_for(2ms);
        if (item.relative_path == "d40") {
          // The flag is raised before the real error is returned, which leaves time for another
          // thread's interrupted error to be recorded first.
          stop.store(true);
          return std::unexpected(WalkError::fixed(WalkErrorKind::PermissionDenied, "d40: denied"));
        }
        return {};
      },
      budget);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WalkErrorKind::PermissionDenied);
  EXPECT_EQ(result.error().display(), "d40: denied");
}

TEST(ParallelWalk, InterruptedErrorGivesWayToALaterError) {
  auto pool = test_pool(8);
  PoolBackedBudget budget(pool);
  std::atomic<bool> interrupted_returned{false};
  auto result = run_parallel_walk(
      WalkItem{},
      [&](const WalkItem& item, std::vector<WalkItem>& batch) -> WalkResult<void> {
        if (item.relative_path.empty()) {
          // "late" is on top, so the caller takes it; a walk thread takes "early".
          batch.push_back(WalkItem{std::nullopt, "early", false, false});
          batch.push_back(WalkItem{std::nullopt, "late", false, false});
          return {};
        }
        if (item.relative_path == "early") {
          interrupted_returned.store(true);
          return std::unexpected(WalkError::fixed(WalkErrorKind::Interrupted, "the walk was stopped"));
        }
        // Whichever error is recorded first, the real one is the result.
        for (int i = 0; i < 5000 && !interrupted_returned.load(); ++i) std::this_thread::sleep_for(1ms);
        // The other visitor sets its flag before it returns, so this pause gives its interrupted
        // error time to be recorded first, which is the order under test.
        std::this_thread::sleep_for(20ms);
        return std::unexpected(WalkError::fixed(WalkErrorKind::Other, "late failure"));
      },
      budget);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(interrupted_returned.load());
  EXPECT_EQ(result.error().display(), "late failure");
}

// Without a real error to prefer, the interrupted one is reported and not turned into success.
TEST(ParallelWalk, StoppedErrorAloneIsTheResultOnTheCaller) {
  CallerOnlyBudget budget;
  auto result = run_parallel_walk(
      WalkItem{},
      [](const WalkItem&, std::vector<WalkItem>&) -> WalkResult<void> {
        return std::unexpected(WalkError::fixed(WalkErrorKind::Interrupted, "the walk was stopped"));
      },
      budget);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WalkErrorKind::Interrupted);
}

TEST(ParallelWalk, ExceptionInAVisitorBecomesAnError) {
  auto pool = test_pool(4);
  PoolBackedBudget budget(pool);
  auto result = run_parallel_walk(
      WalkItem{},
      [](const WalkItem& item, std::vector<WalkItem>& batch) -> WalkResult<void> {
        if (item.relative_path.empty()) {
          batch.push_back(WalkItem{std::nullopt, "boom", false, false});
          return {};
        }
        // An exception that left a thread's function would end the whole process, so the walk has
        // to catch it and turn it into an ordinary error.
        throw std::runtime_error("visitor failure");
      },
      budget);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WalkErrorKind::Other);
  EXPECT_EQ(result.error().display(), "a walk thread panicked");
}

// Grants one thread at the start; any later request fails outside the visitor.
class FailingBudget final : public WalkThreadBudget {
 public:
  explicit FailingBudget(bool fail_at_start) : fail_at_start_(fail_at_start) {}
  std::size_t acquire_threads(std::size_t) override {
    // When failing at the start, the counter is never touched and the first request throws.
    // Otherwise the first call sees 0 and grants one thread, and the second sees 1 and throws.
    if (fail_at_start_ || calls_.fetch_add(1) > 0) throw std::runtime_error("budget broken");
    return 1;
  }
  // Nothing to give back, since the granted thread is not taken from any pool.
  void release_thread() override {}

 private:
  bool fail_at_start_;
  std::atomic<int> calls_{0};
};

TEST(ParallelWalk, ThreadFailureOutsideTheVisitorIsReturnedNotFatal) {
  for (bool fail_at_start : {false, true}) {
    FailingBudget budget(fail_at_start);
    std::atomic<int> visits{0};
    auto result = run_parallel_walk(
        WalkItem{},
        [&](const WalkItem& item, std::vector<WalkItem>& batch) -> WalkResult<void> {
          visits.fetch_add(1);
          if (item.relative_path.empty()) {
            // The 32 children leave work waiting, so that the walk has a reason to ask the budget
            // for more threads after the first grant.
            for (int i = 0; i < 32; ++i) batch.push_back(WalkItem{std::nullopt, std::to_string(i), false, false});
          }
          return {};
        },
        budget);
    ASSERT_FALSE(result.has_value()) << "fail_at_start=" << fail_at_start;
    EXPECT_EQ(result.error().kind, WalkErrorKind::Other);
    // This text differs from the one for a throwing visitor, so the two kinds of failure can be
    // told apart.
    EXPECT_EQ(result.error().display(), "a scoped thread panicked");
  }
}

TEST(ParallelWalk, ManyConcurrentWalksShareOnePool) {
  auto pool = test_pool(6);
  std::vector<std::thread> walkers;
  std::atomic<int> succeeded{0};
  for (int w = 0; w < 4; ++w) {
    walkers.emplace_back([&] {
      PoolBackedBudget budget(pool);
      SyntheticTree tree{8, {}, {}, {}};
      // Each walk visits 1 + 8 + 64 = 73 items. The set can be read without its lock because the
      // walk has returned and no visitor is running any more.
      if (run_parallel_walk(WalkItem{}, tree.visitor(50us), budget).has_value() && tree.visited.size() == 73u)
        succeeded.fetch_add(1);
    });
  }
  for (auto& t : walkers) t.join();
  EXPECT_EQ(succeeded.load(), 4);
  // Each budget is destroyed before its thread ends, so after the joins no slot may still be lent
  // out.
  EXPECT_EQ(pool->counts().borrowed, 0u);
}

TEST(WalkPathBuffers, CachedPerThreadAndFreshWhileTaken) {
  auto first = take_walk_path_buffers();
  // The large size gives this buffer a capacity by which it can be recognized later.
  first.source.assign(4096, 'x');
  const auto capacity = first.source.capacity();
  auto nested = take_walk_path_buffers();  // the cache is empty while `first` is out
  EXPECT_TRUE(nested.source.empty());
  give_back_walk_path_buffers(std::move(first));
  give_back_walk_path_buffers(std::move(nested));
  // Two sets of buffers were given back, the large one first. The next one taken must still have
  // the large capacity, so returning the small one may not push it out, and the old text must be
  // gone.
  auto again = take_walk_path_buffers();
  EXPECT_TRUE(again.source.empty());
  EXPECT_GE(again.source.capacity(), capacity);
  give_back_walk_path_buffers(std::move(again));
}

TEST(WalkPaths, JoinKeepsTheRootForAnEmptyRelativePath) {
  // The rows cover the separator: none is added for an empty relative path or after a root that
  // already ends in a slash, so "/" and "x" give "/x" and not "//x".
  struct Case {
    std::string root, relative, joined;
  } cases[] = {{"/a", "", "/a"}, {"/a", "b/c", "/a/b/c"}, {"/a/", "b", "/a/b"}, {"/", "x", "/x"}};
  for (const auto& c : cases) {
    // The leftover text shows that the joined path replaces the buffer's content and is not
    // appended to it.
    std::string out = "junk";
    join_walk_path(out, c.root, c.relative);
    EXPECT_EQ(out, c.joined) << c.root << " + " << c.relative;
  }
}

}  // namespace
}  // namespace vossel::io::test
