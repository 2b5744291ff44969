/*
 * Checks how the children of a folder are listed as entries, ids or name hashes, how lists are
 * cleaned of repeats, and how staged files are counted below a folder. The fixture builds a small
 * tree in one state through `add`, and `edit` overwrites single node records to set up hidden
 * entries or broken links between nodes. Listings can cross a link into another state, which the
 * opener supplies. Listing problems come back as errors, while the staged count reports them
 * through its `complete` flag and keeps what it has counted.
 */
#include "vossel/state/child_collections.hpp"

#include <gtest/gtest.h>

#include "one_store_state.hpp"
#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::state {
namespace {

using test::kRepository;
using test::run_on_pool;
namespace nf = node_flags;

class ChildCollectionsTest : public ::testing::Test, protected test::OneStoreState {
 protected:

  NodeId add(const std::string& name, NodeId parent, bool file, std::uint16_t flags = 0, NodeAddress address = {},
             NodeId link_start = 0) {
    auto id = run_on_pool(test::add_node(*state, *access, name, parent, file, flags, address, link_start));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(INVALID_NODE);
  }
  // Reads a node, lets the callback change the copy and writes it back, all under the block's
  // lock. It updates no other node, so a test can make records that contradict each other.
  void edit(NodeId id, const std::function<void(Node&)>& change) {
    auto block = run_on_pool(get_state_node_block(*state, *access, block_index_of(id))).value();
    std::unique_lock guard(block->lock);
    Node n = block->content.image.node(slot_of(id));
    change(n);
    block->content.image.set_node(slot_of(id), n);
  }
  StateResult<ChildEntryList> entries(NodeId node, bool keep = false, bool follow = false) {
    return run_on_pool(collect_child_entries(*state, *access, node, keep, follow, opener));
  }
  static std::vector<NodeId> ids_of(const std::vector<ChildEntry>& list) {
    std::vector<NodeId> out;
    for (const auto& e : list) out.push_back(e.node);
    return out;
  }
};

TEST_F(ChildCollectionsTest, UndisturbedListingsKeepChainOrder) {
  // Attaching puts a child first: chain order is c, b, a.
  const NodeId a = add("a", 0, true);
  const NodeId b = add("b", 0, false, nf::StagedAdd);
  const NodeId c = add("c", 0, true, nf::DirtyModify);

  auto listed = entries(ROOT_NODE).value();
  ASSERT_EQ(listed.entries.size(), 3u);
  // The third field packs the position above five low bits, and those bits hold the node flags
  // masked with 0x1b. For position 2 that is 64 plus the flags.
  EXPECT_EQ(listed.entries[0], (ChildEntry{hash_node_name("c"), c, 0u << 5 | ((nf::DirtyModify | nf::File) & 0x1b)}));
  EXPECT_EQ(listed.entries[1], (ChildEntry{hash_node_name("b"), b, 1u << 5 | (nf::StagedAdd & 0x1b)}));
  EXPECT_EQ(listed.entries[2], (ChildEntry{hash_node_name("a"), a, 2u << 5 | nf::File}));
  EXPECT_EQ(listed.linked.state, nullptr);

  EXPECT_EQ(run_on_pool(collect_child_ids(*state, *access, ROOT_NODE, opener)).value(), (std::vector<NodeId>{c, b, a}));
  // The callback is there to clean up a disturbed listing; with no edit during the walk it must
  // not be called.
  bool cleaned = false;
  auto hashes = run_on_pool(collect_child_name_hashes(
                                *state, *access, ROOT_NODE, [&](std::vector<ChildHashEntry>&) { cleaned = true; }, opener))
                    .value();
  EXPECT_FALSE(cleaned);
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[2], (ChildHashEntry{a, 2, hash_node_name("a")}));
}

TEST_F(ChildCollectionsTest, EmptyListsAndLeftOutChildren) {
  const NodeId file = add("f", 0, true);
  add("link", 0, false, nf::Link);
  const NodeId kept = add("kept", 0, true, nf::StagedModify);
  const NodeId deleted = add("deleted", 0, true, nf::StagedDelete);
  const NodeId hidden = add("hidden", 0, true);
  edit(hidden, [](Node& n) { n.ext_flags = kExtFlagHiddenEntry; });

  EXPECT_TRUE(entries(INVALID_NODE).value().entries.empty());
  EXPECT_TRUE(entries(file).value().entries.empty());
  EXPECT_TRUE(entries(4).value().entries.empty());  // the link, not followed
  // The hidden entry is missing from both listings, while the staged delete comes back once `keep`
  // is set. The link, id 2, is listed as a child even though links are not followed.
  EXPECT_EQ(ids_of(entries(ROOT_NODE).value().entries), (std::vector<NodeId>{kept, 2, file}));
  EXPECT_EQ(ids_of(entries(ROOT_NODE, true).value().entries), (std::vector<NodeId>{deleted, kept, 2, file}));
}

