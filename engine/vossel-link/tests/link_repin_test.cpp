/*
 * Exercises the functions that move a link's pin, and the helpers that list, group and flag links.
 * A typical test builds a parent state in memory, stores a small linked state to get a real hash,
 * adds a link pinned to that hash, runs the call under test on the pool, then reads the link node
 * back. States in repository 1 stay in memory, while a state used as a followable pin has to be
 * stored first. The tests without a fixture work on plain values and need no store.
 */
#include "vossel/link/link_repin.hpp"

#include <gtest/gtest.h>

#include "link_fixture.hpp"
#include "vossel/path/vossel_path.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::link::test {
namespace {

using state::node_flags::File;
using state::node_flags::NoFlags;

class LinkRepin : public LinkFixture {
 protected:
  // The lambda is a coroutine, so its captures live in the closure and not in the coroutine frame.
  // Holding the opener in a member keeps `this` readable for as long as a call is suspended.
  LinkedAccessOpener open_access = [this](const RepositoryId& id)
      -> asio::awaitable<StateResult<std::shared_ptr<const state::StoreAccess>>> {
    co_return state::local_store_access(store, id);
  };
  // Stores a state with one file and returns its hash, which gives a test a pin that can really be
  // opened in that repository.
  state::Hash32 leaf_state(std::uint8_t repository) {
    auto s = fresh();
    add_test_node(*s, *access_of(repository), "leaf.txt", 0, File);
    return store_of(*s, *access_of(repository));
  }
};

TEST_F(LinkRepin, PinReferenceLeavesTheLinkedStateUnstoredAndPinsItsReference) {
  auto parent = fresh();
  const NodeId link = add_link(*parent, *access_of(1), "lib", 0, 2, leaf_state(2));
  auto linked = fresh();
  add_test_node(*linked, *access_of(2), "new.txt", 0, File);
  // Read before the pin is settled, so the expected value cannot be shaped by what the call does
  // to `linked`.
  const auto reference = state::read_state_reference_hash(*linked);
  ASSERT_TRUE(run_on_pool(settle_link_pin(*parent, *access_of(1), link, repo_id(2), *linked, *access_of(2),
                                          SettleMode::PinReference)));
  const auto node = run_on_pool(state::read_state_node(*parent, *access_of(1), link)).value();
  EXPECT_EQ(link_node_pin(node), reference);
  // The pin is held twice, in the link node and in the link list entry. Both copies must name the
  // same state.
  EXPECT_EQ(run_on_pool(state::find_state_link(*parent, *access_of(1), repo_id(2), link)).value().signature, reference);
}

TEST_F(LinkRepin, StoreAndClearPinsTheStoredState) {
  auto parent = fresh();
  const NodeId link = add_link(*parent, *access_of(1), "lib", 0, 2, leaf_state(2));
  auto linked = fresh();
  add_test_node(*linked, *access_of(2), "other.txt", 0, File);
  // `linked` is handed over without a store_of call, so storing it is left to settle_link_pin in
  // this mode.
  ASSERT_TRUE(run_on_pool(
      settle_link_pin(*parent, *access_of(1), link, repo_id(2), *linked, *access_of(2), SettleMode::StoreAndClear)));
  const auto pin = link_node_pin(run_on_pool(state::read_state_node(*parent, *access_of(1), link)).value());
  EXPECT_TRUE(run_on_pool(state::open_state_header(*access_of(2), pin)));
}

TEST_F(LinkRepin, RestageKeepsStagedBitsOrOnlyTheDirtyBitAndMarksTheFolderAbove) {
  using state::node_flags::Dirty;
  using state::node_flags::Staged;
  using state::node_flags::StagedModify;
  struct Case {
    std::uint16_t before;
    std::uint16_t kept;    // on the link node
    std::uint16_t absent;  // not on the link node
    std::uint16_t folder;  // propagated to the folder holding it
  } cases[] = {{StagedModify, StagedModify, 0, Staged}, {Dirty, Dirty, 0, Dirty}, {NoFlags, 0, Dirty, Dirty}};
  for (const auto& c : cases) {
    auto parent = fresh();
    const NodeId vendor = add_test_node(*parent, *access_of(1), "vendor", 0, NoFlags);
    const NodeId link = add_link(*parent, *access_of(1), "lib", vendor, 2, leaf_state(2));
    // Starts both nodes without dirty or staged bits, so the bits read later can only come from
    // the restage. The cast brings the complement, which is promoted to int, back to 16 bits.
    for (const NodeId clean : {vendor, link})
      state::test::poke_test_node(*parent, *access_of(1), clean, [](state::Node& n) {
        n.flags &= static_cast<std::uint16_t>(~(Dirty | state::node_flags::StagedBits));
      });
    state::Hash32 pin{};
    // No state is stored under this hash. The restage records it all the same, so the linked state
    // need not be present.
    pin.fill(0x5A);
    ASSERT_TRUE(run_on_pool(restage_link_pin(*parent, *access_of(1), link, repo_id(2), pin, {}, c.before)));
    const auto node = run_on_pool(state::read_state_node(*parent, *access_of(1), link)).value();
    // With NoFlags, `kept` is 0 and this check holds trivially; the next one then proves that the
    // link node stayed free of Dirty while its folder received it.
    EXPECT_EQ(node.flags & c.kept, c.kept) << c.before;
    EXPECT_EQ(node.flags & c.absent, 0) << c.before;
    EXPECT_EQ(link_node_pin(node), pin);
    const auto folder = run_on_pool(state::read_state_node(*parent, *access_of(1), vendor)).value();
    EXPECT_EQ(folder.flags & c.folder, c.folder) << c.before;
  }
}

TEST_F(LinkRepin, UpdateLinkAtAPathThatIsNoLinkFailsAsTheLookupDoes) {
  auto parent = fresh();
  // The path exists but names an ordinary folder, so the failure is about the kind of node and its
  // message must carry the path.
  add_test_node(*parent, *access_of(1), "dir", 0, NoFlags);
  auto r = run_on_pool(update_link(opener, parent, access_of(1), "dir", state::Hash32{}, {}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Path is not a link: dir"), std::string::npos) << r.error().display();
}

// Fills the `to` side only. A node address holds the pin in its first 32 bytes and the repository
// id from byte 32 on, hence the offset.
state::NodeChange change_at(const std::string& path, std::uint16_t flags, const RepositoryId& repository = {}) {
  state::NodeChange c;
  c.to.mapping.path = path::VosselPath::from_display(path);
  c.to.mapping.node = 5;
  c.to.flags = flags;
  std::copy(repository.begin(), repository.end(), c.to.address.begin() + 32);
  return c;
}

TEST(UntouchedLinks, ParentDirectoryOrOwnLinkChangeTouches) {
  const std::vector<LinkAtPath> links{{"a/b/lib", repo_id(2), 10}, {"c/lib", repo_id(3), 11}, {"d/lib", repo_id(4), 12}};
  // "a" is a parent of "a/b/lib", so node 10 is touched. "c/lib" names the same repository 3 as
  // its link, so node 11 is touched. "d/lib" names repository 9 while the link there is to
  // repository 4, so node 12 stays untouched.
  const state::ChangeList changes{change_at("a", NoFlags), change_at("c/lib", state::node_flags::Link, repo_id(3)),
                                  change_at("d/lib", state::node_flags::Link, repo_id(9))};
  const auto untouched = collect_untouched_link_nodes(links, changes);
  EXPECT_EQ(untouched, (std::unordered_set<NodeId>{12}));
}

TEST(LinkMergeFlags, LinksNamedByTheMergeStateAreFlagged) {
  LinkMergeStateAndLinks loaded;
  LinkListEntry a, b;
  a.local_node = 3;
  b.local_node = 4;
  loaded.links = {a, b};
  // The merge state names local node 4, which is `b`. Only the second result may be flagged, and
  // the results keep the order of `links`.
  loaded.merge_state = {LinkMergeStateEntry{4, b}};
  const auto marked = mark_links_in_merge(loaded);
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_FALSE(marked[0].in_merge);
  EXPECT_TRUE(marked[1].in_merge);
}

TEST_F(LinkRepin, LinkedRepositoriesAreListedOnceAndToEightLevels) {
  // Repository k links repository k + 1, for k = 1..9; repository 10 holds a file.
  state::Hash32 pin = leaf_state(10);
  state::SharedState top;
  // Runs from the innermost holder outwards, because each holder must be stored before its hash
  // can serve as the next pin. The counter ends at 0, which stops the loop before an unsigned
  // wrap.
  for (std::uint8_t k = 9; k >= 1; --k) {
    auto holder = fresh();
    add_link(*holder, *access_of(k), "l", 0, static_cast<std::uint8_t>(k + 1), pin);
    if (k == 1) {
      add_link(*holder, *access_of(k), "again", 0, 2, pin);  // a second mount of repository 2
      top = holder;
    } else {
      pin = store_of(*holder, *access_of(k));
    }
  }
  std::set<RepositoryId> visited{repo_id(1)};
  auto items = run_on_pool(list_linked_repositories(open_access, *top, *access_of(1), 0, "", visited));
  ASSERT_TRUE(items) << items.error().display();
  // The chain reaches repositories 2 to 10, which is nine levels. Eight are listed, so item n is
  // repository n + 2 and repository 10 is left out. The second mount of repository 2 adds no item.
  ASSERT_EQ(items->size(), 8u);
  EXPECT_EQ((*items)[0].path, "l");
  EXPECT_EQ((*items)[0].repository, repo_id(2));
  EXPECT_EQ((*items)[1].path, "l/l");
  EXPECT_EQ((*items)[7].repository, repo_id(9));
}

TEST_F(LinkRepin, LinkedRepositoriesOfALevelAreOpenedBeforeAnyIsFollowed) {
  // "a" pins a state repository 2 does not hold; repository 3 cannot be opened.
  auto top = fresh();
  add_link(*top, *access_of(1), "a", 0, 2, state::Hash32{0x77});
  add_link(*top, *access_of(1), "b", 0, 3, leaf_state(3));
  LinkedAccessOpener failing = [this](const RepositoryId& id)
      -> asio::awaitable<StateResult<std::shared_ptr<const state::StoreAccess>>> {
    if (id == repo_id(3)) co_return std::unexpected(state::internal_error("repository 3 is gone"));
    co_return state::local_store_access(store, id);
  };
  std::set<RepositoryId> visited{repo_id(1)};
  auto items = run_on_pool(list_linked_repositories(failing, *top, *access_of(1), 0, "", visited));
  ASSERT_FALSE(items);
  // Link "a" comes first and would fail as soon as its state was opened. Getting the error of "b"
  // instead shows that both repositories are opened before either pin is followed.
  EXPECT_EQ(items.error().display(), "repository 3 is gone");
}

TEST(LinkGroups, AutoFollowDisabledIsLeftOutAndRepositoriesGroupInFirstSeenOrder) {
  LinkListEntry a, b, c, d;
  a.link_id = repo_id(2);
  b.link_id = repo_id(3);
  c.link_id = repo_id(2);
  d.link_id = repo_id(4);
  d.flags = kAutoFollowDisabled;
  // `a` and `c` share repository 2 and form the first group, `b` forms the second, and `d` is
  // dropped for its flag, so repository 4 gets no group.
  const auto groups = group_links_by_repository({a, b, c, d});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(groups[1].front().link_id, repo_id(3));
}

}  // namespace
}  // namespace vossel::link::test
