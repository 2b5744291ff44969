// Staged deletes of nodes and subtrees on real states, with the run's tally,
// touched set and path events.

#include "vossel/stage/stage_delete.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "staging_tree_fixture.hpp"
#include "vossel/stage/staging_events.hpp"

namespace vossel::stage {
namespace {

using namespace state;
using T = StagingTally;

// Runs staged deletes on a small tree of nodes and checks what they leave in the node flags, the
// tally, the touched set and the path events. The subtree helper passes the touched set along,
// while tests that call stage_delete_node directly may pass null for it. Flags, tally and touched
// set carry over from one call to the next within a test, so later figures include earlier calls,
// whereas a second reading of the events shows only what was sent since the first.
class StageDeleteTest : public stage::test::StagingTreeFixture {
 protected:
  StageResult<void> delete_subtree(NodeId node, const std::string& path, std::uint16_t bits = 0) {
    return call.run(stage_delete_subtree(*state, *access, node, bits, PathValue::from_display(path), tally, &touched));
  }

  // (path, change) of every event 107 received.
  std::set<std::pair<std::string, int>> staged_paths() {
    // A set, so the order of the events does not matter and a repeated pair appears once.
    std::set<std::pair<std::string, int>> out;
    for (const auto& e : call.events()) {
      if (e.kind != static_cast<std::uint32_t>(kPathStagedEvent)) continue;
      const auto* p = e.payload_as<PathStagedEvent>();
      // A delete has no source path. EXPECT lets the loop go on, so the set is still filled after
      // a mismatch.
      EXPECT_EQ(p->from.data(), nullptr);
      out.emplace(std::string(p->path.view()), p->change);
    }
    return out;
  }

};

TEST_F(StageDeleteTest, ASubtreeIsMarkedCountedAndAnnounced) {
  ASSERT_TRUE(delete_subtree(d, "top/d"));

  for (NodeId n : {d, f1, f2, lib, s, f3}) {
    SCOPED_TRACE(path(n));
    // StagedDelete holds the shared Staged bit as well as its own, so the masked value must equal
    // the whole mask; a nonzero test would pass for any staged node.
    EXPECT_EQ(node(n).flags & node_flags::StagedDelete, node_flags::StagedDelete);
    EXPECT_EQ(node(n).flags & node_flags::DirtyDelete, node_flags::DirtyDelete);
    EXPECT_EQ(node(n).ext_flags, 0u);
  }
  EXPECT_EQ(node(top).flags & (node_flags::Staged | node_flags::Dirty), node_flags::Staged | node_flags::Dirty);
  EXPECT_EQ(node(top).flags & node_flags::ActionBits, 0);  // ancestors carry the marks only

  EXPECT_EQ(tally.get(T::DirectoriesDeleted), 2u);
  EXPECT_EQ(tally.get(T::FilesDeleted), 3u);
  EXPECT_EQ(tally.get(T::LinksDeleted), 1u);
  EXPECT_EQ(tally.get(T::DirectoriesVisited), 3u);  // d, s and the link
  EXPECT_EQ(tally.get(T::FilesVisited), 3u);
  EXPECT_EQ(tally.snapshot()[8], 5u);
  // Only files are announced, with change 2 for a delete; d, s and lib are marked and counted
  // without an event.
  EXPECT_EQ(staged_paths(),
            (std::set<std::pair<std::string, int>>{{"top/d/f1", 2}, {"top/d/f2", 2}, {"top/d/s/f3", 2}}));
  EXPECT_TRUE(touched.is_touched(access->repository_id));

  // Once more: already deleted, so nothing is marked, counted or sent.
  const auto before = tally.snapshot();
  // A copy of the whole node, so the comparison after the repeat is not limited to the flags.
  const Node d_before = node(d);
  ASSERT_TRUE(delete_subtree(d, "top/d"));
  auto again = call.run(stage_delete_node(*state, *access, f1, 0, PathValue::from_display("top/d/f1"), tally, nullptr));
  ASSERT_TRUE(again);
  // The call succeeds but yields false when it staged nothing; a delete that takes effect yields
  // true.
  EXPECT_FALSE(*again);
  EXPECT_EQ(tally.snapshot(), before);
  EXPECT_EQ(tally.get(T::DirectoriesVisited), 3u);
  EXPECT_EQ(node(d), d_before);
  EXPECT_TRUE(staged_paths().empty());
}

TEST_F(StageDeleteTest, AnAddedNodeKeepsItsAddAndAMergeSkipsTheDirtyMarks) {
  // With f1 already staged as added, the delete has to set its bit beside the add bit instead of
  // replacing the action.
  poke(f1, [](Node& n) { n.flags |= node_flags::StagedAdd; });
  auto added = call.run(stage_delete_node(*state, *access, f1, 0, PathValue::from_display("top/d/f1"), tally, nullptr));
  ASSERT_TRUE(added && *added);
  EXPECT_EQ(node(f1).flags & 0xD0, 0xD0);  // Staged, Add and Delete

  // The bits passed in are set along with the delete. StagedMergeResolved among them keeps the
  // Dirty bits off, which a delete with 0 sets.
  auto merged = call.run(stage_delete_node(*state, *access, f2, node_flags::StagedMergeResolved,
                                           PathValue::from_display("top/d/f2"), tally, nullptr));
  ASSERT_TRUE(merged && *merged);
  const std::uint16_t wanted = node_flags::StagedMergeResolved | node_flags::StagedDelete;
  EXPECT_EQ(node(f2).flags & wanted, wanted);
  EXPECT_EQ(node(f2).flags & node_flags::Dirty, 0);
  EXPECT_EQ(tally.get(T::FilesDeleted), 2u);
}

TEST_F(StageDeleteTest, FailuresCarryTheirStepAndCountsStay) {
  auto missing = call.run(stage_delete_node(*state, *access, INVALID_NODE, 0, PathValue::from_display("x"), tally,
                                            &touched));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Failed deserializing state node block: Invalid node");
  EXPECT_EQ(tally.snapshot()[8], 0u);

  // A node discarded under the caller: counted, then the mark refuses it.
  poke(f2, [](Node& n) { n.flags |= node_flags::Discarded; });
  auto discarded = call.run(stage_delete_node(*state, *access, f2, 0, PathValue::from_display("top/d/f2"), tally,
                                              &touched));
  ASSERT_FALSE(discarded);
  EXPECT_TRUE(discarded.error().is<error_set::NodeNotFound>());
  const error_set::Trace& trace = discarded.error().trace();
  ASSERT_TRUE(trace.locations.back().context);
  EXPECT_EQ(*trace.locations.back().context, "Failed to mark node as staged");
  // The count is not taken back when the mark fails, so f2 stays in the tally as one deleted file.
  EXPECT_EQ(tally.get(T::FilesDeleted), 1u);
  // Both calls were given the touched set, yet a delete that fails leaves the repository out of
  // it.
  EXPECT_FALSE(touched.any_touched());
}

TEST_F(StageDeleteTest, AReplacedNodeOfTheOtherKindIsRemovedWithItsSubtree) {
  using Ref = ReplacedNodeRef;
  // One removal and the nodes it must delete. What matters is file or not file: the directory s
  // goes with f3 when a file is expected, while the link lib stays when a folder is expected.
  struct Case {
    const char* name;
    // by_name carries only the parent, so the child's name has to come from the path; by_id points
    // at the node itself.
    Ref ref;
    const char* path;
    bool expected_is_file;
    std::set<NodeId> deleted;
  };
  const Case cases[] = {
      {"nothing named", Ref::none(), "top/d/s", true, {}},
      {"no child of that name", Ref::by_name(d), "top/d/absent", true, {}},
      {"a folder where a file is staged", Ref::by_name(d), "top/d/s", true, {s, f3}},
      {"a file where a folder is staged", Ref::by_id(f2), "top/d/f2", false, {f2}},
      {"a file where a file is staged", Ref::by_id(f1), "top/d/f1", true, {}},
      {"a link where a folder is staged", Ref::by_id(lib), "top/d/lib", false, {}},
      {"a folder where a link is staged", Ref::by_name(d), "top/d/s", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh tree per case
    auto removed = call.run(stage_replaced_node_removal(c.ref, PathValue::from_display(c.path), *state, *access, tally,
                                                        &touched, 0, c.expected_is_file));
    // Having nothing to remove is a success too, so the cases with an empty set also get past this
    // check.
    ASSERT_TRUE(removed) << removed.error().display();
    // Nodes outside the expected set are checked as well, so a delete that spreads to a sibling
    // fails the case.
    for (NodeId n : {d, f1, f2, lib, s, f3}) {
      const bool deleted = (node(n).flags & node_flags::StagedDelete) == node_flags::StagedDelete;
      EXPECT_EQ(deleted, c.deleted.contains(n)) << path(n);
    }
  }
}

TEST_F(StageDeleteTest, AReplacedNodeThatCannotBeReadFails) {
  // An id that leads to no readable node is an error, whereas a name without a matching child just
  // means there is nothing to remove.
  auto failed = call.run(stage_replaced_node_removal(ReplacedNodeRef::by_id(0x00FF'FF00), PathValue::from_display("x"),
                                                     *state, *access, tally, &touched, 0, true));
  ASSERT_FALSE(failed);
  const auto& frames = failed.error().trace().locations;
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames.back().context);
  EXPECT_EQ(std::string(*frames.back().context), "Failed to resolve the replaced node");
}

}  // namespace
}  // namespace vossel::stage
