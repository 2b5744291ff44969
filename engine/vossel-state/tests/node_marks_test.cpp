/*
 * Exercises marking nodes and their ancestors, clearing status bits, and returning nodes whose
 * move is marked dirty. Tests build a small tree with add, call store where they need clean blocks
 * or a base state, run an operation, then compare flags, paths and block dirtiness. Direct writes
 * through poke set up the situations that the operations then meet. The move tests keep the hash
 * from store as the base given to return_dirty_move, so a node has to be stored at its origin
 * before it is relocated.
 */
#include <gtest/gtest.h>

#include "edit_fixture.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::EditFixture;
using namespace node_flags;

class NodeMarksTest : public EditFixture {
 protected:
  StateResult<void> mark(NodeId id, std::optional<MarkPart> staged, std::optional<MarkPart> dirty,
                         std::optional<std::uint32_t> ext = std::nullopt) {
    return run(mark_node_and_ancestors(*state, *access, MarkRequest{id, staged, dirty, ext}));
  }
  // Replaces the whole flag word, so File has to be passed again for a node that is to stay a
  // file.
  void set_flags(NodeId id, std::uint16_t flags) {
    poke(id, [&](Node& n) { n.flags = flags; });
  }
};

TEST_F(NodeMarksTest, MarkingWhatIsThereChangesNothing) {
  const NodeId a = add(ROOT_NODE, "a", true, DirtyAdd);
  store();
  ASSERT_FALSE(block_dirty(0));
  ASSERT_TRUE(mark(a, std::nullopt, MarkPart{DirtyAdd, false}));
  EXPECT_FALSE(block_dirty(0));
  EXPECT_FALSE(state->dirty());
  // The flags still match here, but a new ext_flags value is a change by itself and dirties the
  // block.
  ASSERT_TRUE(mark(a, std::nullopt, MarkPart{DirtyAdd, false}, 5u));
  EXPECT_EQ(node(a).ext_flags, 5u);
  EXPECT_TRUE(block_dirty(0));
}

TEST_F(NodeMarksTest, DirtyPropagatesToTheFirstMarkedAncestorAndMarksTheRootsBlock) {
  // Fill block 0 so that the chain below lives in block 1.
  for (int i = 0; i < 511; ++i) add(ROOT_NODE, "f" + std::to_string(i));
  const NodeId d1 = add(ROOT_NODE, "d1", false, StagedAdd);
  const NodeId d2 = add(d1, "d2", false);
  const NodeId d3 = add(d2, "d3", false);
  const NodeId leaf = add(d3, "leaf");
  // The root holds slot 0 and the files slots 1 to 511, so d1 gets id 512, the first slot of block
  // 1. The check of block 0 below means nothing unless the chain lives outside it.
  ASSERT_EQ(block_index_of(d1), 1u);
  store();
  ASSERT_TRUE(mark(leaf, std::nullopt, MarkPart{DirtyAdd, false}));
  EXPECT_EQ(node(leaf).flags, File | DirtyAdd);
  EXPECT_EQ(node(d3).flags, Dirty);
  EXPECT_EQ(node(d2).flags, Dirty);
  EXPECT_EQ(node(d1).flags, StagedAdd | Dirty);  // its action stays
  EXPECT_EQ(node(ROOT_NODE).flags, 0);
  // Block 0 was clean after store and holds no node of the chain, so it is dirty only because the
  // walk reached the root, whose flags stay 0.
  EXPECT_TRUE(block_dirty(0));
  // Staged only: the dirty-added parent becomes Dirty plus Staged, no action.
  const NodeId p = add(ROOT_NODE, "p", false, DirtyAdd);
  const NodeId q = add(p, "q");
  ASSERT_TRUE(mark(q, MarkPart{StagedModify, false}, std::nullopt));
  EXPECT_EQ(node(q).flags, File | StagedModify);
  EXPECT_EQ(node(p).flags, Dirty | Staged);
}

TEST_F(NodeMarksTest, MergeStates) {
  const NodeId a = add(ROOT_NODE, "a", true, StagedMergeConflict);
  ASSERT_TRUE(mark(a, MarkPart{StagedMergeResolved, false}, std::nullopt));
  EXPECT_EQ(node(a).flags, File | 0x1C10);
  ASSERT_TRUE(mark(a, MarkPart{StagedMergeMine, false}, std::nullopt));
  // A merge state replaces the previous one: combining both marks would give 0x3C10, while the
  // second mark leaves 0x2C10.
  EXPECT_EQ(node(a).flags, File | 0x2C10);
}

