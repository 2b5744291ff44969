#include <gtest/gtest.h>

#include <stdexcept>

#include "edit_fixture.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/state/node_slots.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::EditFixture;
using namespace node_flags;

class NodeDiscardTest : public EditFixture {
 protected:
  StateResult<void> clear(NodeId id, ClearMode mode) { return run(clear_state_node(*state, *access, id, mode)); }
  StateResult<void> unlink(NodeId id, UnlinkMode mode) {
    FreedCounts counts;
    UnlinkBlockCache cache;
    const Node record = node(id);
    return run(unlink_discarded_node(*state, *access, id, record, block(block_index_of(id)), mode, counts, cache));
  }
};

TEST_F(NodeDiscardTest, ClearModesOnOneNode) {
  struct Case {
    std::uint16_t flags;
    ClearMode mode;
    std::uint16_t want;
  } cases[] = {
      {DirtyAdd, ClearMode::ClearDirty, 0},
      {0x58, ClearMode::ClearDirty, 0x50},
      {0x58, ClearMode::ClearStaged, 0x48},
      {0x50, ClearMode::ClearStaged, 0},
      {Discarded | 0x58, ClearMode::ClearStaged, Discarded | 0x48},
  };
  const NodeId a = add(ROOT_NODE, "a", false);
  for (const auto& c : cases) {
    poke(a, [&](Node& n) { n.flags = c.flags; });
    ASSERT_TRUE(clear(a, c.mode));
    EXPECT_EQ(node(a).flags, c.want) << std::hex << c.flags;
  }
}

TEST_F(NodeDiscardTest, ClearingWalksUpToTheFirstAncestorWithADirtyChild) {
  const NodeId top = add(ROOT_NODE, "top", false, Dirty);
  const NodeId mid = add(top, "mid", false, Dirty);
  const NodeId other = add(top, "other", true, DirtyModify);
  const NodeId low = add(mid, "low", false, Dirty | StagedAdd);
  const NodeId leaf = add(low, "leaf", true, DirtyModify);
  poke(ROOT_NODE, [](Node& n) { n.flags = Dirty; });
  ASSERT_TRUE(clear(leaf, ClearMode::ClearDirty));
  EXPECT_EQ(node(leaf).flags, File);
  // A staged directory loses only its Dirty bit, and the walk goes on.
  EXPECT_EQ(node(low).flags, StagedAdd);
  EXPECT_EQ(node(mid).flags, 0);
  EXPECT_EQ(node(top).flags, Dirty);  // `other` is still dirty
  ASSERT_TRUE(clear(other, ClearMode::ClearDirty));
  EXPECT_EQ(node(top).flags, 0);
  EXPECT_EQ(node(ROOT_NODE).flags, Dirty);  // never touched
  // A directory with a discarded child stays dirty.
  const NodeId d = add(ROOT_NODE, "d", false, Dirty);
  const NodeId gone = add(d, "gone");
  poke(gone, [](Node& n) { n.flags |= Discarded; });
  ASSERT_TRUE(clear(d, ClearMode::RecheckAncestors));
  EXPECT_EQ(node(d).flags, Dirty);
}

TEST_F(NodeDiscardTest, UnlinkFirstAndMiddleChildren) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  const NodeId a = add(dir, "a");
  const NodeId b = add(dir, "b");
  const NodeId c = add(dir, "c");  // chain: c, b, a
  ASSERT_TRUE(unlink(c, UnlinkMode::FlagDiscarded));
  EXPECT_EQ(children(dir), (std::vector<NodeId>{b, a}));
  EXPECT_TRUE(node(c).is_discarded());
  EXPECT_TRUE(block(0)->content.holds_discarded);
  ASSERT_TRUE(unlink(b, UnlinkMode::FreeSlot));
  EXPECT_EQ(children(dir), (std::vector<NodeId>{a}));
  EXPECT_EQ(block(0)->content.image.free_count(), 1);
  // Not reachable from its parent: refused, nothing written.
  const NodeId stray = add(ROOT_NODE, "stray");
  poke(stray, [&](Node& n) { n.parent = dir; });
  auto r = unlink(stray, UnlinkMode::FlagDiscarded);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Discard hierarchy broken: node " + std::to_string(stray) + " (parent=" +
                                     std::to_string(dir) + ", sibling_in_node="),
            std::string::npos)
      << r.error().display();
  EXPECT_NE(r.error().display().find("flags=0x1) not in parent.child chain (observed: " + std::to_string(a) + ")"),
            std::string::npos);
  EXPECT_FALSE(node(stray).is_discarded());
}

