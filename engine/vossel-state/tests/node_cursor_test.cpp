/*
 * Checks the walks over a folder's children and the search for a child by name hash. A folder's
 * child field starts a chain that runs through the sibling fields until 0, and the fixture writes
 * such chains by hand into block 0. Its helpers then run the walks to a plain result, one child or
 * one batch at a time, so tests can compare order, skipped names and errors. The last tests drive
 * the cursor steps directly to fix how a walk restarts when its folder changes, and when it gives
 * up.
 */
#include "vossel/state/node_cursor.hpp"

#include <gtest/gtest.h>

#include "state_test_support.hpp"
#include "vossel/state/node_locks.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;

// A state whose block 0 is written by hand: the root and its children.
class CursorTest : public ::testing::Test {
 public:
  // The folder is declared first because the store is opened inside it, and members are destroyed
  // in reverse order, so it outlives the store access and the state.
  vossel::testing::TempDir dir;
  std::shared_ptr<const StoreAccess> access = local_store_access(test::open_store(dir / "store"), kRepository);
  SharedState state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  SharedNodeBlock block;

  void SetUp() override {
    block = run_on_pool(get_state_node_block(*state, *access, 0)).value();
    std::unique_lock guard(block->lock);
    // The tests choose their ids without allocating them, so the mark is raised to cover ids up to
    // 15. A test with more children has to raise it again.
    block->content.image.set_high_water(16);
  }

  // Child `id` of `parent` named `name`, followed by `sibling`.
  void put(NodeId id, const std::string& name, NodeId parent, NodeId sibling, std::uint16_t flags = node_flags::File) {
    std::unique_lock guard(block->lock);
    Node n;
    n.flags = flags;
    n.parent = parent;
    n.sibling = sibling;
    // The offset is read before the name is appended, so it points at the first new byte. Putting
    // an id a second time appends another name and leaves the old bytes unused.
    n.name_offset = static_cast<std::uint32_t>(block->content.names.size());
    n.name_length = static_cast<std::uint32_t>(name.size());
    n.name_hash = hash_node_name(name);
    block->content.names.insert(block->content.names.end(), name.begin(), name.end());
    block->content.image.set_node(slot_of(id), n);
  }
  void first_child(NodeId folder, NodeId child) {
    std::unique_lock guard(block->lock);
    // The node is changed as a copy and written back whole, which keeps the folder's other fields.
    Node f = block->content.image.node(slot_of(folder));
    f.child = child;
    block->content.image.set_node(slot_of(folder), f);
  }

  // With `batch` above 0 the named children come `batch` at a time.
  StateResult<std::vector<WalkChild>> list(NodeId folder, bool names, std::uint32_t* skipped = nullptr,
                                           std::size_t batch = 0) {
    // The lambda captures nothing and takes its inputs as parameters, since a coroutine copies
    // parameters into its frame while captures stay behind in the lambda object.
    return run_on_pool([](State& s, const StoreAccess& a, NodeId f, bool n, std::uint32_t* skipped,
                          std::size_t batch) -> asio::awaitable<StateResult<std::vector<WalkChild>>> {
      StateResult<ChildWalk> walk = ChildWalk{};
      if (n) {
        walk = co_await open_named_child_walk(s, a, f);
      } else {
        walk = co_await open_child_record_walk(s, a, f);
      }
      if (!walk) co_return std::unexpected(walk.error());
      std::vector<WalkChild> out;
      while (batch > 0) {
        auto some = co_await next_children_with_names(*walk, batch);
        if (!some) co_return std::unexpected(some.error());
        // Only an empty batch ends the walk; a batch shorter than asked for does not.
        if (some->empty()) break;
        if (some->size() > batch) co_return std::unexpected(internal_error("batch too large"));
        out.insert(out.end(), some->begin(), some->end());
      }
      while (batch == 0) {
        StateResult<std::optional<WalkChild>> child = std::nullopt;
        if (n) {
          child = co_await next_child_with_name(*walk);
        } else {
          child = co_await next_child_record(*walk);
        }
        if (!child) co_return std::unexpected(child.error());
        // Two levels are told apart here: an error ends the walk with a failure, an empty optional
        // is its normal end.
        if (!*child) break;
        out.push_back(**child);
      }
      // The count builds up during the walk, so it is copied out only after the last child.
      if (skipped) *skipped = walk->skipped_names;
      co_return out;
    }(*state, *access, folder, names, skipped, batch));
  }
  StateResult<NodeId> find(NodeId folder, const std::string& name) {
    return run_on_pool(find_child_by_name_hash(*state, *access, folder, hash_node_name(name)));
  }
};