TEST_F(NodeMarksTest, ADiscardedNodeTakesStagedMarksAndOnlyTheDirtyPartReportsNotFound) {
  const NodeId d = add(ROOT_NODE, "d", false);
  const NodeId a = add(d, "a");
  set_flags(a, File | Discarded);
  auto r = mark(a, MarkPart{StagedDelete, false}, MarkPart{DirtyModify, false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error_set::NodeNotFound>());
  // The error does not undo the staged part: node and parent both carry it, so a caller cannot
  // read NodeNotFound as "nothing changed".
  EXPECT_EQ(node(a).flags, File | Discarded | StagedDelete);
  EXPECT_EQ(node(d).flags, Staged);
  // With the parent reset, a repeated propagation would show. The node already holds StagedDelete,
  // so neither of the next two calls marks d again, whether it succeeds or fails.
  set_flags(d, 0);
  r = mark(a, MarkPart{StagedDelete, false}, std::nullopt);
  EXPECT_TRUE(r);  // present bits, no dirty part: nothing met
  r = mark(a, MarkPart{StagedDelete, false}, MarkPart{Dirty, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(node(d).flags, 0);
  // A staged-only rewrite passes the discarded node without error.
  set_flags(a, File | Discarded);
  r = mark(a, MarkPart{StagedModify, false}, std::nullopt);
  EXPECT_TRUE(r);
  EXPECT_EQ(node(a).flags, File | Discarded | StagedModify);
  EXPECT_EQ(node(d).flags, Staged);
}

TEST_F(NodeMarksTest, TheRootTakesNoMarksButItsBlockIsDirtied) {
  store();
  ASSERT_TRUE(mark(ROOT_NODE, MarkPart{Staged, true}, MarkPart{Dirty, true}));
  EXPECT_EQ(node(ROOT_NODE).flags, 0);
  EXPECT_TRUE(block_dirty(0));
}

TEST_F(NodeMarksTest, ClearStatusBitsTable) {
  // 0x58 loses 0x08 in Dirty mode (0x50) and 0x10 in Staged mode (0x48), so each of these modes
  // leaves the other's bit in place.
  struct Case {
    std::uint16_t flags;
    ClearMarks mode;
    std::uint16_t want;
  } cases[] = {
      {DirtyAdd, ClearMarks::Dirty, 0},           {0x58, ClearMarks::Dirty, 0x50},
      {0x58, ClearMarks::Staged, 0x48},           {File | 0x58, ClearMarks::All, File},
      {Discarded | Dirty, ClearMarks::Dirty, Discarded | Dirty},
      // The mode is a byte from the caller: every value past 1 clears all.
      {File | 0x58, static_cast<ClearMarks>(7), File},
  };
  const NodeId a = add(ROOT_NODE, "a", false);
  for (const auto& c : cases) {
    poke(a, [&](Node& n) {
      n.flags = c.flags;
      n.ext_flags = 9;
    });
    clear_node_status_bits(*state, block(0), a, c.mode);
    EXPECT_EQ(node(a).flags, c.want) << std::hex << c.flags;
    // ext_flags is cleared together with the dirty side. Staged mode leaves the 9 alone, and a
    // discarded node is not touched at all; File | 0x58 under All meets neither condition and ends
    // at 0.
    const bool kept = c.mode == ClearMarks::Staged || (c.flags & Discarded) != 0;
    EXPECT_EQ(node(a).ext_flags, kept ? 9u : 0u);
  }
}

TEST(ReturningName, Form) {
  // The name is a fixed prefix plus the node id in decimal. To be recognized it needs at least one
  // digit and nothing after the digits.
  EXPECT_EQ(returning_temp_name(1029), ".vossel-returning-1029");
  EXPECT_TRUE(is_returning_temp_name(".vossel-returning-7"));
  EXPECT_FALSE(is_returning_temp_name(".vossel-returning-"));
  EXPECT_FALSE(is_returning_temp_name(".vossel-returning-7x"));
}

// A base state is stored; edits then move nodes in the same state object,
// as a working copy scan would, and the commit returns them.
class DirtyMoveTest : public NodeMarksTest {
 protected:
  NodeId home = 0, away = 0, file = 0;
  Hash32 base{};
  void SetUp() override {
    home = add(ROOT_NODE, "home", false);
    away = add(ROOT_NODE, "away", false);
    file = add(home, "f.txt", true, 0, identity(1));
    base = store();
  }
  // The relocation is told to update no flags, so DirtyMove is added afterwards by a direct write
  // that keeps the node's other bits.
  void move_dirty(NodeId id, NodeId to, std::optional<std::string_view> name = std::nullopt) {
    ASSERT_TRUE(run(relocate_node(*state, *access, id, to, name, NodeFlagUpdate::none())));
    poke(id, [](Node& n) { n.flags |= DirtyMove; });
  }
  DirtyMoveReturn give_back(NodeId id) {
    auto r = run(return_dirty_move(*state, *access, base, id, true));
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(DirtyMoveReturn{});
  }
};

TEST_F(DirtyMoveTest, AMovedFileReturnsHomeUnderItsOldName) {
  move_dirty(file, away, "g.txt");
  const auto r = give_back(file);
  EXPECT_EQ(r.outcome, DirtyMoveReturn::Returned);
  EXPECT_TRUE(r.name_differs);
  // The result's path is where the node was before the return, while path(file) already gives the
  // place it went back to.
  EXPECT_EQ(path::path_ref_as_str(*r.path), "away/g.txt");
  EXPECT_EQ(path(file), "home/f.txt");
  // Repeating the return is harmless: the node is at its origin, so there is nothing left to move.
  EXPECT_EQ(give_back(file).outcome, DirtyMoveReturn::Unchanged);
}

TEST_F(DirtyMoveTest, AnotherFileInTheSameSlotIsNoOrigin) {
  move_dirty(file, away);
  // Byte 40 lies in the half of the address that holds the file identity. Once it differs from the
  // base's, the base slot home/f.txt no longer counts as this node's origin, although the name
  // matches.
  poke(file, [](Node& n) { n.address[40] = 2; });
  EXPECT_EQ(give_back(file).outcome, DirtyMoveReturn::Unchanged);
  poke(file, [](Node& n) { std::fill(n.address.begin() + 32, n.address.end(), 0); });
  EXPECT_EQ(give_back(file).outcome, DirtyMoveReturn::Unchanged);
  EXPECT_EQ(path(file), "away/f.txt");
}

TEST_F(DirtyMoveTest, AStagedHolderBlocksAndAnUnstagedOneParks) {
  move_dirty(file, away);
  // The holder's name differs from f.txt only in case and still occupies the slot.
  const NodeId holder = add(home, "F.TXT", true, StagedAdd);
  EXPECT_EQ(give_back(file).outcome, DirtyMoveReturn::Blocked);
  EXPECT_EQ(path(file), "away/f.txt");
  // With the staged mark gone the holder no longer blocks. It still has the name, though, so the
  // file goes into home under a temporary name built from its own id, and stays parked there on a
  // repeated call.
  poke(holder, [](Node& n) { n.flags = File | DirtyModify; });
  EXPECT_EQ(give_back(file).outcome, DirtyMoveReturn::Parked);
  EXPECT_EQ(path(file), "home/" + returning_temp_name(file));
  EXPECT_EQ(give_back(file).outcome, DirtyMoveReturn::Parked);
  EXPECT_EQ(run(find_parked_nodes(*state, *access)).value(), std::vector<NodeId>{file});
}

TEST_F(DirtyMoveTest, ADirectoryNeverReturnsIntoItsOwnSubtree) {
  const NodeId dir = add(home, "dir", false);
  // The base from SetUp predates dir, so a new one is needed for dir to have an origin.
  base = store();
  move_dirty(dir, away);
  // The order matters: dir has to leave home first, since home cannot move into its own child. The
  // result is away/dir/home, with the origin home/dir below dir itself.
  move_dirty(home, dir);  // dir's origin now lies inside dir
  auto r = run(return_dirty_move(*state, *access, base, dir, false));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("A move marked dirty would return into its own subtree"), std::string::npos);
}

TEST_F(DirtyMoveTest, AFailedDiscardOfAnUnstagedMoveSaysSo) {
  auto r = run(discard_unstaged_move(*state, *access, ROOT_NODE));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error_set::InvalidArguments>());
  ASSERT_FALSE(r.error().trace().locations.empty());
  const auto& context = r.error().trace().locations.back().context;
  ASSERT_TRUE(context);
  EXPECT_EQ(*context, "Failed discarding an unstaged move");
}

}  // namespace
}  // namespace vossel::state