TEST_F(ChildCollectionsTest, LinksAreFollowedIntoTheLinkedState) {
  const RepositoryId linked_repository{0x4c, 0x49, 0x4e, 0x4b};
  // The linked state lives in the same store but under another repository id, so the test can tell
  // which access a listing ended up with.
  auto linked_access = local_store_access(access->store, linked_repository);
  auto linked = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  const NodeId src = run_on_pool(test::add_node(*linked, *linked_access, "src", 0, false)).value();
  const NodeId a_c = run_on_pool(test::add_node(*linked, *linked_access, "a.c", src, true)).value();
  // The link refers to the state by address, so the state must be stored before the link can be
  // built.
  const Hash32 linked_address = run_on_pool(store_state(*linked, *linked_access)).value();
  // A link's address is the 32-byte state address followed by the 16-byte repository id, so the id
  // is copied to offset 32.
  NodeAddress link_address{};
  std::copy(linked_address.begin(), linked_address.end(), link_address.begin());
  std::copy(linked_repository.begin(), linked_repository.end(), link_address.begin() + 32);
  const NodeId lib = add("lib", 0, false, nf::Link, link_address, src);

  auto followed = entries(lib, false, true).value();
  // The link starts at `src`, so the listing holds what is below that folder and not the folder
  // itself.
  EXPECT_EQ(ids_of(followed.entries), std::vector<NodeId>{a_c});
  ASSERT_NE(followed.linked.access, nullptr);
  EXPECT_EQ(followed.linked.access->repository_id, linked_repository);
  // There is no follow argument here: collecting ids goes through the link on its own.
  EXPECT_EQ(run_on_pool(collect_child_ids(*state, *access, lib, opener)).value(), std::vector<NodeId>{a_c});

  // A link without a start node lists nothing in its linked state.
  const NodeId no_start = add("nostart", 0, false, nf::Link, link_address, INVALID_NODE);
  // Having no start node is not an error. The linked state is still opened, so the result names
  // the linked repository although the list is empty.
  auto unstarted = entries(no_start, false, true);
  ASSERT_TRUE(unstarted) << unstarted.error().debug();
  EXPECT_TRUE(unstarted->entries.empty());
  ASSERT_NE(unstarted->linked.access, nullptr);
  EXPECT_EQ(unstarted->linked.access->repository_id, linked_repository);

  NodeAddress missing = link_address;
  // Flipping the first byte gives a state address that was not stored, while the repository part
  // stays right.
  missing[0] ^= 0xFF;
  const NodeId broken = add("broken", 0, false, nf::Link, missing, src);
  auto failed = entries(broken, false, true);
  ASSERT_FALSE(failed);
  // The failure gains a note about the link but keeps its NotFound kind, so callers can still test
  // for it.
  EXPECT_NE(failed.error().debug().find("Link error"), std::string::npos) << failed.error().debug();
  EXPECT_TRUE(failed.error().is<error_set::NotFound>()) << failed.error().debug();
}

TEST_F(ChildCollectionsTest, ALinkChainThatReturnsIsBounded) {
  const NodeId loop = add("loop", 0, false, nf::Link);
  edit(loop, [&](Node& n) { n.child = loop; });
  // Each opening hands back the same state, where the link's child is the link itself, so
  // following never reaches a real folder. The captured `this` lives in the lambda object, so
  // `same` has to outlive the coroutines it starts.
  LinkOpener same = [this](const RepositoryId&, const Hash32&) -> asio::awaitable<StateResult<OpenedLink>> {
    co_return OpenedLink{access, state};
  };
  auto by_entries = run_on_pool(collect_child_entries(*state, *access, loop, false, true, same));
  ASSERT_FALSE(by_entries);
  EXPECT_TRUE(by_entries.error().is<error_set::InvalidPath>()) << by_entries.error().debug();
  auto by_ids = run_on_pool(collect_child_ids(*state, *access, loop, same));
  ASSERT_FALSE(by_ids);
  EXPECT_TRUE(by_ids.error().is<error_set::InvalidPath>());
}

