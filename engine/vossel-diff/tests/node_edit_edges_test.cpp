// Edge cases of the state tree's node edits that the diff relies on: marks
// and clears as they combine with staged actions, and child scans started on
// a node that is no folder.

#include <gtest/gtest.h>

#include "edit_fixture.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"

namespace vossel::state::test {
namespace {

using namespace node_flags;

// Lets a test write a node's flag word directly, so a starting combination does not depend on the
// mark and clear calls being tested.
class NodeEditEdgesTest : public EditFixture {
 protected:
  void set_flags(NodeId id, std::uint16_t flags) {
    poke(id, [&](Node& n) { n.flags = flags; });
  }
};

TEST_F(NodeEditEdgesTest, MarksCombineWithTheActionsANodeCarries) {
  struct Case {
    std::uint16_t before;
    std::optional<MarkPart> staged;
    std::optional<MarkPart> dirty;
    std::uint16_t after;
  } cases[] = {
      // Plain Dirty on a staged add: the add stays.
      {File | StagedAdd, std::nullopt, MarkPart{Dirty, false}, File | StagedAdd | Dirty},
      // A dirty action replaces the action bits: Staged, Dirty and modify.
      {File | StagedAdd | Dirty, std::nullopt, MarkPart{DirtyModify, false}, File | Staged | DirtyModify},
      // A merge side on a conflict keeps the conflict bits.
      {File | StagedMergeConflict, MarkPart{StagedMergeMine, false}, std::nullopt, File | 0x2C10},
  };
  const NodeId folder = add(ROOT_NODE, "folder", false);
  for (const auto& c : cases) {
    // The three cases start from different flags, so putting the numbers in the name gives each
    // case a sibling of its own in the shared folder.
    const NodeId a = add(folder, "a" + std::to_string(c.before) + std::to_string(c.after));
    set_flags(a, c.before);
    MarkRequest r{a, c.staged, c.dirty, std::nullopt};
    ASSERT_TRUE(run(mark_node_and_ancestors(*state, *access, r)));
    EXPECT_EQ(node(a).flags, c.after) << std::hex << c.before;
  }
  // The root never takes a mark; a folder between does.
  EXPECT_EQ(node(ROOT_NODE).flags, 0);
  // Checked after the loop because the folder gathers marks from all cases: the first two requests
  // carry only a dirty part, the third only a staged part.
  EXPECT_EQ(node(folder).flags & (Staged | Dirty), Staged | Dirty);
}

TEST_F(NodeEditEdgesTest, AMarkForTheInvalidIdChangesNoNode) {
  const NodeId a = add(ROOT_NODE, "a");
  store();
  // Confirms that storing left block 0 without pending edits, so the mark below starts from a
  // settled state.
  ASSERT_FALSE(block_dirty(0));
  MarkRequest r{INVALID_NODE, MarkPart{StagedModify, false}, MarkPart{DirtyModify, false}, std::nullopt};
  // The invalid id is accepted as a request with nothing to do: the call succeeds even though both
  // parts are given.
  EXPECT_TRUE(run(mark_node_and_ancestors(*state, *access, r)));
  EXPECT_EQ(node(a).flags, File);
  EXPECT_EQ(node(ROOT_NODE).flags, 0);
}

TEST_F(NodeEditEdgesTest, ClearingStagedMarksLeavesTheDirtyAction) {
  struct Case {
    std::uint16_t before;
    std::uint16_t after;
  } cases[] = {
      {File | StagedMergeTheirs | DirtyModify, File | DirtyModify},
      {File | StagedMergeTheirs, File},
      {File | StagedMove, File},
  };
  const NodeId a = add(ROOT_NODE, "a");
  for (const auto& c : cases) {
    // One node serves all cases, because its flags are overwritten here before each clear.
    set_flags(a, c.before);
    ASSERT_TRUE(run(clear_state_node(*state, *access, a, ClearMode::ClearStaged)));
    EXPECT_EQ(node(a).flags, c.after) << std::hex << c.before;
  }
}

TEST_F(NodeEditEdgesTest, ClearingAnAncestorWalkStopsAtAFileOrADiscardedNode) {
  const NodeId top = add(ROOT_NODE, "top", false, Dirty);
  const NodeId mid = add(top, "mid", false, Dirty);
  const NodeId leaf = add(mid, "leaf", true, DirtyModify);
  // Set only once the leaf is in place. The way from leaf to top leads through mid, so top keeping
  // Dirty below shows that the walk ended at the discarded folder.
  set_flags(mid, Dirty | Discarded);
  ASSERT_TRUE(run(clear_state_node(*state, *access, leaf, ClearMode::ClearDirty)));
  EXPECT_EQ(node(leaf).flags, File);
  EXPECT_EQ(node(mid).flags, Dirty | Discarded);
  EXPECT_EQ(node(top).flags, Dirty);
}

TEST_F(NodeEditEdgesTest, ChildScansOfAFileOrLinkFindNothing) {
  const NodeId file = add(ROOT_NODE, "file");
  const NodeId link = add(ROOT_NODE, "link", false, Link);
  for (const NodeId start : {file, link}) {
    // The predicate accepts every node, so a false answer can only mean that no child was visited.
    // An empty scan is a success with false, while the lookup by name further down reports
    // NodeNotFound as an error.
    auto any = run(any_child_matches(*state, *access, start, [](const Node&) { return true; }));
    ASSERT_TRUE(any);
    EXPECT_FALSE(*any);
    auto found = run(find_child_by_name_hash(*state, *access, start, hash_node_name("x")));
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is<error_set::NodeNotFound>());
  }
}

TEST_F(NodeEditEdgesTest, OnlyALinkTemplateKeepsItsChild) {
  for (const bool is_link : {true, false}) {
    Node record;
    record.flags = is_link ? Link : File;
    // The same child value is given to both kinds. The link must still hold 77 after attaching,
    // while the file's must have been reset to 0.
    record.child = 77;
    record.name_hash = hash_node_name(is_link ? "l" : "f");
    auto id = run(attach_child_node(*state, *access, ROOT_NODE, record, is_link ? "l" : "f"));
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(node(*id).child, is_link ? 77u : 0u);
  }
}

}  // namespace
}  // namespace vossel::state::test