// The loop is named by the node where the chain comes back, not by the node
// being unlinked: that one is not in the chain at all.
TEST_F(NodeDiscardTest, UnlinkingThroughALoopingChainNamesTheRepeatedNode) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  add(dir, "b");
  add(dir, "a");
  const NodeId first = node(dir).child;
  const NodeId second = node(first).sibling;
  poke(second, [first](Node& n) { n.sibling = first; });
  const NodeId stray = add(ROOT_NODE, "stray");
  poke(stray, [&](Node& n) { n.parent = dir; });
  auto r = unlink(stray, UnlinkMode::FlagDiscarded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Node " + std::to_string(second) + " has parent " + std::to_string(second) +
                                     " but was reached as a child of " + std::to_string(dir));
  EXPECT_FALSE(node(stray).is_discarded());
}

// The node in front of the one unlinked is damaged while nothing changes the
// chain: a retry would meet it again, so it is refused at once, with nothing
// written, in either mode.
TEST_F(NodeDiscardTest, ADamagedNodeInFrontRefusesTheUnlink) {
  enum class Damage { ForeignParent, Discarded };
  const struct {
    Damage damage;
    UnlinkMode mode;
  } cases[] = {
      {Damage::ForeignParent, UnlinkMode::FlagDiscarded},
      {Damage::ForeignParent, UnlinkMode::FreeSlot},
      {Damage::Discarded, UnlinkMode::FlagDiscarded},
      {Damage::Discarded, UnlinkMode::FreeSlot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.damage) * 10 + static_cast<int>(c.mode));
    const NodeId dir = add(ROOT_NODE, "dir", false);
    const NodeId other = add(ROOT_NODE, "other", false);
    const NodeId a = add(dir, "a");
    const NodeId b = add(dir, "b");
    const NodeId top = add(dir, "c");  // chain: c, b, a
    if (c.damage == Damage::ForeignParent)
      poke(b, [other](Node& n) { n.parent = other; });
    else
      poke(b, [](Node& n) { n.flags |= Discarded; });
    const Node before = node(b);
    auto r = unlink(a, c.mode);
    ASSERT_FALSE(r);
    if (c.damage == Damage::ForeignParent) {
      EXPECT_EQ(r.error().display(), "Node " + std::to_string(b) + " has parent " + std::to_string(other) +
                                         " but was reached as a child of " + std::to_string(dir));
    } else {
      EXPECT_TRUE(r.error().is<error_set::Internal>()) << r.error().debug();
      EXPECT_EQ(r.error().display(), "Discard met node " + std::to_string(b) + " below " + std::to_string(dir) +
                                         ", freed or taken already");
    }
    EXPECT_EQ(node(b), before);
    EXPECT_FALSE(node(a).is_discarded());
    EXPECT_EQ(node(top).sibling, b);
    state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  }
}

TEST_F(NodeDiscardTest, TheDiscardWalkGathersASubtreeWithATaskPerDirectory) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  add(dir, "a");
  add(dir, "b");
  const NodeId sub = add(dir, "sub", false);
  add(sub, "c");
  auto shared = std::make_shared<DiscardWalkShared>();
  ASSERT_TRUE(run(spawn_discard_walk_task(*state, *access, dir, node(dir).child, shared)));
  EXPECT_EQ(shared->entries.size(), 4u);
  EXPECT_EQ(shared->counts.files.load(), 3u);
  EXPECT_EQ(shared->counts.others.load(), 1u);
  EXPECT_EQ(shared->tasks.load(), 2u);

  ASSERT_TRUE(run(discard_state_node(*state, *access, dir, DiscardOptions{})));
  EXPECT_TRUE(node(dir).is_discarded());
  EXPECT_TRUE(children(ROOT_NODE).empty());
  EXPECT_TRUE(run(discard_state_node(*state, *access, dir, DiscardOptions{})));  // already discarded
}

TEST_F(NodeDiscardTest, AWalkMeetingAForeignChildFails) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  const NodeId a = add(dir, "a");
  poke(a, [](Node& n) { n.parent = 77; });
  auto r = run(spawn_discard_walk_task(*state, *access, dir, a, std::make_shared<DiscardWalkShared>()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error_set::InvalidNodeHierarchy>());
}