TEST(ChildListCleanUp, EachChildOnceWhereItWasSeenLast) {
  // B (id 7) was handed out before a restart and again after it.
  std::vector<ChildEntry> listed{{1, 5, 0u << 5}, {2, 7, 1u << 5}, {2, 7, 2u << 5 | nf::File}, {3, 9, 3u << 5}};
  keep_last_seen_child_entries(listed);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].node, 5u);
  EXPECT_EQ(listed[1].node, 7u);
  // Positions are kept as they were and not renumbered: the entry at position 1 is dropped, and
  // the survivor still says 2.
  EXPECT_EQ(listed[1].position(), 2u);
  EXPECT_EQ(listed[1].flags(), nf::File);
  EXPECT_EQ(listed[2].node, 9u);

  std::vector<ChildHashEntry> hashes{{9, 0, 3}, {7, 1, 2}, {9, 2, 3}};
  keep_last_seen_child_hashes(hashes);
  EXPECT_EQ(hashes, (std::vector<ChildHashEntry>{{7, 1, 2}, {9, 2, 3}}));

  std::vector<NodeId> ids{9, 7, 5, 7};
  // Bare ids carry no position, so the cleaned list is ordered by value and the chain order is
  // lost.
  sort_dedup_child_ids(ids);
  EXPECT_EQ(ids, (std::vector<NodeId>{5, 7, 9}));
}

TEST_F(ChildCollectionsTest, StagedFilesAreCountedBelowStagedFolders) {
  const NodeId top = add("top", 0, false, nf::Staged);
  add("one", top, true, nf::StagedAdd);
  add("two", top, true, nf::StagedModify);
  add("plain", top, true);
  const NodeId sub = add("sub", top, false, nf::Staged);
  add("three", sub, true, nf::StagedAdd);
  const NodeId unstaged = add("unstaged", top, false);
  add("hidden", unstaged, true, nf::StagedAdd);  // below an unstaged folder: not entered
  add("link", top, false, nf::Staged | nf::Link);
  auto counted = run_on_pool(count_staged_files(*state, *access, top));
  // Counted are one, two and three. Staged folders are entered but not counted, the plain file
  // isn't staged, and the staged link is neither counted nor entered.
  EXPECT_EQ(counted.count, 3u);
  EXPECT_TRUE(counted.complete);
}

TEST_F(ChildCollectionsTest, AFailedListingMakesTheCountIncomplete) {
  const NodeId top = add("top", 0, false, nf::Staged);
  add("one", top, true, nf::StagedAdd);
  const NodeId sub = add("sub", top, false, nf::Staged);
  const NodeId tail = add("tail", sub, true, nf::StagedAdd);
  const NodeId head = add("head", sub, true, nf::StagedAdd);
  // The chain reaches a child that names another parent under an unchanged
  // counter: the listing of sub fails after `head`.
  edit(tail, [](Node& n) { n.parent = 0; });
  (void)head;
  auto counted = run_on_pool(count_staged_files(*state, *access, top));
  // The files are one and `head`: what a listing gave before it failed still counts, and only
  // `complete` shows that something is missing.
  EXPECT_EQ(counted.count, 2u);
  EXPECT_FALSE(counted.complete);

  // A folder that can't be listed at all gives zero and incomplete, so the count alone must not be
  // read as "nothing staged".
  auto unlistable = run_on_pool(count_staged_files(*state, *access, make_node_id(5000, 0)));
  EXPECT_EQ(unlistable.count, 0u);
  EXPECT_FALSE(unlistable.complete);

  // A folder that is its own grandchild ends instead of counting forever.
  const NodeId a = add("a", 0, false, nf::Staged);
  const NodeId b = add("b", a, false, nf::Staged);
  edit(a, [&](Node& n) {
    n.parent = b;
    // Ends the chain after `a`. Its old sibling belongs to the root, and would otherwise make the
    // listing of `b` fail on a foreign parent instead of testing the loop.
    n.sibling = 0;
  });
  edit(b, [&](Node& n) { n.child = a; });
  auto looped = run_on_pool(count_staged_files(*state, *access, a));
  EXPECT_FALSE(looped.complete);
}

}  // namespace
}  // namespace vossel::state
