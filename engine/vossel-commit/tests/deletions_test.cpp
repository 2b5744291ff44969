/*
 * Stages deletions in a small state tree, runs the commit's deletion step on them and checks what
 * it records, unlinks and frees. Each test sets flags first and then lists the nodes, because a
 * list entry keeps a copy of the flags. The base mode decides which ids reach the delta: none
 * without a base, the same ids for a reference state, and the parent's own ids, found by path, for
 * a self parent. Conflicts and unreadable bases must stop the step while the tree is still whole.
 * The id map and the freeing of slots are also tested directly.
 */
#include "vossel/commit/deletions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "edit_fixture.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {
namespace {

using namespace state;
using namespace state::node_flags;
using state::test::EditFixture;

// (id, action) of a delta entry.
using Recorded = std::pair<NodeId, std::uint16_t>;

// States are edited in place the way staging leaves them; the two lists are
// filled as the commit's walk fills them: the deleted node, and for a
// directory its subtree as the state tree's subtree gathering finds it.
class DeletionsTest : public EditFixture {
 protected:
  // `deleted` holds the nodes staged for deletion themselves, `below` what lies under the deleted
  // directories. The step logs them as separate numbers.
  DeletionList deleted, below;
  DeltaBuffer delta;
  CommitProgress progress;

