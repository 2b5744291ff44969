/*
 * Checks how changed states that are linked into other states get stored, and how their new
 * addresses are written back into the parents. The tests build contexts that wrap a state, hang
 * link nodes below the root and queue them as pending, then flush the outermost context. The flush
 * works through nested contexts from the inside out, since storing a child changes its parent.
 * Further tests cover a linked state that was already a revision, a change of base state, and a
 * context without write access.
 */
#include <gtest/gtest.h>

#include "edit_fixture.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_marks.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {
namespace {

using test::EditFixture;
using namespace node_flags;

class DirtyLinksTest : public EditFixture {
 protected:
  // A stored state holding one file, opened again from its address.
  SharedState stored_state(const std::string& name, std::uint64_t revision = 0) {
    auto s = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    Node record;
    record.flags = File;
    record.name_hash = hash_node_name(name);
    EXPECT_TRUE(run(attach_child_node(*s, *access, ROOT_NODE, record, name)));
    // The revision goes into the header before the store, so it is part of the record behind the
    // returned address.
    s->update_header([&](StateHeader& h) { h.revision_number = revision; });
    auto address = run(store_state(*s, *access));
    EXPECT_TRUE(address);
    return run(open_state_header(*access, address.value_or(Hash32{}))).value();
  }
  Hash32 address_of(const State& s) {
    // The table address is guarded by this lock. The return value is copied out before the lock is
    // released.
    std::shared_lock table(s.table_lock);
    return s.table.address;
  }
  // A link node in `parent` with its list entry, pending in `context`.
  PendingLink pend(DirtyTrackingContext& context, const std::string& name, std::shared_ptr<DirtyTrackingContext> nested,
                   std::uint8_t id) {
    State& parent = *context.state;
    Node record;
    record.flags = Link;
    record.name_hash = hash_node_name(name);
    // The id given by the attach is used for both the link entry and the pending link. The two
    // must agree, because the entry is later looked up by link id and node together.
    const NodeId node = run(attach_child_node(parent, *access, ROOT_NODE, record, name)).value();
    StateLink entry;
    // This one byte is all that separates link ids here, so links in one test need different
    // values.
    entry.link_id[0] = id;
    entry.local_node = node;
    EXPECT_TRUE(run(add_state_link(parent, *access, entry)));
    PendingLink link{entry.link_id, {}, node, std::move(nested)};
    context.add_pending(link);
    return link;
  }
  std::shared_ptr<DirtyTrackingContext> context_of(SharedState s) {
    auto c = std::make_shared<DirtyTrackingContext>();
    c->state = std::move(s);
    c->access = access;
    c->write_access = true;
    return c;
  }
  // A failed read throws from `value()` and fails the test at once.
  Node read(State& s, NodeId id) { return run(read_state_node(s, *access, id)).value(); }
};

TEST_F(DirtyLinksTest, NestedLinksAreStoredAndPinnedInnermostFirst) {
  auto inner = context_of(stored_state("inner.txt"));
  auto middle = context_of(stored_state("middle.txt"));
  auto outer = context_of(state);
  auto clean = context_of(stored_state("clean.txt"));
  const PendingLink middle_link = pend(*outer, "middle", middle, 1);
  const PendingLink clean_link = pend(*outer, "clean", clean, 2);
  const PendingLink inner_link = pend(*middle, "inner", inner, 3);
  // The address is taken before the flush, to show afterwards that the clean state was not stored
  // again.
  const Hash32 clean_before = address_of(*clean->state);
  // The marking changed the innermost state only.
  ASSERT_TRUE(run(mark_node_and_ancestors(*inner->state, *access,
                                          MarkRequest{1, std::nullopt, MarkPart{DirtyModify, false}, std::nullopt})));

  // The order matters. The inner state is stored first and its new address goes into the middle
  // state's link node. That changes the middle state, so it is stored next, and its new address
  // goes into the outer state. Storing the middle one first would leave it pointing at the old
  // inner state.
  ASSERT_TRUE(run(flush_dirty_links(*outer)));
  const Hash32 inner_address = address_of(*inner->state);
  const Hash32 middle_address = address_of(*middle->state);
  const Node inner_pin = read(*middle->state, inner_link.link_node);
  // The range is that of the hash, so just the leading bytes of the node's address field are
  // compared.
  EXPECT_TRUE(std::equal(inner_address.begin(), inner_address.end(), inner_pin.address.begin()));
  EXPECT_EQ(inner_pin.flags & Dirty, Dirty);
  const Node middle_pin = read(*outer->state, middle_link.link_node);
  EXPECT_TRUE(std::equal(middle_address.begin(), middle_address.end(), middle_pin.address.begin()));
  auto entry = run(find_state_link(*state, *access, middle_link.link_id, middle_link.link_node));
  ASSERT_TRUE(entry);
  // The address is kept in two places, the link node and the link entry, and the flush must update
  // both.
  EXPECT_EQ(entry->signature, middle_address);
  // The clean link is neither stored nor re-pinned.
  EXPECT_EQ(address_of(*clean->state), clean_before);
  // Comparing the whole flags value, not one bit, shows that no dirty mark was added either.
  EXPECT_EQ(read(*state, clean_link.link_node).flags, Link);
  EXPECT_TRUE(run(flush_dirty_links(*outer)));  // the list was taken
}

TEST_F(DirtyLinksTest, ACommittedLinkedStateIsStoredAsANewStateOnItsRevision) {
  auto linked = context_of(stored_state("r.txt", 12));
  // The flush gives the state a new address, so the old one has to be saved first to compare with
  // the base.
  const Hash32 revision = address_of(*linked->state);
  // The metadata and the second address are made non-zero so that the checks for zero below prove
  // they were cleared. These header edits are also the change that gives the flush something to
  // store.
  linked->state->update_header([](StateHeader& h) { h.revision_metadata[0] = 4; });
  set_second_state_address(*linked->state, Hash32{7});
  auto outer = context_of(state);
  pend(*outer, "lnk", linked, 1);
  ASSERT_TRUE(run(flush_dirty_links(*outer)));
  const StateHeader h = linked->state->header();
  // Revision 12 becomes 0, and the address of revision 12 becomes the base, so the state now
  // counts as uncommitted work on top of it.
  EXPECT_EQ(h.revision_number, 0u);
  EXPECT_EQ(h.base_state, revision);
  EXPECT_TRUE(is_zero_hash(h.revision_metadata));
  EXPECT_TRUE(is_zero_hash(h.second_state));
  EXPECT_EQ(h.flags & kStateFlagSecondAddress, 0u);
}

TEST_F(DirtyLinksTest, BasingOnItselfAnUncommittedStateChangesNothing) {
  auto s = stored_state("a");
  const Hash32 address = address_of(*s);
  const StateHeader before = s->header();
  // The state has revision 0, so its own address is no revision to build on. Neither the header
  // nor the dirty mark may change, while a different address below changes both.
  base_state_on_reference(*s, address);
  EXPECT_EQ(s->header(), before);
  EXPECT_FALSE(s->dirty());
  base_state_on_reference(*s, Hash32{3});
  EXPECT_EQ(s->header().base_state, Hash32{3});
  EXPECT_TRUE(s->dirty());
}

TEST_F(DirtyLinksTest, WithoutWriteAccessPendingLinksAreRefused) {
  auto outer = context_of(state);
  outer->write_access = false;
  // With nothing pending there is nothing to write, so the missing write access does not matter
  // yet.
  EXPECT_TRUE(run(flush_dirty_links(*outer)));
  // The link has no nested context. Being in the pending list is enough for the refusal.
  pend(*outer, "lnk", nullptr, 1);
  auto r = run(flush_dirty_links(*outer));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("dirty requires write access"), std::string::npos);
}

}  // namespace
}  // namespace vossel::state