TEST_F(CursorTest, EmptyFoldersAndTheInvalidFolder) {
  EXPECT_TRUE(list(0, true).value().empty());
  EXPECT_TRUE(list(INVALID_NODE, false).value().empty());
  // The predicate accepts everything, so false means that it was not given a single child.
  EXPECT_FALSE(run_on_pool(any_child_matches(*state, *access, 0, [](const Node&) { return true; })).value());
  auto missing = find(0, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::NodeNotFound>());
}

TEST_F(CursorTest, WalksYieldLiveChildrenInChainOrder) {
  put(3, "Gamma", 0, 2);
  // The discarded child sits in the middle of the chain 3, 2, 1, so the walk must pass over it and
  // still follow its sibling to 1.
  put(2, "gone", 0, 1, node_flags::File | node_flags::Discarded);
  put(1, "alpha", 0, 0);
  first_child(0, 3);
  auto children = list(0, true).value();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].id, 3u);
  EXPECT_EQ(children[0].name, "Gamma");
  EXPECT_EQ(children[1].id, 1u);
  // With two live children, 1 splits them, 2 fits exactly so the end shows only in the next, empty
  // batch, and 100 asks for more than there are.
  for (std::size_t batch : {1, 2, 100}) {
    const auto batched = list(0, true, nullptr, batch).value();
    ASSERT_EQ(batched.size(), children.size()) << batch;
    for (std::size_t i = 0; i < batched.size(); ++i) {
      EXPECT_EQ(batched[i].id, children[i].id) << batch;
      EXPECT_EQ(batched[i].node, children[i].node) << batch;
      EXPECT_EQ(batched[i].name, children[i].name) << batch;
    }
  }
  // The hash ignores case, so a name in capitals finds "Gamma".
  EXPECT_EQ(find(0, "GAMMA").value(), 3u);
  EXPECT_FALSE(find(0, "gone"));  // discarded children never match
  EXPECT_FALSE(find(3, "alpha"));  // a file has no children
  EXPECT_TRUE(run_on_pool(any_child_matches(*state, *access, 0, [](const Node& n) { return n.name_hash == hash_node_name("alpha"); })).value());
  EXPECT_FALSE(run_on_pool(any_child_matches(*state, *access, 0, [](const Node& n) { return n.is_discarded(); })).value());
}

TEST_F(CursorTest, SameHashGivesTheFirstInChainOrder) {
  put(4, "readme", 0, 5);
  put(5, "README", 0, 0);
  first_child(0, 4);
  EXPECT_EQ(find(0, "ReadMe").value(), 4u);
}

// Past a few dozen children a search is answered from an index of the
// folder; it must answer as the chain does, and a chain that loops after the
// wanted child must not be walked on for millions of steps to build it.
TEST_F(CursorTest, LongFoldersAnswerInChainOrderAndStopAtALoop) {
  constexpr NodeId kChildren = 40;
  {
    std::unique_lock guard(block->lock);
    block->content.image.set_high_water(kChildren + 1);
  }
  // The chain runs from the highest id down; "F5" (id 39) comes before "f5".
  for (NodeId id = kChildren; id >= 1; --id)
    put(id, id == kChildren - 1 ? "F5" : "f" + std::to_string(id), 0, id - 1);
  first_child(0, kChildren);
  for (int round = 0; round < 2; ++round) {  // after the first search the index answers
    EXPECT_EQ(find(0, "f1").value(), 1u) << round;
    EXPECT_EQ(find(0, "f5").value(), kChildren - 1) << round;
    EXPECT_TRUE(find(0, "missing").error().is<error_set::NodeNotFound>()) << round;
  }

  put(1, "f1", 0, 20);  // the end of the chain now leads back into it
  first_child(0, kChildren);
  // The fixture writes nodes without moving the generation, so it is raised by hand. Otherwise the
  // index of the loop-free chain could still answer and the loop would go unseen.
  block->generations[0].fetch_add(kChildAddedGeneration);  // the index built above no longer holds
  for (int round = 0; round < 3; ++round) EXPECT_EQ(find(0, "f2").value(), 2u) << round;
  // A name that is absent forces the search through the whole chain and into the loop, which must
  // be reported as a broken hierarchy and not as a missing node.
  auto looped = find(0, "missing");
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().is<error_set::InvalidNodeHierarchy>()) << looped.error().debug();
}