  // Lets one test run several cases from an empty tree, empty lists and zero counters. The store
  // behind `access` is kept, so a tree stored before this call can still serve as a base
  // afterwards.
  void fresh() {
    state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    deleted.take();
    below.take();
    delta.bytes.clear();
    progress.freed_file_nodes = 0;
    progress.freed_other_nodes = 0;
  }
  NodeId dir(NodeId parent, const char* name) { return add(parent, name, false); }
  NodeId file(NodeId parent, const char* name) { return add(parent, name, true); }
  // Replaces the staging bits but keeps the node's kind. A file staged with StagedDelete and then
  // set to StagedMergeResolved ends up as File | StagedMergeResolved.
  void set_flags(NodeId id, std::uint16_t bits) {
    poke(id, [&](Node& n) { n.flags = static_cast<std::uint16_t>((n.flags & (File | Link)) | bits); });
  }
  // Call this after set_flags and before the node is discarded: flags and child id are read now,
  // and later changes do not reach the lists. A file adds one entry to `deleted`; a directory also
  // adds its whole subtree to `below`.
  void list_deleted(NodeId id) {
    const Node n = node(id);
    deleted.append(id, n.flags);
    if (!n.is_directory()) return;
    auto gathered = std::make_shared<DiscardWalkShared>();
    ASSERT_TRUE(run(spawn_discard_walk_task(*state, *access, id, n.child, gathered)));
    for (const auto& [below_id, flags] : gathered->entries) below.append(below_id, flags);
  }
  CommitResult<void> commit(CommitBase base) {
    // A named local, so the inputs stay alive until run has brought the step to its end.
    DeletionStepInputs inputs{*state, *access, base, deleted, below, delta, progress};
    return run(commit_deletions(inputs));
  }
  // Sorted by id and then action, so tests compare the set of entries and do not depend on the
  // order in which the step wrote them.
  std::vector<Recorded> recorded() {
    std::vector<Recorded> out;
    std::shared_lock guard(delta.lock);
    for (const auto& e : decode_delta_block(delta.bytes).entries) out.emplace_back(e.node, e.first);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Asks the block's slot image, not the tree's links: a node can be unlinked from its parent
  // while its slot is still taken. The block's lock is held during the read.
  bool in_use(NodeId id) {
    auto b = block(block_index_of(id));
    std::shared_lock guard(b->lock);
    return is_slot_in_use(b->content.image, slot_of(id));
  }
};

TEST_F(DeletionsTest, NoDeletedNodesLeavesEverythingAlone) {
  const NodeId docs = dir(ROOT_NODE, "docs");
  const NodeId a = file(docs, "a.txt");
  // An entry below without any deleted node shows that an empty `deleted` alone ends the step
  // early.
  below.append(a, StagedDelete | File);
  vossel::testing::LogCapture log;
  ASSERT_TRUE(commit({CommitBaseMode::NoBase, {}}));
  EXPECT_FALSE(log.contains("Committing deletions"));
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(below.size(), 1u);  // not even taken
  EXPECT_TRUE(in_use(a));
  EXPECT_EQ(children(docs), std::vector<NodeId>{a});
}

// The conflict sits two levels down, so it is seen only through the gathered `below` entries.
// StagedMergeConflict refuses the commit even when combined with StagedDelete, while a resolved
// conflict does not.
TEST_F(DeletionsTest, AnUnresolvedConflictBelowADeletedFolderRefusesTheCommit) {
  struct Case {
    const char* name;
    std::uint16_t inner;  // flags of docs/sub/b.txt
    bool refused;
  } cases[] = {
      {"merge conflict", StagedMergeConflict, true},
      {"merge conflict also staged for delete", StagedMergeConflict | StagedDelete, true},
      {"resolved merge conflict", StagedMergeResolved, false},
      {"plain deletion", StagedDelete, false},
      {"not staged", 0, false},
  };
  for (const auto& k : cases) {
    fresh();
    const NodeId docs = dir(ROOT_NODE, "docs");
    const NodeId sub = dir(docs, "sub");
    const NodeId b = file(sub, "b.txt");
    file(docs, "a.txt");
    set_flags(b, k.inner);
    set_flags(docs, StagedDelete);
    list_deleted(docs);
    auto r = commit({CommitBaseMode::NoBase, {}});
    EXPECT_EQ(!r, k.refused) << k.name;
    if (k.refused) {
      EXPECT_TRUE(r.error().is<error_set::Conflict>()) << k.name;
      EXPECT_EQ(r.error().display(), "Unable to commit when docs/sub/b.txt is still in conflict") << k.name;
      // The conflict check has to come before the first discard, otherwise a refused commit would
      // leave a half-deleted tree.
      EXPECT_EQ(children(ROOT_NODE), std::vector<NodeId>{docs}) << k.name << ": nothing discarded";
    } else {
      EXPECT_TRUE(children(ROOT_NODE).empty()) << k.name;
      EXPECT_FALSE(in_use(b)) << k.name;
    }
  }
}

// The same deletions run without a base and against a stored one. The tree and the slots must end
// up alike in both modes; only the delta differs.
TEST_F(DeletionsTest, TheBaseTreeDecidesWhichDeletionsAreRecorded) {
  for (const CommitBaseMode mode : {CommitBaseMode::NoBase, CommitBaseMode::ReferenceState}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fresh();
    const NodeId docs = dir(ROOT_NODE, "docs");
    const NodeId a = file(docs, "a.txt");
    const NodeId sub = dir(docs, "sub");
    const NodeId b = file(sub, "b.txt");
    const NodeId keep = file(ROOT_NODE, "keep.txt");
    const NodeId old = file(ROOT_NODE, "old.txt");
    const NodeId stays = file(ROOT_NODE, "stays.txt");
    // Stored before the edits below, so it still has "old.txt" as a file and knows nothing of
    // "new.txt".
    const Hash32 base = store();

    // Added after the base and deleted again: a slot the base never used,
    // and a slot the base held as a file, now a folder.
    const NodeId fresh_file = file(ROOT_NODE, "new.txt");
    ASSERT_TRUE(run(discard_state_node(*state, *access, old, DiscardOptions{})));
    const NodeId reused = dir(ROOT_NODE, "old");
    ASSERT_EQ(reused, old) << "the freed slot is handed out again";
    set_flags(fresh_file, StagedDelete);
    set_flags(reused, StagedDelete);
    set_flags(docs, StagedDelete);
    set_flags(keep, StagedDelete);
    for (NodeId id : {docs, keep, fresh_file, reused}) list_deleted(id);

    vossel::testing::LogCapture log;
    auto r = commit({mode, mode == CommitBaseMode::NoBase ? Hash32{} : base});
    ASSERT_TRUE(r) << r.error().display();
    // Four listed nodes are docs, keep, new.txt and the reused folder; the three below are a.txt,
    // sub and b.txt.
    EXPECT_TRUE(log.contains(base::kLogInfo, "Committing deletions of 4 nodes and 3 below them"));

    std::vector<Recorded> expected;
    // The top node of a deletion is recorded as Delete and the nodes beneath it as Keep. The new
    // file and the reused slot are left out, as the base has no such node or one of another kind.
    if (mode == CommitBaseMode::ReferenceState)
      expected = {{docs, change_action::Delete}, {a, change_action::Keep}, {sub, change_action::Keep},
                  {b, change_action::Keep},      {keep, change_action::Delete}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded(), expected);

    EXPECT_EQ(children(ROOT_NODE), std::vector<NodeId>{stays});
    for (NodeId id : {docs, a, sub, b, keep, fresh_file, reused}) EXPECT_FALSE(in_use(id)) << id;
    // Folders and what lay below them; files and links are freed by their discard.
    EXPECT_EQ(progress.freed_file_nodes.load(), 2u);
    // The three are docs, sub and the reused folder; the two files above are a.txt and b.txt. The
    // files keep.txt and new.txt do not count here.
    EXPECT_EQ(progress.freed_other_nodes.load(), 3u);

    // Nothing is left for the sweep, and the result stores and reads back.
    EXPECT_EQ(run(sweep_detached_nodes(*state, *access)).value().files, 0u);
    const Hash32 stored = store();
    auto reopened = run(open_state_header(*access, stored));
    ASSERT_TRUE(reopened);
    state = *reopened;
    EXPECT_EQ(children(ROOT_NODE), std::vector<NodeId>{stays});
  }
}

TEST_F(DeletionsTest, ASelfParentRecordsDeletionsUnderItsOwnIds) {
  // The self parent's tree holds the same paths under other ids, and
  // "x.txt" there is a folder.
  const NodeId pad = dir(ROOT_NODE, "pad");
  const NodeId parent_docs = dir(ROOT_NODE, "docs");
  const NodeId parent_a = file(parent_docs, "a.txt");
  dir(ROOT_NODE, "x.txt");
  file(pad, "p");
  const Hash32 parent = store();

  fresh();
  const NodeId docs = dir(ROOT_NODE, "docs");
  const NodeId a = file(docs, "a.txt");
  const NodeId x = file(ROOT_NODE, "x.txt");
  const NodeId only_here = file(ROOT_NODE, "only.txt");
  ASSERT_NE(docs, parent_docs);
  ASSERT_NE(a, parent_a);
  for (NodeId id : {docs, x, only_here}) set_flags(id, StagedDelete);
  for (NodeId id : {docs, x, only_here}) list_deleted(id);

  auto r = commit({CommitBaseMode::SelfParent, parent});
  ASSERT_TRUE(r) << r.error().display();
  std::vector<Recorded> expected = {{parent_docs, change_action::Delete}, {parent_a, change_action::Keep}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recorded(), expected);
  EXPECT_TRUE(children(ROOT_NODE).empty());
}

// The flag decides the answer for an id without an entry: with a base, 3 maps to itself; without
// one, to nothing. An explicit empty entry, as for 2, wins over that fallback. The entries are
// passed unsorted (9, 2, 5), so the map must not rely on the caller's order for its bisection.
TEST_F(DeletionsTest, TheMapLooksIdsUpByBisection) {
  const DeletionMap with_base(true, {{9, 4}, {2, std::nullopt}, {5, 7}});
  const DeletionMap without_base(false, {{5, 7}});
  struct Case {
    const DeletionMap* map;
    NodeId node;
    std::optional<NodeId> expected;
  } cases[] = {
      {&with_base, 9, 4},    {&with_base, 2, std::nullopt}, {&with_base, 5, 7}, {&with_base, 3, 3},
      {&with_base, 10, 10},  {&without_base, 5, 7},         {&without_base, 3, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(k.map->lookup(k.node), k.expected) << k.node;
}

TEST_F(DeletionsTest, AnAlreadyDiscardedNodeIsSkippedAndNotCounted) {
  const NodeId gone = dir(ROOT_NODE, "gone");
  const NodeId keep = file(ROOT_NODE, "keep.txt");
  set_flags(gone, StagedDelete);
  // Read while the slot still holds the node, since the discard follows and the list entry needs
  // the flags from before it.
  const std::uint16_t flags = node(gone).flags;
  ASSERT_TRUE(run(discard_state_node(*state, *access, gone, DiscardOptions{})));
  deleted.append(gone, flags);
  const Hash32 base = store();
  ASSERT_TRUE(commit({CommitBaseMode::ReferenceState, base}));
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(progress.freed_file_nodes.load() + progress.freed_other_nodes.load(), 0u);
  EXPECT_EQ(children(ROOT_NODE), std::vector<NodeId>{keep});
}

// Frees by id list and counts only slots that were still in use: f as a file, d as another node,
// spare not at all. A second call with the same ids therefore counts zero.
TEST_F(DeletionsTest, FreeingSkipsSlotsThatAreFreeAlready) {
  const NodeId d = dir(ROOT_NODE, "d");
  const NodeId f = file(d, "f");
  const NodeId spare = file(ROOT_NODE, "spare");
  ASSERT_TRUE(run(discard_state_node(*state, *access, spare, DiscardOptions{})));
  const std::vector<NodeId> ids = {d, f, spare};
  auto first = run(free_discarded_slots(*access, *state, ids));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->files, 1u);
  EXPECT_EQ(first->others, 1u);
  EXPECT_TRUE(block_dirty(0));
  auto again = run(free_discarded_slots(*access, *state, ids));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files + again->others, 0u);
}

TEST_F(DeletionsTest, AnUnreadableBaseTreeFailsWithTheStepsContext) {
  Hash32 missing{};
  // No tree was stored under this hash, so opening the base fails in both modes.
  missing.fill(0x5A);
  struct Case {
    CommitBaseMode mode;
    const char* context;
  } cases[] = {
      {CommitBaseMode::ReferenceState, "Failed reading the tree the commit was built on"},
      {CommitBaseMode::SelfParent, "Failed reading the self parent's tree"},
  };
  for (const auto& k : cases) {
    fresh();
    const NodeId f = file(ROOT_NODE, "f");
    set_flags(f, StagedDelete);
    list_deleted(f);
    auto r = commit({k.mode, missing});
    ASSERT_FALSE(r) << k.context;
    EXPECT_TRUE(vossel::testing::has_context(r.error(), k.context)) << r.error().display();
    // The base is read before anything is discarded, so the failed commit leaves f linked in the
    // tree.
    EXPECT_EQ(children(ROOT_NODE), std::vector<NodeId>{f}) << k.context;
  }
}

}  // namespace
}  // namespace vossel::commit
