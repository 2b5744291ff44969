// Whether staged nodes were ever committed, on a committed state and a
// staged state opened from it.

#include "vossel/stage/committed_subtree.hpp"

#include <gtest/gtest.h>

#include "edit_fixture.hpp"

namespace vossel::stage {
namespace {

using namespace state;
using state::test::EditFixture;

// Compares two states opened from one stored tree. A node keeps its id in both, so an id from the
// staged side can be looked up on the committed side.
class CommittedSubtreeTest : public EditFixture {
 protected:
  // Committed: A/{a1}, B, L (link). Staged on top: A/a2, N/{n1, N2/{n2}}, M/{}.
  void SetUp() override {
    A = add(ROOT_NODE, "A", false);
    a1 = add(A, "a1");
    B = add(ROOT_NODE, "B");
    L = add(ROOT_NODE, "L", false, node_flags::Link, identity(4));
    // Divides the setup: nodes added before this are in the stored tree, those added after it
    // exist only as staged.
    const Hash32 stored = store();
    committed = run(open_state_header(*access, stored)).value();
    state = run(open_state_header(*access, stored)).value();
    a2 = add(A, "a2", true, node_flags::StagedAdd);
    N = add(ROOT_NODE, "N", false, node_flags::StagedAdd);
    n1 = add(N, "n1", true, node_flags::StagedAdd);
    N2 = add(N, "N2", false, node_flags::StagedAdd);
    n2 = add(N2, "n2", true, node_flags::StagedAdd);
    M = add(ROOT_NODE, "M", false, node_flags::StagedAdd);
  }

  // A failed walk is recorded as a test failure and then returned as false, so an EXPECT_FALSE on
  // the result cannot hide it.
  bool subtree_never(NodeId id, std::uint16_t flags) {
    auto r = run(staged_subtree_never_committed(*committed, *state, *access, id, flags));
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(false);
  }

  SharedState committed;
  NodeId A = 0, a1 = 0, B = 0, L = 0, a2 = 0, N = 0, n1 = 0, N2 = 0, n2 = 0, M = 0;
};

TEST_F(CommittedSubtreeTest, NodesAgainstTheCommittedTree) {
  struct Case {
    const char* name;
    NodeId id;
    std::uint16_t flags;
    bool same_kind;
    bool never;
  };
  // Lies in a block the committed tree does not have. The lookup has to answer "never committed"
  // here instead of failing.
  const NodeId past_blocks = make_node_id(40, 3);
  // Flags are given by hand, so one id can be tried as several kinds. B with flags 0 asks about a
  // directory where a file was committed, which counts as never committed. The two answers are not
  // opposites: the link and staged merge rows expect false for both.
  const Case cases[] = {
      {"root", ROOT_NODE, 0, true, false},
      {"committed file", B, node_flags::File, true, false},
      {"committed directory", A, 0, true, false},
      {"file became a directory", B, 0, false, true},
      {"added file", a2, node_flags::File | node_flags::StagedAdd, false, true},
      {"past the committed blocks", past_blocks, node_flags::File, false, true},
      {"link", a2, node_flags::Link, false, false},
      {"staged merge", a2, node_flags::File | node_flags::StagedMerge, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto same = run(committed_node_has_same_kind(*committed, *access, c.id, c.flags));
    ASSERT_TRUE(same) << same.error().display();
    EXPECT_EQ(*same, c.same_kind);
    auto never = run(node_never_committed(*committed, *access, c.id, c.flags));
    ASSERT_TRUE(never) << never.error().display();
    EXPECT_EQ(*never, c.never);
  }
}

TEST_F(CommittedSubtreeTest, SubtreesStopAtTheFirstCommittedNode) {
  EXPECT_FALSE(subtree_never(ROOT_NODE, 0));
  // True needs every node of the subtree to be new, here N, n1, N2 and n2.
  EXPECT_TRUE(subtree_never(N, node(N).flags));   // only added nodes below
  EXPECT_TRUE(subtree_never(M, node(M).flags));   // empty and added
  EXPECT_TRUE(subtree_never(n2, node(n2).flags));
  EXPECT_FALSE(subtree_never(A, node(A).flags));  // committed itself
  EXPECT_FALSE(subtree_never(L, node(L).flags));

  // A committed file moved into the added directory makes it committed.
  ASSERT_TRUE(run(relocate_node(*state, *access, B, N2, std::nullopt, NodeFlagUpdate::none())));
  // B now sits two levels down, in N/N2, and that one committed node turns the answer for all of
  // N. M, beside N, is not affected.
  EXPECT_FALSE(subtree_never(N, node(N).flags));
  EXPECT_TRUE(subtree_never(M, node(M).flags));
}

TEST_F(CommittedSubtreeTest, AStateThatCannotBeReadFailsWithItsStep) {
  // A committed state whose tree is not in the store.
  Hash32 missing{};
  missing.fill(0x5A);
  // Built in memory instead of opened from the store, so the failure comes from reading the tree
  // and not from opening the state.
  auto broken = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  broken->update_header([&](StateHeader& h) { h.tree = missing; });
  auto r = run(committed_node_has_same_kind(*broken, *access, B, node_flags::File));
  ASSERT_FALSE(r);
  const error_set::Trace& trace = r.error().trace();
  ASSERT_TRUE(trace.locations.back().context);
  EXPECT_EQ(*trace.locations.back().context, "Failed to read the committed tree");

  // Only the committed side is broken; `state` is still readable. The subtree walk must report the
  // same context as the single lookup above.
  auto walk = run(staged_subtree_never_committed(*broken, *state, *access, N, node(N).flags));
  ASSERT_FALSE(walk);
  EXPECT_EQ(*walk.error().trace().locations.back().context, "Failed to read the committed tree");
}

// A shared text prefix is not enough: "a/bc" starts with "a/b" but is a sibling. The order of
// arguments matters too, as "a" lies above "a/b".
TEST(PathEntry, AtOrBelow) {
  EXPECT_TRUE(path_entry_is_at_or_below("a/b", "a/b"));
  EXPECT_TRUE(path_entry_is_at_or_below("a/b/c", "a/b"));
  EXPECT_FALSE(path_entry_is_at_or_below("a/bc", "a/b"));
  EXPECT_FALSE(path_entry_is_at_or_below("a", "a/b"));
}

}  // namespace
}  // namespace vossel::stage
