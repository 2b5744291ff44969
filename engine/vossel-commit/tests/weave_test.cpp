/*
 * Checks how weave_branch_history fills the per-node history slots and the revision number of a
 * new state. A test builds parent states, stores them to get their hashes, and passes those hashes
 * to fresh() as the parents of the state under test. The weave then reads the parents back from
 * the same temporary store, guided by the delta blocks written with write_delta(). Results are
 * read from the file metadata blocks, where index 0 is branch history and index 1 is merge
 * history, and from captured log lines.
 */
#include "vossel/commit/weave.hpp"

#include <gtest/gtest.h>

#include "call_context.hpp"
#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/commit/commit_log.hpp"
#include "vossel/commit/delta_block.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {
namespace {

using namespace state;
using state::test::add_test_node;
using state::test::kRepository;
using state::test::poke_test_node;
using state::test::run_on_pool;
using vossel::testing::LogCapture;

// One history position of a node, gathered from the parallel arrays of NodeFileMetadata so that it
// compares as a single value. A default Slot stands for a position that holds no history.
struct Slot {
  Hash32 revision{};
  NodeId node = 0;
  std::uint16_t action = 0;
  std::uint16_t flags = 0;
  bool operator==(const Slot&) const = default;
};

class WeaveTest : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  // Declared after dir because its initializer uses the folder; members are destroyed in reverse
  // order, so this handle goes before the folder does.
  std::shared_ptr<const StoreAccess> access = local_store_access(state::test::open_store(dir / "store"), kRepository);

  // A zero hash means the parent is absent, so fresh() has no parents and fresh(parent) has no
  // second one.
  SharedState fresh(const Hash32& parent = {}, const Hash32& other = {}) {
    auto s = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    s->update_header([&](StateHeader& h) {
      h.base_state = parent;
      h.second_state = other;
    });
    return s;
  }
  NodeId add(State& s, const char* name, NodeId parent, std::uint16_t flags) {
    return add_test_node(s, *access, name, parent, flags);
  }
  // Overwrites the address from byte 32 on and leaves the earlier bytes alone. Giving nodes of two
  // states the same tag makes these address tails equal.
  void identify(State& s, NodeId id, std::uint8_t tag) {
    poke_test_node(s, *access, id, [&](Node& n) { std::fill(n.address.begin() + 32, n.address.end(), tag); });
  }
  // The entries keep the order given. The ASSERT leaves only this helper on failure; the calling
  // test goes on.
  void write_delta(State& s, const std::vector<std::pair<NodeId, std::uint16_t>>& entries) {
    DeltaBuffer buffer;
    for (const auto& [node, flags] : entries) append_delta_entry(buffer, node, flags);
    auto written = run_on_pool(write_commit_delta_block(*access, s, buffer));
    ASSERT_TRUE(written) << written.error().display();
  }
  SharedFileMetadataBlock block_of(State& s, NodeId n) {
    return run_on_pool(get_file_metadata_block(s, *access, block_index_of(n))).value();
  }
  // Plants branch history without running a weave. On a parent this must come before store(), so
  // that the slot is part of what the weave reads back.
  void set_branch(State& s, NodeId n, const Slot& slot) {
    write_branch_history_slot(s, block_of(s, n), block_index_of(n), slot_of(n), slot.revision,
                              DeltaEntry{slot.node, 0, slot.action, slot.flags});
  }
  Hash32 store(State& s, std::uint64_t number) {
    // A state without a delta block gets an empty one, so that it can serve as a parent. A delta
    // written earlier is kept, which is why write_delta() comes before store().
    if (is_zero_hash(copy_loaded_tree_header(s).value_or(TreeHeader{}).delta_block)) write_delta(s, {});
    set_state_revision_number(s, number);
    s.mark_dirty();
    return run_on_pool(store_state(s, *access)).value();
  }
  Slot slot(State& s, NodeId n, int which) {
    const NodeFileMetadata r = read_node_file_metadata(*block_of(s, n), slot_of(n));
    return {r.revision[which], r.node[which], r.action[which], r.flags[which]};
  }
  StateResult<void> weave(State& s, WeaveOptions options = {}) {
    return run_on_pool(weave_branch_history(*access, s, options));
  }
};

