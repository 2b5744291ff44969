// Many tasks edit one state while others list it. Moves go back and forth
// between the same folders, renames hit the same nodes, and attaches race a
// discard of their folder; listers walk the folders with cursors and collect
// their children. A child list gives each child at most once; a bare walk
// does as long as no edit disturbed it (a disturbed walk may meet a child
// again after a restart, which is what the lists clean up). Every edit must
// end (success, `SlowDown` or the refusals a racing discard causes), and the
// tree must be whole afterwards.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <random>
#include <set>

#include "edit_fixture.hpp"
#include "vossel/state/child_collections.hpp"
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
  const LinkOpener no_links = [](const RepositoryId&, const Hash32&) -> asio::awaitable<StateResult<OpenedLink>> {
    co_return std::unexpected(internal_error("no links here"));
  };
  for (int i = 0; i < 40; ++i) {
    ++s.listings;
    if (i % 2 == 1) {
      auto ids = co_await collect_child_ids(*s.state, *s.access, folder, no_links);
      if (!ids) {
        if (tolerated(ids.error())) ++s.slow_downs;
        else s.fail("collect: " + ids.error().display());
        continue;
      }
      if (std::set<NodeId>(ids->begin(), ids->end()).size() != ids->size()) s.fail("a child list holds a child twice");
      continue;
    }
    auto walk = co_await open_node_children(*s.state, *s.access, folder);
    if (!walk) {
      s.fail("open: " + walk.error().display());
      co_return;
    }
    std::set<NodeId> seen;
    bool twice = false;
    for (;;) {
      auto child = co_await next_child_record(*walk);
      if (!child) {
        if (tolerated(child.error())) ++s.slow_downs;
        else s.fail("list: " + child.error().display());
        break;
      }
      if (!*child) break;
      if (!seen.insert((*child)->id).second) twice = true;
    }
    if (walk->cursor.restarts > kMaxCursorRestarts) s.fail("a walk restarted more than the limit allows");
    if (twice && !walk->cursor.disturbed) s.fail("an undisturbed walk gave a child twice");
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
      vossel::testing::print_thread_stacks();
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

// A walk whose next child leaves the folder each time it is about to be
// read restarts once per departure; after 64 restarts it gives up with
// `SlowDown` instead of running on, and in resume mode it never hands out a
// child twice.
TEST_F(ConcurrentEditsTest, AFolderThatKeepsChangingEndsInSlowDown) {
  const NodeId folder = add(ROOT_NODE, "busy", false);
  const NodeId away = add(ROOT_NODE, "away", false);
  run([](State& st, const StoreAccess& a, NodeId f) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      Node record;
      record.flags = node_flags::File;
      const std::string name = "f" + std::to_string(i);
      record.name_hash = hash_node_name(name);
      EXPECT_TRUE(co_await attach_child_node(st, a, f, record, name));
    }
  }(*state, *access, folder));
  auto walk = run(open_node_children(*state, *access, folder));
  ASSERT_TRUE(walk);
  std::set<NodeId> handed_out;
  StateResult<std::optional<WalkChild>> step;
  for (int i = 0; i < 1000; ++i) {
    step = run(next_child_record(*walk));
    if (!step || !*step) break;
    EXPECT_TRUE(handed_out.insert((*step)->id).second) << (*step)->id;
    const NodeId next = node((*step)->id).sibling;
    if (!is_no_node(next)) {
      ASSERT_TRUE(run(relocate_node(*state, *access, next, away, std::nullopt, NodeFlagUpdate::none())));
    }
  }
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().is<error_set::SlowDown>()) << step.error().display();
  EXPECT_EQ(walk->cursor.restarts, kMaxCursorRestarts);
  EXPECT_EQ(handed_out.size(), kMaxCursorRestarts + 1);
}

// Damage that no edit makes: a sibling loop, or a child in the chain that
// names another parent. Every reader and edit that meets it ends in
// `InvalidNodeHierarchy`, none runs on.
TEST_F(ConcurrentEditsTest, BrokenChainsEndInHierarchyErrors) {
  enum class Damage { Loop, ForeignParent };
  enum class Reader { Walk, ChildIds, NameSearch, Move, Discard };
  const LinkOpener no_links = [](const RepositoryId&, const Hash32&) -> asio::awaitable<StateResult<OpenedLink>> {
    co_return std::unexpected(internal_error("no links here"));
  };
  const struct {
    Damage damage;
    Reader reader;
  } cases[] = {
      {Damage::Loop, Reader::Walk},          {Damage::Loop, Reader::ChildIds},
      {Damage::Loop, Reader::NameSearch},    {Damage::Loop, Reader::Move},
      {Damage::Loop, Reader::Discard},       {Damage::ForeignParent, Reader::Walk},
      {Damage::ForeignParent, Reader::ChildIds}, {Damage::ForeignParent, Reader::NameSearch},
      {Damage::ForeignParent, Reader::Move},     {Damage::ForeignParent, Reader::Discard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.damage) * 10 + static_cast<int>(c.reader));
    const NodeId dir = add(ROOT_NODE, "dir", false);
    const NodeId other = add(ROOT_NODE, "other", false);
    const NodeId a = add(dir, "a");
    const NodeId b = add(dir, "b");
    add(dir, "c");  // chain: c, b, a
    const NodeId stray = add(ROOT_NODE, "stray");
    if (c.damage == Damage::Loop) {
      poke(a, [&](Node& n) { n.sibling = b; });
      poke(stray, [&](Node& n) { n.parent = dir; });  // not reachable through the looping chain
    } else {
      poke(b, [&](Node& n) { n.parent = other; });
    }
    StateResult<void> result;
    switch (c.reader) {
      case Reader::Walk: {
        auto walk = run(open_node_children(*state, *access, dir));
        ASSERT_TRUE(walk);
        for (int i = 0; i < 100; ++i) {
          auto step = run(next_child_record(*walk));
          if (!step) result = std::unexpected(step.error());
          if (!step || !*step) break;
        }
        break;
      }
      case Reader::ChildIds:
        if (auto ids = run(collect_child_ids(*state, *access, dir, no_links)); !ids) result = std::unexpected(ids.error());
        break;
      case Reader::NameSearch:
        if (auto found = run(find_child_by_name_hash(*state, *access, dir, hash_node_name("none"))); !found)
          result = std::unexpected(found.error());
        break;
      case Reader::Move: {
        const NodeId moved = c.damage == Damage::Loop ? stray : a;
        if (auto r = run(relocate_node(*state, *access, moved, ROOT_NODE, std::nullopt, NodeFlagUpdate::none())); !r)
          result = std::unexpected(r.error());
        break;
      }
      case Reader::Discard:
        // With a foreign parent in front of it, `a` is reached only through the damaged node.
        result = run(discard_state_node(*state, *access, c.damage == Damage::Loop ? stray : a, DiscardOptions{}));
        break;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<error_set::InvalidNodeHierarchy>()) << result.error().display();
    // A fresh state for the next case.
    state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  }
}

}  // namespace
}  // namespace vossel::state
