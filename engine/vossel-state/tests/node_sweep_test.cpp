/*
 * Checks that a sweep frees detached nodes with their subtrees, and that a commit sweeps, compares
 * and stores a state. Nodes reach the sweep either flagged by a discard or queued in
 * `pending_release`; the tests then read slot use, block flags and freed totals to see what
 * happened. The commit tests build on the same fixture and pair the new `state` with a `current`
 * one, whose tree header has to be loaded before the commit compares the two. The last test stands
 * apart and follows one progress report into an event channel.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "edit_fixture.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/storage/event_channel.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::EditFixture;
using namespace node_flags;

class NodeSweepTest : public EditFixture {
 protected:
  // A failed sweep is recorded as a test failure and then yields zero totals, so a test that
  // expects zeros cannot pass by accident. Tests that expect an error call `sweep_detached_nodes`
  // directly instead.
  FreedTotals sweep() {
    auto r = run(sweep_detached_nodes(*state, *access));
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(FreedTotals{});
  }
  bool in_use(NodeId id) {
    auto b = block(block_index_of(id));
    // The image is shared with whatever else holds the block, so the slot is read under its shared
    // lock.
    std::shared_lock guard(b->lock);
    return is_slot_in_use(b->content.image, slot_of(id));
  }
  // dir/{a, b, sub/{c}}
  NodeId subtree() {
    // The order of the adds matters: in a fresh state the tests take the ids as consecutive, with
    // a, b, sub and c at dir + 1 to dir + 4. A full release counts 3 files (a, b, c) and 2 others
    // (dir, sub).
    const NodeId dir = add(ROOT_NODE, "dir", false);
    add(dir, "a");
    add(dir, "b");
    const NodeId sub = add(dir, "sub", false);
    add(sub, "c");
    return dir;
  }
};

TEST_F(NodeSweepTest, NothingToSweep) {
  add(ROOT_NODE, "a");
  const auto totals = sweep();
  EXPECT_EQ(totals.files + totals.others, 0u);
  // A sweep that frees no node must leave the batch counter alone.
  EXPECT_EQ(state->freed_batches.load(), 0u);
}

TEST_F(NodeSweepTest, ADetachedDirectoryIsFreedWithItsSubtree) {
  const NodeId keep = add(ROOT_NODE, "keep");
  const NodeId dir = subtree();
  ASSERT_TRUE(run(discard_state_node(*state, *access, dir, DiscardOptions{})));
  const auto totals = sweep();
  EXPECT_EQ(totals.files, 3u);
  EXPECT_EQ(totals.others, 2u);
  // All five nodes go in a single batch, not one batch per node or per folder.
  EXPECT_EQ(state->freed_batches.load(), 1u);
  for (NodeId id = dir; id < dir + 5; ++id) EXPECT_FALSE(in_use(id)) << id;
  EXPECT_TRUE(in_use(keep));
  // The block's own marker has to be cleared along with the slots.
  EXPECT_FALSE(block(0)->content.holds_discarded);
  EXPECT_EQ(sweep().files, 0u);
  // Freed slots are handed out again, latest freed first.
  EXPECT_LT(add(ROOT_NODE, "again"), dir + 5);
}

TEST_F(NodeSweepTest, NestedDetachedNodesAreFreedOnce) {
  const NodeId dir = subtree();
  const NodeId sub = dir + 3;
  ASSERT_TRUE(run(discard_state_node(*state, *access, dir, DiscardOptions{})));
  // Flagged inside the detached subtree: both walks reach `sub` and `c`.
  poke(sub, [](Node& n) { n.flags |= Discarded; });
  const auto totals = sweep();
  // 3 files and 2 others; counting `sub` and `c` once per walk would give 7.
  EXPECT_EQ(totals.files + totals.others, 5u);
}

TEST_F(NodeSweepTest, ADetachedNodeWhoseSubtreeCannotBeReadStaysForTheNextSweep) {
  const NodeId dir = subtree();
  const NodeId sub = dir + 3;
  const NodeId c = dir + 4;
  ASSERT_TRUE(run(discard_state_node(*state, *access, dir, DiscardOptions{})));
  // A child in a block the tree does not have: the walk cannot read it.
  poke(sub, [](Node& n) { n.child = make_node_id(7, 0); });
  // The sweep itself succeeds, but keeps the whole subtree, including a and b, which it could
  // read. Freeing part of it would leave the remaining nodes with links to reusable slots.
  const auto kept = sweep();
  EXPECT_EQ(kept.files + kept.others, 0u);
  for (NodeId id = dir; id <= c; ++id) EXPECT_TRUE(in_use(id)) << id;
  // The marker stays set while a discarded node remains in the block, and the batch counter does
  // not move.
  EXPECT_TRUE(block(0)->content.holds_discarded);
  EXPECT_EQ(state->freed_batches.load(), 0u);
  // With the child link back in place the next sweep needs no new discard: the flag left on `dir`
  // is enough to free all five.
  poke(sub, [&](Node& n) { n.child = c; });
  const auto freed = sweep();
  EXPECT_EQ(freed.files, 3u);
  EXPECT_EQ(freed.others, 2u);
  for (NodeId id = dir; id <= c; ++id) EXPECT_FALSE(in_use(id)) << id;
}

TEST_F(NodeSweepTest, PendingReleasesAreFreedAndADamagedOneStaysQueued) {
  const NodeId dir = subtree();
  auto queue = std::make_shared<PendingReleaseQueue>();
  state->pending_release.store(queue);
  // This node carries no Discarded flag, so being queued is the only reason it is freed. Its
  // parent `dir` is not part of the release.
  queue->push(dir + 3);  // sub and c
  const auto totals = sweep();
  EXPECT_EQ(totals.files, 1u);
  EXPECT_EQ(totals.others, 1u);
  EXPECT_FALSE(in_use(dir + 4));
  const NodeId damaged = subtree();
  // 999 is not the folder this node was added under, so the walk down from `damaged` meets a
  // parent link that contradicts it.
  poke(damaged + 3, [](Node& n) { n.parent = 999; });
  queue->push(damaged);
  auto failed = run(sweep_detached_nodes(*state, *access));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error_set::InvalidNodeHierarchy>());
  // The failed id is back in the queue exactly once, while the release that succeeded earlier is
  // gone from it.
  EXPECT_EQ(queue->drain(), std::vector<NodeId>{damaged});
  EXPECT_TRUE(in_use(damaged));
}

TEST_F(NodeSweepTest, PendingReleasesSurviveASweepDroppedWhileALoadWaits) {
  const NodeId dir = subtree();
  // The state is opened again from the store so that block 0 is not in memory yet; a sweep over
  // the original state would find the block loaded and never wait for the load lock.
  auto reopened = run(open_state_header(*access, store()));
  ASSERT_TRUE(reopened);
  State& stored = **reopened;
  ASSERT_TRUE(run(load_state_tree_header(stored, *access)));
  auto queue = std::make_shared<PendingReleaseQueue>();
  stored.pending_release.store(queue);
  queue->push(dir);
  // The held load lock parks the walk on block 0; the executor then goes
  // away without resuming it, destroying the sweep's frame.
  auto held = stored.block_load_lock(0).try_lock();
  ASSERT_TRUE(held);
  // Declared outside the inner scope because the completion handler holds a reference to it, and
  // that handler lives as long as the context.
  bool finished = false;
  {
    asio::io_context context;
    asio::co_spawn(context, sweep_detached_nodes(stored, *access), [&](std::exception_ptr, auto) { finished = true; });
    // `poll` runs what is ready and returns. `run` would block here, since the sweep waits for a
    // lock this thread holds.
    context.poll();
    ASSERT_FALSE(finished);
    // Releasing the lock can at most make the sweep ready to resume; nothing polls the context
    // again, so it is destroyed while still suspended.
    held.reset();
  }
  EXPECT_FALSE(finished);
  EXPECT_EQ(queue->drain(), std::vector<NodeId>{dir});
}

// Adds the two states a commit works with: the inherited `state` becomes the new one, and
// `current` is the one it is compared with.
class CommitFinishTest : public NodeSweepTest {
 protected:
  SharedState current = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  // The operation shares `state` and `current` by pointer, so changes a test makes to them after
  // this call are still seen by the commit.
  CommitOperation operation() {
    CommitOperation op;
    op.new_state = state;
    op.current_state = current;
    op.access = access;
    op.metadata = {1, 2, 3};
    return op;
  }
  // Changes the first byte of the tree's root address, which is what makes two trees count as
  // different here. The tests apply it to `state` only, and the tree must already exist because
  // the pointer is dereferenced.
  void set_root_hash(State& s, std::uint8_t tag) {
    std::unique_lock table(s.table_lock);
    s.table.tree->reserved_address[0] = tag;
  }
};

TEST_F(CommitFinishTest, AnIdenticalTreeIsRefusedUnlessForced) {
  // Adding a node does not touch the root address, so the comparison still finds both trees
  // identical.
  add(ROOT_NODE, "a");
  ASSERT_TRUE(run(load_state_tree_header(*current, *access)));
  auto op = operation();
  auto r = run(commit_sweep_and_store_state(op));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error_set::NodeNotFound>());
  EXPECT_TRUE(op.refused_identical_tree);
  // The same operation is reused, so the commit also has to reset the refusal mark left by the
  // previous attempt.
  op.force = true;
  EXPECT_TRUE(run(commit_sweep_and_store_state(op)));
  EXPECT_FALSE(op.refused_identical_tree);
  // An unknown header flag skips the comparison (and is cleared).
  state->update_header([](StateHeader& h) { h.flags |= 0x8; });
  op.force = false;
  EXPECT_TRUE(run(commit_sweep_and_store_state(op)));
  // The mask 0x1C covers 0x4, 0x8 and 0x10, and so includes the 0x8 set above.
  EXPECT_EQ(state->header().flags & 0x1C, 0u);
}

TEST_F(CommitFinishTest, TheStateIsSweptAndStoredWithItsMetadata) {
  const NodeId dir = subtree();
  ASSERT_TRUE(run(discard_state_node(*state, *access, dir, DiscardOptions{})));
  set_root_hash(*state, 1);
  ASSERT_TRUE(run(load_state_tree_header(*current, *access)));
  // A nonzero value, so that finding zeros in the stored header later proves the commit cleared
  // the field.
  state->update_header([](StateHeader& h) { h.link_merge_state[0] = 9; });
  auto op = operation();
  bool steps[2] = {false, false};
  // Both steps are optional: the identical-tree test leaves them unset and still commits. The
  // coroutine reaches `steps` through its closure, which `op` keeps alive until the commit has
  // run.
  op.fragment_files_and_rehash_tree = [&](CommitOperation&) -> asio::awaitable<StateResult<void>> {
    steps[0] = true;
    co_return StateResult<void>{};
  };
  op.weave_branch_history = [&](CommitOperation&) -> asio::awaitable<StateResult<void>> {
    steps[1] = true;
    co_return StateResult<void>{};
  };
  auto address = run(commit_sweep_and_store_state(op));
  ASSERT_TRUE(address) << address.error().display();
  EXPECT_TRUE(steps[0] && steps[1]);
  EXPECT_FALSE(in_use(dir));
  // Reading back from the returned address checks what was stored, not the state still in memory.
  auto reopened = run(open_state_header(*access, *address));
  ASSERT_TRUE(reopened);
  const StateHeader header = (*reopened)->header();
  EXPECT_TRUE(is_zero_hash(header.link_merge_state));
  auto metadata = run(poll_read_immutable_data(*access, header.revision_metadata, std::nullopt));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata, (std::vector<std::uint8_t>{1, 2, 3}));
}

// The limit of 1,048,576 bytes (1024 * 1024) is inclusive: exactly that many are stored, one more
// is refused. Empty metadata succeeds with the zero hash.
TEST_F(CommitFinishTest, MetadataUpToTheLimitIsStoredAndLargerIsOversized) {
  auto empty = run(poll_write_metadata(*access, std::vector<std::uint8_t>{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(is_zero_hash(*empty));
  const std::vector<std::uint8_t> whole(1'048'576, 7);
  auto stored = run(poll_write_metadata(*access, whole));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(run(poll_read_immutable_data(*access, *stored, std::nullopt)).value_or(std::vector<std::uint8_t>{}), whole);
  auto over = run(poll_write_metadata(*access, std::vector<std::uint8_t>(1'048'577, 7)));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is<error_set::Oversized>());
  EXPECT_EQ(over.error().display(),
            "Oversized: metadata size 1048577 exceeds 1048576 byte limit; store large values as separate blobs and "
            "reference them via hash");
}

TEST_F(CommitFinishTest, AParkedNodeNeverReachesARevision) {
  const NodeId home = add(ROOT_NODE, "home", false);
  const NodeId away = add(ROOT_NODE, "away", false);
  const NodeId f = add(home, "f", true, 0, identity(4));
  // Stored before the move, so the base still records `f` under `home`, which is where the return
  // tries to put it.
  const Hash32 base = store();
  ASSERT_TRUE(run(relocate_node(*state, *access, f, away, std::nullopt, NodeFlagUpdate::none())));
  poke(f, [](Node& n) { n.flags |= DirtyMove; });
  // A second "f" takes the old name in `home`, so the moved node cannot go back under it and is
  // parked under a temporary name.
  add(home, "f", true, DirtyModify);
  auto back = run(return_dirty_move(*state, *access, base, f, false));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->outcome, DirtyMoveReturn::Parked);
  // Makes the trees differ; otherwise the commit could be refused as identical and hide the check
  // for parked nodes.
  set_root_hash(*state, 1);
  ASSERT_TRUE(run(load_state_tree_header(*current, *access)));
  auto op = operation();
  auto r = run(commit_sweep_and_store_state(op));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Commit refused: node " + std::to_string(f) + " is still parked as " +
                                     returning_temp_name(f)),
            std::string::npos);
  // Discarding the parked node lets the commit through.
  ASSERT_TRUE(run(discard_unstaged_move(*state, *access, f)));
  EXPECT_TRUE(run(commit_sweep_and_store_state(op)));
}

TEST(WriteTrackerTest, ProgressIsEvent113) {
  storage::EventChannel channel = storage::make_event_channel();
  auto context = std::make_shared<storage::ExecutionContext>();
  context->event_sender = channel.handle();
  // Makes `context` current for the rest of the test; `report_progress` is given no channel and
  // finds the sender through it.
  storage::ExecutionContextScope scope(context);
  std::array<std::uint8_t, 16> value{};
  value[0] = 7;
  value[4] = 2;
  value[8] = 1;
  // Counts past one byte arrive whole.
  for (const std::uint32_t count : {3u, 256u, 70'000u, 0xFFFF'FFFFu}) {
    WriteTracker::with_event_progress()->report_progress(value, count);
    auto message = channel.receiver.try_receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->event.kind, 113u);
    const auto* payload = message->event.payload_as<storage::CommitWriteProgressEvent>();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->value, value);
    EXPECT_EQ(payload->count, count);
  }
}

}  // namespace
}  // namespace vossel::state
