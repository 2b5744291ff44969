// In-place edits of node records on real states over a real local store.

#include "vossel/stage/node_edit.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "edit_fixture.hpp"
#include "vossel/state/node_discard.hpp"

namespace vossel::stage {
namespace {

using namespace state;
using state::test::EditFixture;

class NodeEditTest : public EditFixture {
 protected:
  // A stored tree reopened, so its blocks start clean: dir/{a, b}, other/.
  void SetUp() override {
    // A new state each time, because the stale-node test calls SetUp() again for every case.
    state = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    dir = add(ROOT_NODE, "dir", false);
    a = add(dir, "a", true, 0, identity(1));
    b = add(dir, "b", true, 0, identity(2));
    other = add(ROOT_NODE, "other", false);
    const Hash32 address = store();
    state = run(open_state_header(*access, address)).value();
  }

  // Counts the entries instead of looking for one, so that a block queued twice shows up as 2. The
  // table is read under its shared lock.
  std::size_t queued_entries(std::uint32_t index) {
    std::shared_lock guard(state->table_lock);
    std::size_t n = 0;
    for (const auto& d : state->table.dirty) n += d.index == index ? 1 : 0;
    return n;
  }

  NodeId dir = 0, a = 0, b = 0, other = 0;
};

TEST_F(NodeEditTest, EditsWriteTheirFieldsAndQueueTheBlockOnce) {
  const Node before_b = node(b);
  ASSERT_EQ(queued_entries(0), 0u);
  const NodeAddress address = identity(9);
  // Parent and name hash are passed as the caller last read them; the edit goes through only while
  // the node still has both.
  ASSERT_TRUE(update_node_record_in_place(*state, block(0), a, dir, node(a).name_hash, address, 77, 1));
  // b lies in the same block as a, so this second edit must find the block queued already and add
  // no entry.
  ASSERT_TRUE(update_node_size_and_mode_in_place(*state, block(0), b, dir, before_b.name_hash, 12, 1));

  EXPECT_EQ(node(a).address, address);
  EXPECT_EQ(node(a).size, 77u);
  EXPECT_EQ(node(a).mode, 1);
  EXPECT_EQ(node(b).size, 12u);
  EXPECT_EQ(node(b).mode, 1);
  EXPECT_EQ(node(b).address, before_b.address);  // only size and mode
  EXPECT_TRUE(block_dirty(0));
  EXPECT_EQ(queued_entries(0), 1u);

  // The edit reaches the stored state.
  const Hash32 stored = store();
  // Reopened from the new address, so the values below come from what was written and not from the
  // edited blocks in memory.
  state = run(open_state_header(*access, stored)).value();
  EXPECT_EQ(node(a).size, 77u);
  EXPECT_EQ(node(b).size, 12u);
}

// A node discarded, moved or renamed after the caller read it is not edited,
// and the caller learns it.
TEST_F(NodeEditTest, AStaleNodeIsNotFoundAndKeepsItsRecord) {
  struct Case {
    const char* name;
    // The lambdas capture the fixture, so a and other are read when the change runs, after SetUp()
    // has assigned them anew.
    std::function<void()> change;
    bool record_stays;  // a discarded file's slot is freed: no record to compare
  };
  const Case cases[] = {
      {"moved", [&] { ASSERT_TRUE(run(relocate_node(*state, *access, a, other, std::nullopt, NodeFlagUpdate::none()))); },
       true},
      {"renamed", [&] { ASSERT_TRUE(run(rename_node(*state, *access, a, "renamed"))); }, true},
      {"discarded", [&] { ASSERT_TRUE(run(discard_state_node(*state, *access, a, DiscardOptions{}))); }, false},
  };
  for (const Case& c : cases) {
    SetUp();
    SCOPED_TRACE(c.name);
    const Node read = node(a);
    c.change();
    const Node now = node(a);
    // Uses the parent and name hash from before the change. After the move the parent is `other`
    // and no longer `dir`; after the rename the hash differs; either is enough to refuse the edit.
    auto record = update_node_record_in_place(*state, block(0), a, read.parent, read.name_hash, identity(5), 5, 1);
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().is<error_set::NodeNotFound>());
    EXPECT_EQ(record.error().display(), "Node not found");
    auto sized = update_node_size_and_mode_in_place(*state, block(0), a, read.parent, read.name_hash, 5, 1);
    ASSERT_FALSE(sized);
    EXPECT_TRUE(sized.error().is<error_set::NodeNotFound>());
    if (c.record_stays) {
      EXPECT_EQ(node(a), now);
    }
  }
}

TEST_F(NodeEditTest, LinkUpdatesChangeOnlyTheTarget) {
  NodeAddress target = identity(3);
  target[47] = 0x77;  // the identifier part
  const NodeId link = add(dir, "lib", false, node_flags::Link, target);
  Hash32 pin{};
  pin.fill(0xEE);

  // A pin replaces the first 32 bytes of the address; the bytes from 32 on, which hold the
  // identifier, must stay.
  ASSERT_TRUE(update_node_in_place(*state, block(block_index_of(link)), link, LinkTargetUpdate{pin, 0, {}}));
  const Node pinned = node(link);
  EXPECT_TRUE(std::equal(pin.begin(), pin.end(), pinned.address.begin()));
  EXPECT_TRUE(std::equal(target.begin() + 32, target.end(), pinned.address.begin() + 32));

  NodeAddress full = identity(4);
  // Without a pin the child and the whole address are taken instead; the size is left as it was.
  ASSERT_TRUE(update_node_in_place(*state, block(block_index_of(link)), link, LinkTargetUpdate{std::nullopt, 42, full}));
  EXPECT_EQ(node(link).child, 42u);
  EXPECT_EQ(node(link).address, full);
  EXPECT_EQ(node(link).size, pinned.size);

  auto not_link = update_node_in_place(*state, block(0), a, LinkTargetUpdate{pin, 0, {}});
  ASSERT_FALSE(not_link);
  EXPECT_EQ(not_link.error().display(), "invalid arguments: node " + std::to_string(a) + " is not a link");

  poke(link, [](Node& n) { n.flags |= node_flags::Discarded; });
  auto discarded = update_node_in_place(*state, block(block_index_of(link)), link, LinkTargetUpdate{pin, 0, {}});
  ASSERT_FALSE(discarded);
  EXPECT_TRUE(discarded.error().is<error_set::NodeNotFound>());
}

TEST(PathsOverlap, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  // Two paths overlap when they are equal or one is an ancestor of the other, and the empty path
  // is above everything. "a/bc" begins with "a/b" but not up to a slash, so it does not count; the
  // last pair shows the same for a prefix that cuts a UTF-8 character.
  const Case cases[] = {
      {"", "x/y", true},      {"a/b", "", true},      {"a/b", "a/b", true},  {"a/b", "a/b/c", true},
      {"a/b", "a/bc", false}, {"a/b", "a", true},     {"a/b", "b", false},   {"\xC3\xA9", "\xC3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(vossel_paths_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace vossel::stage
