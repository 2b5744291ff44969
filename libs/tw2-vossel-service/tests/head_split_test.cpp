/*
 * Checks which revisions belong to just the local or just the remote head, given a function that
 * lists the ancestors of a revision. A small in-memory graph supplies the ancestors newest first
 * and counts the walks. The split has three outcomes that callers must keep apart: two sets, a
 * null pointer when the lines meet too far back, and an error. The first two are remembered in the
 * cache, the error is not.
 */
#include "tw2/vossel_service/head_split.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tw2::vossel_service {
namespace {

// A history graph the fake "ancestors-from" answers from.
class FakeHistory {
 public:
  std::map<std::string, VosselRevisionEntry> revisions;
  int calls = 0;

  void add(const std::string& id, std::uint64_t order, const std::string& parent, std::optional<std::string> merge = {}) {
    VosselRevisionEntry e;
    e.id = id;
    e.order = order;
    e.parent = parent.empty() ? std::string(64, '0') : parent;
    e.merge_parent = std::move(merge);
    revisions[id] = e;
  }
  // The walk from `from` newest first, at most `limit`.
  AncestorsFrom source() {
    // The lambda is a coroutine that reads its captured pointer while it runs, so both the lambda
    // and this object must outlive the walk.
    return [this](std::string from, std::uint32_t limit)
               -> asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> {
      ++calls;
      std::vector<VosselRevisionEntry> out;
      std::set<std::pair<std::uint64_t, std::string>> queue;
      std::set<std::string> queued;
      auto push = [&](const std::string& id) {
        auto it = revisions.find(id);
        // A revision reachable through both a parent and a merge parent is queued once, or it
        // would appear twice in the walk. Unknown ids, such as the zero parent of a root, are
        // skipped.
        if (it != revisions.end() && queued.insert(id).second) queue.emplace(it->second.order, id);
      };
      push(from);
      while (!queue.empty() && out.size() < limit) {
        // The set is sorted by order and then id, so its last element is the newest. The entry
        // must be copied out before the erase, which invalidates top.
        const auto top = std::prev(queue.end());
        const VosselRevisionEntry e = revisions.at(top->second);
        queue.erase(top);
        out.push_back(e);
        push(e.parent);
        if (e.merge_parent) push(*e.merge_parent);
      }
      co_return out;
    };
  }
};

std::expected<std::shared_ptr<const HeadSplit>, vcs::VcsError> split_of(HeadSplitCache& cache, FakeHistory& history,
                                                                        std::string local, std::string remote) {
  asio::io_context io;
  auto f = asio::co_spawn(io, head_split(cache, history.source(), std::move(local), std::move(remote)),
                          asio::use_future);
  // Must come before get(), which would otherwise wait for a coroutine that nothing runs.
  io.run();
  return f.get();
}

TEST(HeadSplit, RemoteAheadOfLocal) {
  FakeHistory h;
  h.add("r1", 1, "");
  h.add("r2", 2, "r1");
  h.add("r3", 3, "r2");
  h.add("r4", 4, "r3");
  h.add("r5", 5, "r4");
  HeadSplitCache cache;
  auto split = split_of(cache, h, "r3", "r5");
  ASSERT_TRUE(split.has_value());
  ASSERT_NE(*split, nullptr);
  EXPECT_TRUE((*split)->local_only.empty());
  EXPECT_EQ((*split)->remote_only, (std::set<std::string>{"r4", "r5"}));
  const int calls = h.calls;
  auto again = split_of(cache, h, "r3", "r5");
  EXPECT_EQ(h.calls, calls);  // from the cache
  // Compares the pointers: the second call returns the very object that was cached, not an equal
  // copy.
  EXPECT_EQ(*again, *split);
}

TEST(HeadSplit, DivergedLinesWithAMerge) {
  FakeHistory h;
  h.add("base", 1, "");
  h.add("l1", 2, "base");
  h.add("x1", 3, "base");
  h.add("l2", 4, "l1");
  // Through this merge l1 is reachable from both heads, so it counts as shared and just l2 stays
  // local.
  h.add("x2", 5, "x1", "l1");  // the server merged the first local revision
  HeadSplitCache cache;
  auto split = split_of(cache, h, "l2", "x2");
  ASSERT_TRUE(split.has_value() && *split);
  EXPECT_EQ((*split)->local_only, std::set<std::string>{"l2"});
  EXPECT_EQ((*split)->remote_only, (std::set<std::string>{"x1", "x2"}));
}

TEST(HeadSplit, LinesMeetingTooDeepAreGivenUpAndRemembered) {
  FakeHistory h;
  h.add("base", 1, "");
  std::string local = "base", remote = "base";
  for (int i = 0; i < 600; ++i) {
    const std::string l = "l" + std::to_string(i), r = "r" + std::to_string(i);
    // Local revisions get even orders and remote ones odd, so the two lines alternate in age. Each
    // head has 600 revisions above the common base.
    h.add(l, 2 + 2 * i, local);
    h.add(r, 3 + 2 * i, remote);
    local = l;
    remote = r;
  }
  HeadSplitCache cache;
  auto split = split_of(cache, h, local, remote);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(*split, nullptr);
  // The cache entry exists but its split is null, which records that this pair of heads was given
  // up.
  ASSERT_TRUE(cache.read().has_value());
  EXPECT_EQ(cache.read()->split, nullptr);
}

TEST(HeadSplit, MissingRevisionAndFetchFailure) {
  FakeHistory h;
  h.add("r1", 1, "");
  HeadSplitCache cache;
  // "ghost" is not in the graph, so its walk comes back empty, without even the revision it
  // started from.
  auto split = split_of(cache, h, "r1", "ghost");
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().display(), "vossel: revision ghost not in its own history");
  EXPECT_FALSE(cache.read().has_value());

  AncestorsFrom failing = [](std::string, std::uint32_t)
      -> asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> {
    co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  };
  asio::io_context io;
  auto f = asio::co_spawn(io, head_split(cache, failing, "a", "b"), asio::use_future);
  io.run();
  auto failed = f.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<vcs::vcs_errors::Cancelled>());
}

}  // namespace
}  // namespace tw2::vossel_service