// A chain that still reaches a freed or grabbed slot is damaged: the walk
// must not hand that slot on as a node to delete.
TEST_F(NodeDiscardTest, AWalkMeetingADiscardedChildFails) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  add(dir, "a");
  const NodeId gone = add(dir, "gone");
  poke(gone, [](Node& n) { n.flags |= Discarded; });
  auto shared = std::make_shared<DiscardWalkShared>();
  auto r = run(spawn_discard_walk_task(*state, *access, dir, node(dir).child, shared));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error_set::Internal>()) << r.error().debug();
  EXPECT_EQ(r.error().display(), "Discard met node " + std::to_string(gone) + " below " + std::to_string(dir) +
                                     ", freed or taken already");
  EXPECT_TRUE(shared->entries.empty());
}


// Reads of the store throw once armed, as a faulty store would.
class ThrowingStorage final : public vossel::testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  std::atomic<bool> armed{false};
  F<store::StoredFragment> get_fragment(storage::Partition p, storage::Address a) override {
    if (armed) throw std::runtime_error("store fault");
    return inner_->get_fragment(p, a);
  }
  F<store::ReadIntoResult> read_payload_into(storage::Partition p, storage::Address a,
                                             std::span<std::uint8_t> b) override {
    if (armed) throw std::runtime_error("store fault");
    return inner_->read_payload_into(p, a, b);
  }
};

// On one thread the subtasks end in the order they were spawned: `broken`
// (a foreign child) fails before `unread` (whose child lies in a block that
// cannot be read) ends abnormally.
TEST_F(NodeDiscardTest, TheFirstSubtaskToFailDecidesTheWalksError) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  const NodeId unread = add(dir, "unread", false);
  const NodeId broken = add(dir, "broken", false);
  const NodeId foreign = add(broken, "x");
  poke(foreign, [](Node& n) { n.parent = 77; });
  NodeId last = INVALID_NODE;
  for (int i = 0; is_no_node(last) || block_index_of(last) == 0; ++i) last = add(unread, "f" + std::to_string(i));
  ASSERT_EQ(node(unread).child, last);
  const Hash32 stored = store();

  auto faulty = std::make_shared<ThrowingStorage>(access->store);
  auto faulty_access = local_store_access(faulty, test::kRepository);
  auto opened = run(open_state_header(*faulty_access, stored));
  ASSERT_TRUE(opened) << opened.error().display();
  SharedState reopened = *opened;
  auto held = run(get_state_node_block(*reopened, *faulty_access, 0));  // keeps block 0 in the table
  ASSERT_TRUE(held) << held.error().display();
  faulty->armed = true;

  auto walk = [&](NodeId first) {
    return test::run_on_pool(
        spawn_discard_walk_task(*reopened, *faulty_access, dir, first, std::make_shared<DiscardWalkShared>()), 1);
  };
  auto both = walk(broken);
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().is<error_set::InvalidNodeHierarchy>()) << both.error().debug();
  auto abnormal = walk(unread);
  ASSERT_FALSE(abnormal);
  EXPECT_TRUE(abnormal.error().is<error_set::Internal>()) << abnormal.error().debug();
  EXPECT_NE(abnormal.error().debug().find("Discard node task"), std::string::npos) << abnormal.error().debug();
}


// The walk throws on its own read after it has started a subtask: the throw
// becomes its failure and the subtask still ends before the walk does.
TEST_F(NodeDiscardTest, AThrowAfterASubtaskStartedWaitsForTheSubtask) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  const NodeId sub = add(dir, "sub", false);
  add(sub, "inside");
  NodeId far = INVALID_NODE;
  for (int i = 0; is_no_node(far) || block_index_of(far) == 0; ++i) far = add(ROOT_NODE, "f" + std::to_string(i));
  ASSERT_EQ(block_index_of(sub), 0u);
  poke(sub, [far](Node& n) { n.sibling = far; });  // the walk's next read lands in block 1
  const Hash32 stored = store();

  auto faulty = std::make_shared<ThrowingStorage>(access->store);
  auto faulty_access = local_store_access(faulty, test::kRepository);
  auto opened = run(open_state_header(*faulty_access, stored));
  ASSERT_TRUE(opened) << opened.error().display();
  SharedState reopened = *opened;
  auto held = run(get_state_node_block(*reopened, *faulty_access, 0));
  ASSERT_TRUE(held) << held.error().display();
  faulty->armed = true;

  auto shared = std::make_shared<DiscardWalkShared>();
  auto r = test::run_on_pool(spawn_discard_walk_task(*reopened, *faulty_access, dir, sub, shared), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error_set::Internal>()) << r.error().debug();
  EXPECT_EQ(shared->tasks.load(), 2u);  // the subtask ran to its end
  EXPECT_EQ(shared->entries.size(), 2u);  // "sub" and, from the subtask, "inside"
}

