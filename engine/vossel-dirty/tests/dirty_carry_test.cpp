// Re-applying the moves and marks a rebuilt staged state carries over from
// the old one.

#include "dirty_fixture.hpp"
#include "vossel/dirty/dirty_carry.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::dirty::test {
namespace {

namespace nf = node_flags;

// Runs the carry functions against a small committed tree. start() replaces the revision, the
// staged state and the context, so a test may call it repeatedly, but node ids taken earlier then
// belong to the old state.
class DirtyCarryTest : public DirtyFixture {
 public:
  Hash32 revision_id{};
  SharedState staged;
  std::shared_ptr<DirtyRunContext> context;

  void start(const std::vector<std::string>& tree) {
    revision_id = commit(tree);
    staged = open(revision_id);
    auto made = run(make_dirty_run_context(working, access, true, staged, open(revision_id),
                                           std::make_shared<DirtyRun>(), {}, false));
    ASSERT_TRUE(made) << made.error().display();
    context = *made;
  }
  NodeId id(const std::string& path) { return node_at(*staged, path).value_or(INVALID_NODE); }
  // The source is resolved to a node id at once, so the path must still exist in the staged tree
  // when the move is built, not when it is re-applied.
  DirtyCarryMove move(const std::string& from, std::string_view to, std::uint32_t kind = DirtyCarryMove::File) {
    return DirtyCarryMove{PathValue::from_display(to), id(from), kind};
  }
  // Returns how many moves were not re-applied. On an error it returns 99, which matches none of
  // the expected counts.
  std::size_t remark(const std::vector<DirtyCarryMove>& moves) {
    auto left = run(remark_carried_moves(*context, moves));
    EXPECT_TRUE(left) << left.error().display();
    return left ? left->size() : 99;
  }
  void mark(NodeId node, std::uint16_t bits, bool staged_part = false) {
    MarkRequest request;
    request.node = node;
    (staged_part ? request.staged : request.dirty) = MarkPart{bits, true};
    ASSERT_TRUE(run(mark_node_and_ancestors(*staged, *access, request)));
  }
  // A negative result for a missing path is returned unmasked; masking -1 would look like a node
  // with all dirty bits set.
  int dirty_bits(const std::string& path) {
    const int marks = marks_at(*staged, path);
    return marks < 0 ? marks : marks & nf::DirtyBits;
  }
};

TEST_F(DirtyCarryTest, MovesThatSwapNamesBothLand) {
  start({"d/a", "d/b"});
  const NodeId a = id("d/a"), b = id("d/b");
  // Each target name is still held by the other node, so neither rename could simply be done
  // first.
  EXPECT_EQ(remark({move("d/a", "d/b"), move("d/b", "d/a")}), 0u);
  EXPECT_EQ(node_at(*staged, "d/b"), a);
  EXPECT_EQ(node_at(*staged, "d/a"), b);
  EXPECT_EQ(dirty_bits("d/a"), nf::DirtyMove);
  EXPECT_EQ(dirty_bits("d/b"), nf::DirtyMove);
  EXPECT_EQ(marks_at(*staged, "d") & nf::Dirty, nf::Dirty);
}

TEST_F(DirtyCarryTest, AMoveIntoMissingFoldersCreatesThemAsAdds) {
  start({"a.txt", "k/"});
  // Neither x nor x/y exists in the tree, so both have to be created before the file can land.
  EXPECT_EQ(remark({move("a.txt", "x/y/a.txt")}), 0u);
  EXPECT_EQ(dirty_bits("x"), nf::DirtyAdd);
  EXPECT_EQ(dirty_bits("x/y"), nf::DirtyAdd);
  EXPECT_EQ(dirty_bits("x/y/a.txt"), nf::DirtyMove);
  EXPECT_EQ(marks_at(*staged, "a.txt"), -1);
}

TEST_F(DirtyCarryTest, AFolderMoveIntoItselfGetsItsNameBack) {
  start({"f/x", "k/"});
  const NodeId f = id("f");
  vossel::testing::LogCapture log(base::kLogTrace, kDirtyLogTarget);
  // The target lies below the temporary name of f itself, so the folder would have to move into
  // its own subtree. The move is handed back and f ends under its old name without dirty bits.
  const std::string target = returning_temp_name(f) + "/sub/f";
  EXPECT_EQ(remark({move("f", target, DirtyCarryMove::Folder)}), 1u);
  EXPECT_EQ(node_at(*staged, "f"), f);
  EXPECT_EQ(dirty_bits("f"), 0);
  EXPECT_TRUE(log.contains(2, "Move to " + target + " not marked again"));
  EXPECT_TRUE(log.contains(4, "The move to " + target + ", marked dirty and not staged, is not kept past the commit"));
}

TEST_F(DirtyCarryTest, NoLineIsHandedOnWhenLoggingIsOff) {
  start({"f/x", "k/"});
  vossel::testing::LogCapture log(base::kLogTrace, kDirtyLogTarget);
  // The capture accepts every level, so the empty result below comes from the global limit. The
  // move is still counted as left.
  base::set_max_log_level(base::kLogOff);
  const std::string target = returning_temp_name(id("f")) + "/sub/f";
  EXPECT_EQ(remark({move("f", target, DirtyCarryMove::Folder)}), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DirtyCarryTest, AMoveOntoANameAnotherNodeHoldsIsNotReapplied) {
  // The new base holds a node where the working copy moved one to; two
  // children of one name would follow if the move landed.
  struct Case {
    // The second case differs from the held name only in case and is refused as well. An empty
    // folder stands for the root, as in the third case.
    const char* from;
    const char* to;
    std::uint32_t kind;
    const char* folder;  // where the target's name is held
    const char* held;
  } cases[] = {
      {"a.txt", "d/x.txt", DirtyCarryMove::File, "d", "x.txt"},
      {"a.txt", "d/X.TXT", DirtyCarryMove::File, "d", "x.txt"},
      {"k", "d", DirtyCarryMove::Folder, "", "d"},
  };
  // The tree is rebuilt for each case, so an earlier refusal cannot influence the next one.
  for (const auto& c : cases) {
    start({"a.txt", "d/x.txt", "k/"});
    // Both ids are taken before the moves run, so the checks below can tell that the nodes
    // themselves stayed in place and not merely that the names exist.
    const NodeId moved = id(c.from);
    const NodeId holder = id(std::string(c.folder).empty() ? c.held : std::string(c.folder) + "/" + c.held);
    vossel::testing::LogCapture log(base::kLogTrace, kDirtyLogTarget);
    EXPECT_EQ(remark({move(c.from, c.to, c.kind)}), 1u) << c.to;
    EXPECT_EQ(node_at(*staged, c.from), moved) << c.to;
    EXPECT_EQ(dirty_bits(c.from), 0) << c.to;
    const NodeId folder = std::string(c.folder).empty() ? ROOT_NODE : id(c.folder);
    const auto names = child_names(*staged, folder);
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(c.held)), 1) << c.to;
    EXPECT_EQ(node_at(*staged, std::string(c.folder).empty() ? c.held : std::string(c.folder) + "/" + c.held), holder);
    // Every source in the table sits directly under the root, so a leftover temporary name would
    // show up there.
    for (const auto& name : child_names(*staged, ROOT_NODE)) EXPECT_FALSE(is_returning_temp_name(name)) << name;
    EXPECT_TRUE(log.contains(2, std::string("Move to ") + c.to + " not marked again")) << c.to;
  }
}