TEST_F(CursorTest, BrokenHierarchiesEndInAnError) {
  struct Case {
    // The expected values read as node, expected parent, actual parent: {2, 0, 7} is node 2 met in
    // folder 0 while claiming 7.
    const char* what;
    std::function<void(CursorTest&)> build;
    error_set::InvalidNodeHierarchy expected;
  } cases[] = {
      {"foreign parent",
       [](CursorTest& t) {
         t.put(1, "a", 0, 2);
         t.put(2, "b", 7, 0);
         t.first_child(0, 1);
       },
       {2, 0, 7}},
      {"sibling loop",
       [](CursorTest& t) {
         t.put(1, "a", 0, 2);
         t.put(2, "b", 0, 3);
         t.put(3, "c", 0, 2);
         t.first_child(0, 1);
       },
       {2, 0, 2}},
      {"self loop",
       [](CursorTest& t) {
         t.put(1, "a", 0, 1);
         t.first_child(0, 1);
       },
       {1, 0, 1}},
  };
  for (auto& c : cases) {
    // The cases share one block, but each build writes again every id its chain reaches, so
    // leftovers of the case before are not met.
    c.build(*this);
    for (bool names : {false, true}) {
      auto listed = list(0, names);
      ASSERT_FALSE(listed) << c.what;
      const auto* hierarchy = listed.error().get_if<error_set::InvalidNodeHierarchy>();
      ASSERT_NE(hierarchy, nullptr) << c.what << ": " << listed.error().debug();
      EXPECT_EQ(hierarchy->inner.expected_parent, c.expected.expected_parent) << c.what;
      EXPECT_EQ(hierarchy->inner.actual_parent, c.expected.actual_parent) << c.what;
      // A loop is reported with the repeated node in the place of its actual parent. Together with
      // the check above this still fixes the node, 2 in the sibling loop and 1 in the self loop.
      if (c.expected.node == c.expected.actual_parent)
        EXPECT_EQ(hierarchy->inner.node, hierarchy->inner.actual_parent) << c.what;
      else
        EXPECT_EQ(hierarchy->inner.node, c.expected.node) << c.what;
    }
    auto found = find(0, "zzz");
    EXPECT_FALSE(found) << c.what;
    EXPECT_FALSE(found.error().is<error_set::NodeNotFound>()) << c.what;
  }
}

TEST_F(CursorTest, NamesThatCannotBeUsedAreSkippedAndCounted) {
  put(1, "ok", 0, 2);
  put(2, "a/b", 0, 3);
  put(3, "fine", 0, 0);
  {
    std::unique_lock guard(block->lock);
    // The record of node 3 stays valid and only its name becomes unreachable, which makes it a
    // second way to be skipped beside the slash in "a/b".
    Node n = block->content.image.node(3);
    n.name_offset = 100'000;  // outside the table
    block->content.image.set_node(3, n);
  }
  first_child(0, 1);
  std::uint32_t skipped = 0;
  auto children = list(0, true, &skipped).value();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name, "ok");
  EXPECT_EQ(skipped, 2u);
  // Skipped children take no place in a batch and are counted once whatever its size, so the total
  // stays 2.
  for (std::size_t batch : {1, 3}) {
    skipped = 0;
    auto batched = list(0, true, &skipped, batch).value();
    ASSERT_EQ(batched.size(), 1u) << batch;
    EXPECT_EQ(batched[0].name, "ok");
    EXPECT_EQ(skipped, 2u);
  }
  EXPECT_EQ(list(0, false).value().size(), 3u);  // records alone are all there
}