// A looping chain first -> second -> first is caught when the walk comes
// back to the node it remembered on its second step: the second one.
TEST_F(NodeDiscardTest, DiscardingAFolderWhoseChainLoopsNamesTheRepeatedNode) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  add(dir, "b");
  add(dir, "a");
  const NodeId first = node(dir).child;
  const NodeId second = node(first).sibling;
  ASSERT_FALSE(is_no_node(second));
  poke(second, [first](Node& n) { n.sibling = first; });
  auto r = run(discard_state_node(*state, *access, dir, DiscardOptions{}));
  ASSERT_FALSE(r);
  const auto* loop = r.error().get_if<error_set::InvalidNodeHierarchy>();
  ASSERT_NE(loop, nullptr) << r.error().display();
  EXPECT_EQ(loop->inner.node, second);
  EXPECT_EQ(loop->inner.expected_parent, dir);
  EXPECT_EQ(loop->inner.actual_parent, second);
}

TEST(NodeSlotRelease, ReleasedSlotsGoOnTheFreeStack) {
  struct Case {
    const char* what;
    std::uint32_t block_index;
    std::uint32_t high_water;
    std::uint32_t slot;
    std::uint32_t want_high_water;
    bool want_regained;
  };
  const Case cases[] = {
      {"last used slot of a later block", 1, 1, 0, 0, false},
      {"last used slot of block 0", 0, 2, 1, 1, false},
      {"a slot of a full block", 3, kSlotsPerBlock, 7, kSlotsPerBlock, true},
      {"a middle slot", 2, 3, 1, 3, false},
  };
  for (const Case& c : cases) {
    NodeBlockContent content(BlockImage::empty(c.block_index));
    for (std::uint32_t s = 0; s < c.high_water; ++s) {
      Node n;
      n.flags = File;
      n.child = 5;
      n.address[0] = 1;
      content.image.set_node(s, n);
    }
    content.image.set_high_water(c.high_water);
    free_node_slot_in_block(content, c.block_index, c.slot);
    EXPECT_EQ(content.image.high_water(), c.want_high_water) << c.what;
    EXPECT_EQ(content.regained_free_space, c.want_regained) << c.what;
    if (c.want_high_water > c.slot) {
      const Node freed = content.image.node(c.slot);
      EXPECT_EQ(freed.flags, Discarded) << c.what;
      EXPECT_EQ(freed.address, NodeAddress{}) << c.what;
      EXPECT_EQ(content.image.free_count(), 1) << c.what;
      EXPECT_EQ(content.image.free_head(), c.slot) << c.what;
      EXPECT_FALSE(is_slot_in_use(content.image, c.slot)) << c.what;
    }
  }
}

TEST_F(NodeDiscardTest, DiscardingALaterSiblingRelinksItsPredecessorInAnotherBlock) {
  const NodeId dir = add(ROOT_NODE, "dir", false);
  // The chain is newest first, so the node in slot 511 of block 0 follows
  // the first node of block 1.
  std::vector<NodeId> ids;
  while (ids.empty() || block_index_of(ids.back()) == 0) ids.push_back(add(dir, "f" + std::to_string(ids.size())));
  const NodeId first_of_block_1 = ids.back();
  const NodeId last_of_block_0 = ids[ids.size() - 2];
  ASSERT_EQ(node(first_of_block_1).sibling, last_of_block_0);
  ASSERT_TRUE(run(discard_state_node(*state, *access, last_of_block_0, DiscardOptions{})));
  EXPECT_EQ(node(first_of_block_1).sibling, ids[ids.size() - 3]);
  // Naming it again changes nothing.
  ASSERT_TRUE(run(discard_state_node(*state, *access, last_of_block_0, DiscardOptions{})));
  const auto left = children(dir);
  EXPECT_EQ(left.size(), ids.size() - 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), last_of_block_0), 0);
  // The first child: the parent's own link is rewritten.
  ASSERT_TRUE(run(discard_state_node(*state, *access, first_of_block_1, DiscardOptions{})));
  EXPECT_EQ(node(dir).child, ids[ids.size() - 3]);
}

}  // namespace
}  // namespace vossel::state