TEST_F(WeaveTest, WithoutParentsTheStateIsNumberOneAndNothingIsLogged) {
  // Captures from trace level up, so the empty result covers the low-level messages too.
  LogCapture log(base::kLogTrace, kCommitLogTarget);
  auto s = fresh();
  ASSERT_TRUE(weave(*s));
  EXPECT_EQ(s->header().revision_number, 1u);
  EXPECT_NE(s->header().flags & kStateFlagDirty, 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WeaveTest, NumberIsOneMoreThanTheLargerParents) {
  const Hash32 parent = store(*fresh(), 7);
  const Hash32 other = store(*fresh(), 12);
  LogCapture log(base::kLogInfo, kCommitLogTarget);
  auto s = fresh(parent, other);
  ASSERT_TRUE(weave(*s));
  // max(7, 12) + 1 = 13; here the second parent decides.
  EXPECT_EQ(s->header().revision_number, 13u);
  EXPECT_EQ(log.count("Weaving 0 delta entries"), 2);
  EXPECT_FALSE(log.contains("Stored history"));
}

TEST_F(WeaveTest, BranchHistoryPointsChangedNodesAtTheParent) {
  auto p = fresh();
  const NodeId a = add(*p, "a", 0, node_flags::File);
  const NodeId b = add(*p, "b", 0, node_flags::File);
  const NodeId c = add(*p, "c", 0, node_flags::File);
  // Three cases in one delta: an add gives action Add, a delete gives no history, and modify with
  // merge gives action Keep with both flags. So three entries are woven but two nodes are stored.
  write_delta(*p, {{a, node_flags::StagedAdd}, {b, node_flags::StagedDelete},
                   {c, node_flags::StagedModify | node_flags::StagedMerge}});
  const Hash32 parent = store(*p, 4);

  auto s = fresh(parent);
  // Same names in the same order as in the parent, because the checks below use the parent's ids
  // a, b and c on this state.
  add(*s, "a", 0, node_flags::File);
  add(*s, "b", 0, node_flags::File);
  add(*s, "c", 0, node_flags::File);
  {
    // Merge history left from before: a branch write clears it.
    auto block = block_of(*s, a);
    // The inner scope ends this lock before the weave, which rewrites the same record.
    std::unique_lock guard(block->lock);
    NodeFileMetadata r = block->image.record(slot_of(a));
    r.revision[1] = Hash32{9};
    r.node[1] = 5;
    block->image.set_record(slot_of(a), r);
  }
  LogCapture log(base::kLogInfo, kCommitLogTarget);
  ASSERT_TRUE(weave(*s));
  EXPECT_EQ(slot(*s, a, 0), (Slot{parent, a, change_action::Add, change_flags::None}));
  EXPECT_EQ(slot(*s, a, 1), Slot{});
  EXPECT_EQ(slot(*s, b, 0), Slot{});
  EXPECT_EQ(slot(*s, c, 0), (Slot{parent, c, change_action::Keep, change_flags::Modify | change_flags::Merge}));
  EXPECT_EQ(s->header().revision_number, 5u);
  EXPECT_TRUE(log.contains("Weave branch history"));
  EXPECT_TRUE(log.contains("Weaving 3 delta entries"));
  EXPECT_TRUE(log.contains(base::kLogWarn, "Stored history for 2 nodes"));

  // The records reach the store with the state.
  const Hash32 address = run_on_pool(store_state(*s, *access)).value();
  auto reopened = run_on_pool(open_state_header(*access, address)).value();
  EXPECT_EQ(slot(*reopened, a, 0), (Slot{parent, a, change_action::Add, change_flags::None}));
  EXPECT_EQ(reopened->header().revision_number, 5u);

  // The call's output-holding flag keeps the count line back.
  LogCapture quiet(base::kLogInfo, kCommitLogTarget);
  // No nodes are added to this state, yet the slot of a is expected below: a branch write goes by
  // the parent's node id and needs no matching name here.
  auto again = fresh(parent);
  state::test::CallContext call;
  call.context->output_held = true;
  // Run through call rather than the weave() helper, since the flag sits in that call's context.
  ASSERT_TRUE(call.run(weave_branch_history(*access, *again, {})));
  EXPECT_FALSE(quiet.contains("Stored history"));
  EXPECT_EQ(slot(*again, a, 0), (Slot{parent, a, change_action::Add, change_flags::None}));
}

TEST_F(WeaveTest, MergeHistoryComesByPathFromTheOtherParent) {
  const Hash32 parent = store(*fresh(), 1);
  auto o = fresh();
  const NodeId o_docs = add(*o, "docs", 0, 0);
  const NodeId o_x = add(*o, "x", o_docs, node_flags::File);
  const NodeId o_y = add(*o, "y", o_docs, node_flags::File);
  const NodeId o_gone = add(*o, "gone", 0, node_flags::File);
  const Slot y_history{Hash32{7}, 11, change_action::Add, change_flags::Modify};
  set_branch(*o, o_y, y_history);
  // Of these four, only x gets a slot from this delta: gone has no path in the new state, the root
  // is skipped, and the delete of y leaves its first-pass slot standing.
  write_delta(*o, {{o_x, node_flags::StagedModify}, {o_gone, node_flags::StagedAdd},
                   {ROOT_NODE, node_flags::StagedModify}, {o_y, node_flags::StagedDelete}});
  const Hash32 other = store(*o, 12);

  auto s = fresh(parent, other);
  const NodeId docs = add(*s, "docs", 0, 0);
  // y is added before x, the reverse of the other parent, so the ids differ and only a match by
  // path finds the right nodes.
  const NodeId y = add(*s, "y", docs, node_flags::File);
  const NodeId x = add(*s, "x", docs, node_flags::File);
  ASSERT_NE(x, o_x);
  // The StagedMerge flag selects y for the first pass; x, merely modified, is left to the second.
  write_delta(*s, {{y, node_flags::StagedMerge}, {x, node_flags::StagedModify}});

  LogCapture log(base::kLogInfo, kCommitLogTarget);
  ASSERT_TRUE(weave(*s));
  // First pass: y takes the other parent's branch history of docs/y.
  EXPECT_EQ(slot(*s, y, 1), (Slot{y_history.revision, 11, change_action::Add, change_flags::Modify | change_flags::Merge}));
  EXPECT_EQ(slot(*s, y, 0), Slot{});
  // Second pass: x points at the other parent's node.
  EXPECT_EQ(slot(*s, x, 1), (Slot{other, o_x, change_action::Keep, change_flags::Modify | change_flags::Merge}));
  EXPECT_EQ(slot(*s, x, 0), Slot{});
  EXPECT_EQ(slot(*s, ROOT_NODE, 1), Slot{});
  EXPECT_EQ(log.count("Ignore weaving history for path that does not exist in current state: gone"), 1);
  EXPECT_TRUE(log.contains("Weave merge history"));
  EXPECT_TRUE(log.contains("Weaving 4 delta entries"));
  EXPECT_TRUE(log.contains(base::kLogWarn, "Stored history for 1 nodes"));
  // max(1, 12) + 1 = 13.
  EXPECT_EQ(s->header().revision_number, 13u);
}

TEST_F(WeaveTest, SelfParentMatchesNodesByCounterpart) {
  auto p = fresh();
  add(*p, "pad", 0, 0);
  const NodeId p_f = add(*p, "f", 0, node_flags::File);
  const NodeId p_h = add(*p, "h", 0, node_flags::File);
  identify(*p, p_h, 6);
  const Slot f_before{Hash32{3}, 8, change_action::Add, 0};
  const Slot h_before{Hash32{4}, 6, change_action::Copy, 0};
  set_branch(*p, p_f, f_before);
  set_branch(*p, p_h, h_before);
  write_delta(*p, {{p_f, node_flags::StagedModify}});
  const Hash32 parent = store(*p, 2);

  auto s = fresh(parent);
  // f and pad swap places compared with the parent while h stays third, so f changes its id and h
  // keeps it.
  const NodeId f = add(*s, "f", 0, node_flags::File);
  const NodeId pad = add(*s, "pad", 0, 0);
  const NodeId h = add(*s, "h", 0, node_flags::File);
  identify(*s, h, 6);
  ASSERT_NE(f, p_f);
  ASSERT_EQ(h, p_h);
  write_delta(*s, {{f, node_flags::StagedMerge}, {h, node_flags::StagedMerge}});

  LogCapture log(base::kLogInfo, kCommitLogTarget);
  ASSERT_TRUE(weave(*s, {.self_parent = true}));
  // f: both passes; the parent's entry (second pass) wins, naming the parent's id.
  EXPECT_EQ(slot(*s, f, 0), (Slot{parent, p_f, change_action::Keep, change_flags::Modify}));
  // h: the first pass alone copies the counterpart's branch slot.
  EXPECT_EQ(slot(*s, h, 0), h_before);
  // pad now has the id that f had in the parent, so an entry applied by raw id would show up here.
  EXPECT_EQ(slot(*s, pad, 0), Slot{});
  // Counts writes, not distinct nodes: f twice and h once.
  EXPECT_TRUE(log.contains(base::kLogWarn, "Stored history for 3 nodes"));
  EXPECT_EQ(s->header().revision_number, 3u);
}

TEST_F(WeaveTest, AnUnreadableParentEndsTheWeaveWithoutANumber) {
  // No state was stored under this hash, so reading the parent fails.
  const Hash32 missing{0xAB};
  auto s = fresh(missing);
  auto woven = weave(*s);
  ASSERT_FALSE(woven);
  EXPECT_TRUE(vossel::testing::has_context(
      woven.error(), "Failed deserializing parent state " + hex_lower(missing) + " when weaving history"));
  // The number is still at its initial 0, so a failed weave does not leave a state that looks
  // numbered.
  EXPECT_EQ(s->header().revision_number, 0u);
}

}  // namespace
}  // namespace vossel::commit