TEST_F(DirtyCarryTest, AMoveOfADiscardedNodeIsNotReapplied) {
  start({"a.txt", "b.txt", "d/"});
  // Built before the discard, because id("a.txt") would give INVALID_NODE afterwards. The second
  // move shows that one dead node does not stop the others.
  const auto moves = std::vector{move("a.txt", "d/a.txt"), move("b.txt", "d/b.txt")};
  ASSERT_TRUE(run(discard_state_node(*staged, *access, id("a.txt"), {})));
  vossel::testing::LogCapture log(base::kLogTrace, kDirtyLogTarget);
  EXPECT_EQ(remark(moves), 1u);
  EXPECT_EQ(dirty_bits("d/b.txt"), nf::DirtyMove);
  EXPECT_EQ(marks_at(*staged, "d/a.txt"), -1);
  EXPECT_TRUE(log.contains(4, "The move to d/a.txt, marked dirty and not staged"));
}

TEST_F(DirtyCarryTest, CarriedMarksFollowTheMoveBits) {
  start({"a.txt", "b.txt", "c.txt", "d/"});
  const NodeId a = id("a.txt"), b = id("b.txt"), c = id("c.txt");
  // The move goes first: the marks below are addressed by node id and so reach a under its new
  // path.
  EXPECT_EQ(remark({move("a.txt", "d/a.txt")}), 0u);
  const std::vector<const DirtyCarryMove*> none;
  auto marked = run(remark_carried_dirty_marks(
      *context, {{a, nf::File | nf::DirtyModify}, {b, nf::File | nf::Dirty}, {c, nf::DirtyModify}}, none));
  ASSERT_TRUE(marked) << marked.error().display();
  // True reports that at least one mark was applied, here the modify of a; the call with b alone
  // marks nothing and gives false.
  EXPECT_TRUE(*marked);
  EXPECT_EQ(dirty_bits("d/a.txt"), kMovedModified);  // modify carried, move kept
  EXPECT_EQ(dirty_bits("b.txt"), 0);                  // a trace alone marks nothing
  EXPECT_EQ(dirty_bits("c.txt"), 0);                  // the carried kind (folder) no longer matches
  auto nothing = run(remark_carried_dirty_marks(*context, {{b, nf::File | nf::Dirty}}, none));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST_F(DirtyCarryTest, IdsOfSlotsNeverHandedOutAreNoNodes) {
  // A slot of a loaded block above its high-water mark reads as a zeroed
  // record, which looks like a clean folder under the root.
  start({"a.txt", "k/"});
  const NodeId unused = 400;
  // The id must fall into the block that holds k; otherwise the test would not reach an unused
  // slot of a loaded block.
  ASSERT_EQ(block_index_of(unused), block_index_of(id("k")));
  const auto root_flags = [&] { return run(read_state_node(*staged, *access, ROOT_NODE)).value().flags; };
  // The zeroed record names the root as its parent, so a mark wrongly set on it could spread
  // there. Comparing the root's flags before and after catches that.
  const std::uint16_t root_before = root_flags();
  struct Case {
    std::uint16_t flags;
  } cases[] = {{nf::DirtyModify}, {nf::DirtyAdd}};
  const std::vector<const DirtyCarryMove*> none;
  for (const auto& c : cases) {
    auto marked = run(remark_carried_dirty_marks(*context, {{unused, c.flags}}, none));
    ASSERT_TRUE(marked) << marked.error().display();
    EXPECT_FALSE(*marked) << c.flags;
  }
  // Folder is the kind the zeroed record appears to have, so a comparison of kinds alone would let
  // this move through.
  EXPECT_EQ(remark({DirtyCarryMove{PathValue::from_display("k/z"), unused, DirtyCarryMove::Folder}}), 1u);
  EXPECT_EQ(marks_at(*staged, "k/z"), -1);
  EXPECT_EQ(root_flags(), root_before);
}

TEST_F(DirtyCarryTest, AMovedFolderMarksItsContents) {
  start({"f/x", "f/y", "k/"});
  Node record;
  record.flags = nf::File;
  record.name_hash = hash_node_name("new");
  const NodeId added = run(attach_child_node(*staged, *access, id("f"), record, "new")).value();
  // The added node is only staged and has no place in the revision, so after the folder's move it
  // is expected as an add. Its sibling x, which was committed, becomes a move, and y keeps its
  // modify beside the move.
  mark(added, nf::StagedAdd, true);
  mark(id("f/y"), nf::DirtyModify);
  EXPECT_EQ(remark({move("f", "k/f", DirtyCarryMove::Folder)}), 0u);
  EXPECT_EQ(dirty_bits("k/f"), nf::DirtyMove);
  EXPECT_EQ(dirty_bits("k/f/new"), nf::DirtyAdd);
  EXPECT_EQ(dirty_bits("k/f/x"), nf::DirtyMove);
  EXPECT_EQ(dirty_bits("k/f/y"), kMovedModified);
}

TEST_F(DirtyCarryTest, AFailedSecondPassLeavesNoTemporaryName) {
  start({"a.txt", "b.txt", "d/"});
  const NodeId a = id("a.txt"), b = id("b.txt");
  // The last move is re-applied first and fails: its target name cannot be stored.
  auto left = run(remark_carried_moves(*context, {move("a.txt", "d/a.txt"), move("b.txt", "d/b:")}));
  // A name that cannot be stored fails the whole call, unlike a refused move, which is handed back
  // in the list.
  ASSERT_FALSE(left);
  EXPECT_TRUE(has_context(left.error(), "Failed to move the node")) << left.error().display();
  // Both nodes must have their old names again, also a.txt, whose own move had not been reached
  // when the other one failed.
  EXPECT_EQ(node_at(*staged, "a.txt"), a);
  EXPECT_EQ(node_at(*staged, "b.txt"), b);
  for (const auto& name : child_names(*staged, ROOT_NODE)) EXPECT_FALSE(is_returning_temp_name(name)) << name;
}

TEST_F(DirtyCarryTest, StagedMovesOfAFolderStageItsContents) {
  start({"f/x", "f/y"});
  // f/y is marked as an add before the folder is staged, so it is expected to become a staged add,
  // while the unmarked f/x takes the folder's staged move.
  mark(id("f/y"), nf::DirtyAdd);
  ASSERT_TRUE(run(stage_moved_subtree(*staged, *access, id("f"), nf::StagedMove, false)));
  EXPECT_EQ(marks_at(*staged, "f/x") & nf::StagedBits, nf::StagedMove);
  EXPECT_EQ(marks_at(*staged, "f/y") & nf::StagedBits, nf::StagedAdd);
}

}  // namespace
}  // namespace vossel::dirty::test