TEST_F(CursorTest, OnlyAChildThatCannotBeHandedOutIsWarnedAbout) {
  put(1, "ok", 0, 2);
  // This name is just as unusable, but the child is discarded, so it is neither counted nor warned
  // about. That leaves node 3 as the single skip.
  put(2, "a/b", 0, 3, node_flags::File | node_flags::Discarded);
  put(3, ".vossel", 0, 0);
  first_child(0, 1);
  vossel::testing::LogCapture log(base::kLogWarn);
  std::uint32_t skipped = 0;
  auto children = list(0, true, &skipped).value();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(skipped, 1u);
  const auto lines = log.take();
  std::string seen;
  for (const auto& line : lines) seen += line.target + ": " + line.message + "\n";
  ASSERT_EQ(lines.size(), 1u) << seen;
  EXPECT_EQ(lines[0].target, "vossel_revision::state");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reason after the colon open.
  EXPECT_EQ(lines[0].message.rfind("Skipping node 3 with invalid name: ", 0), 0u) << lines[0].message;
}

TEST_F(CursorTest, AFilteredWarningLevelKeepsTheSkipSilent) {
  put(1, "a/b", 0, 0);
  first_child(0, 1);
  // Capturing from the error level up filters warnings out, yet the skip must still be counted.
  vossel::testing::LogCapture log(base::kLogError);
  std::uint32_t skipped = 0;
  EXPECT_TRUE(list(0, true, &skipped).value().empty());
  EXPECT_EQ(skipped, 1u);
  EXPECT_TRUE(log.take().empty());
}

TEST(NodeCursorSteps, ResumeSkipsWhatWasHandedOut) {
  // No block is needed here, as each step is given the child's id, flags and parent directly.
  auto cursor = NodeCursor::open(0, nullptr, 0, false);
  EXPECT_EQ(node_cursor_step(cursor, 1, 0, 0).value(), CursorStep::Yield);
  EXPECT_EQ(node_cursor_step(cursor, 2, 0, 0).value(), CursorStep::Yield);
  EXPECT_EQ(node_cursor_restart_after_step(cursor).value(), CursorStep::Restarted);
  EXPECT_TRUE(cursor.disturbed);
  cursor.remembered = false;
  // After the restart the chain is seen from its beginning again. Ids 1 and 2 are skipped up to
  // the last one handed out, and 3 is the first new child.
  EXPECT_EQ(node_cursor_step(cursor, 1, 0, 0).value(), CursorStep::Skip);
  EXPECT_EQ(node_cursor_step(cursor, 2, 0, 0).value(), CursorStep::Skip);
  EXPECT_EQ(node_cursor_step(cursor, 3, 0, 0).value(), CursorStep::Yield);
  // The child to resume after left the chain: one more pass from the start.
  EXPECT_EQ(node_cursor_restart_after_step(cursor).value(), CursorStep::Restarted);
  // Child 3 was handed out last but is not met in this pass, so the end of the chain leads to a
  // restart that forgets it. The next end is then final, which keeps this from repeating forever.
  EXPECT_EQ(node_cursor_next(cursor).value(), CursorEnd::Restart);
  EXPECT_EQ(cursor.last_handed_out, INVALID_NODE);
  EXPECT_EQ(node_cursor_next(cursor).value(), CursorEnd::End);
}

TEST(NodeCursorSteps, SixtyFourRestartsThenSlowDown) {
  auto cursor = NodeCursor::open(0, nullptr, 0, true);
  // Every restart up to the limit is granted; the one after it is refused.
  for (std::uint32_t i = 0; i < kMaxCursorRestarts; ++i) ASSERT_TRUE(node_cursor_restart(cursor)) << i;
  auto refused = node_cursor_restart(cursor);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::SlowDown>());
}

TEST_F(CursorTest, AChangingFolderRestartsUntilSlowDown) {
  put(1, "a", 9, 0);  // names another parent: each sighting restarts while the counter moves
  first_child(0, 1);
  auto cursor = NodeCursor::open(0, block, block->generation(0), false);
  StateResult<CursorStep> step = CursorStep::Skip;
  int rounds = 0;
  // The bound on rounds only keeps the test from hanging if the refusal does not come.
  while (step && rounds < 1000) {
    // Moving the generation before each step makes the wrong parent look like a change in
    // progress. With a steady counter the same mismatch is a hierarchy error, as in the foreign
    // parent case.
    block->generations[0].fetch_add(1);
    step = node_cursor_step(cursor, 1, node_flags::File, 9);
    ++rounds;
  }
  ASSERT_FALSE(step);
  EXPECT_TRUE(step.error().is<error_set::SlowDown>());
  // The first 64 rounds each use up one restart, and round 65 is the one refused.
  EXPECT_EQ(rounds, 65);
}

}  // namespace
}  // namespace vossel::state
