// Many tasks edit one state while others list it. Moves go back and forth
// between the same folders, renames hit the same nodes, and attaches race a
// discard of their folder; listers walk the folders with cursors. Every
// listing must give each child at most once, every edit must end (success,
// `SlowDown` or the refusals a racing discard causes), and the tree must be
// whole afterwards.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <random>
#include <set>

#include "edit_fixture.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::EditFixture;

struct Shared {
  State* state;
  const StoreAccess* access;
  NodeId left, right, doomed;
  std::vector<NodeId> files;
  std::mutex lock;
  std::vector<std::string> failures;  // guarded by lock
  std::atomic<long> slow_downs{0}, listings{0}, attached{0};

  void fail(std::string text) {
    std::lock_guard guard(lock);
    failures.push_back(std::move(text));
  }
};

bool tolerated(const StateErrorSet& e) { return e.is<error_set::SlowDown>(); }

asio::awaitable<void> mover(Shared& s, unsigned seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 150; ++i) {
    const NodeId file = s.files[rng() % s.files.size()];
    const NodeId to = rng() % 2 ? s.left : s.right;
    std::optional<std::string> name;
    if (rng() % 3 == 0) name = "n" + std::to_string(rng() % 1000);
    auto r = co_await relocate_node(*s.state, *s.access, file, to, name, NodeFlagUpdate::none());
    if (!r && tolerated(r.error())) ++s.slow_downs;
    else if (!r) s.fail("move: " + r.error().display());
    if (rng() % 4 == 0) {
      const MarkRequest request{file, std::nullopt, MarkPart{node_flags::DirtyModify, false}, std::nullopt};
      auto m = co_await mark_node_and_ancestors(*s.state, *s.access, request);
      if (!m) s.fail("mark: " + m.error().display());
    }
  }
}

asio::awaitable<void> attacher(Shared& s, unsigned seed) {
  for (int i = 0; i < 60; ++i) {
    Node record;
    record.flags = node_flags::File;
    const std::string name = "a" + std::to_string(seed) + "_" + std::to_string(i);
    record.name_hash = hash_node_name(name);
    auto r = co_await attach_child_node(*s.state, *s.access, s.doomed, record, name);
    if (r) ++s.attached;
    else if (r.error().display().find("cannot add a child to a discarded node") == std::string::npos)
      s.fail("attach: " + r.error().display());
  }
}

asio::awaitable<void> discarder(Shared& s) {
  auto r = co_await discard_state_node(*s.state, *s.access, s.doomed, DiscardOptions{});
  if (!r) s.fail("discard: " + r.error().display());
}

asio::awaitable<void> lister(Shared& s, NodeId folder) {
  for (int i = 0; i < 40; ++i) {
    auto walk = co_await open_node_children(*s.state, *s.access, folder);
    if (!walk) {
      s.fail("open: " + walk.error().display());
      co_return;
    }
    std::set<NodeId> seen;
    for (;;) {
      auto child = co_await next_child_record(*walk);
      if (!child) {
        if (tolerated(child.error())) ++s.slow_downs;
        else s.fail("list: " + child.error().display());
        break;
      }
      if (!*child) break;
      if (!seen.insert((*child)->id).second) s.fail("listed twice: " + std::to_string((*child)->id));
    }
    ++s.listings;
  }
}

class ConcurrentEditsTest : public EditFixture {};

TEST_F(ConcurrentEditsTest, EditsAndListingsRaceWithoutLosingNodes) {
  Shared s{state.get(), access.get(), 0, 0, 0, {}, {}, {}, {}, {}, {}};
  s.left = add(ROOT_NODE, "left", false);
  s.right = add(ROOT_NODE, "right", false);
  s.doomed = add(ROOT_NODE, "doomed", false);
  // Enough files to spread over several blocks.
  s.files = run([](State& st, const StoreAccess& a, NodeId l, NodeId r) -> asio::awaitable<std::vector<NodeId>> {
    std::vector<NodeId> ids;
    for (int i = 0; i < 1200; ++i) {
      Node record;
      record.flags = node_flags::File;
      const std::string name = "f" + std::to_string(i);
      record.name_hash = hash_node_name(name);
      ids.push_back((co_await attach_child_node(st, a, i % 2 ? l : r, record, name)).value_or(INVALID_NODE));
    }
    co_return ids;
  }(*state, *access, s.left, s.right));

  asio::thread_pool pool(6);
  std::vector<std::future<void>> tasks;
  for (unsigned i = 0; i < 6; ++i) tasks.push_back(asio::co_spawn(pool, mover(s, 100 + i), asio::use_future));
  for (unsigned i = 0; i < 3; ++i) tasks.push_back(asio::co_spawn(pool, attacher(s, i), asio::use_future));
  tasks.push_back(asio::co_spawn(pool, discarder(s), asio::use_future));
  for (NodeId folder : {s.left, s.right, s.left, s.right})
    tasks.push_back(asio::co_spawn(pool, lister(s, folder), asio::use_future));
  for (auto& t : tasks) {
    if (t.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
      ADD_FAILURE() << "a task did not finish";
      std::abort();
    }
    t.get();
  }
  pool.join();
  for (const auto& f : s.failures) ADD_FAILURE() << f;
  EXPECT_EQ(s.listings.load(), 160);

  // Whole afterwards: every file hangs exactly once under left or right.
  const auto l = children(s.left), r = children(s.right);
  std::multiset<NodeId> hanging(l.begin(), l.end());
  hanging.insert(r.begin(), r.end());
  EXPECT_EQ(hanging, std::multiset<NodeId>(s.files.begin(), s.files.end()));
  for (NodeId id : l) EXPECT_EQ(node(id).parent, s.left);
  for (NodeId id : r) EXPECT_EQ(node(id).parent, s.right);
  EXPECT_TRUE(node(s.doomed).is_discarded());
  EXPECT_EQ(children(ROOT_NODE), (std::vector<NodeId>{s.right, s.left}));
  auto swept = run(sweep_detached_nodes(*state, *access));
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->files, static_cast<std::uint64_t>(s.attached.load()));
  std::cout << "slow downs: " << s.slow_downs.load() << ", attached before the discard: " << s.attached.load() << "\n";
}

// Damage that no edit makes: a sibling loop and a child naming another
// parent end in InvalidNodeHierarchy for listers and movers alike.
TEST_F(ConcurrentEditsTest, BrokenChainsEndInHierarchyErrors) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  const NodeId a = add(dir, "a");
  const NodeId b = add(dir, "b");
  add(dir, "c");
  poke(a, [&](Node& n) { n.sibling = b; });
  auto walk = run(open_node_children(*state, *access, dir));
  ASSERT_TRUE(walk);
  StateResult<std::optional<WalkChild>> step;
  for (int i = 0; i < 100; ++i) {
    step = run(next_child_record(*walk));
    if (!step || !*step) break;
  }
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().is<error_set::InvalidNodeHierarchy>());
  const NodeId stray = add(ROOT_NODE, "stray");
  poke(stray, [&](Node& n) { n.parent = dir; });
  auto moved = run(relocate_node(*state, *access, stray, ROOT_NODE, std::nullopt, NodeFlagUpdate::none()));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is<error_set::InvalidNodeHierarchy>());
}

}  // namespace
}  // namespace vossel::state
