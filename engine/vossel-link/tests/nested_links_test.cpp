/*
 * Walks paths through chains of linked repositories and checks where the walk stops, what each
 * crossed link records, and how it fails. A chain is built from the innermost repository outwards,
 * because each link needs the hash of a state that is already stored. The walk then goes the other
 * way, from the top state in memory through one pin after another. The last fixture feeds the hops
 * of such a walk into a SharedPathMap.
 */
#include "vossel/link/nested_links.hpp"
#include "vossel/link/link_hops.hpp"

#include "link_fixture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::link {
namespace {

using state::node_flags::File;
using state::node_flags::NoFlags;

class NestedLinks : public test::LinkFixture {
 protected:
  struct Chain {
    state::SharedState top;  // repository 1's state
    // In storing order, innermost first: for chain(2), pins[0] is repository 3's state and pins[1]
    // is repository 2's. The top is never stored and has no pin here.
    std::vector<state::Hash32> pins;
  };

  // Repository `first + depth` holds "leaf.txt"; every repository k in
  // between holds a link "l" to repository k + 1. With `cycle_to` set, the
  // innermost holds a link back to that repository instead of the file.
  Chain chain(int depth, std::optional<std::uint8_t> cycle_to = std::nullopt,
              const std::vector<std::array<std::uint8_t, 16>>& branches = {}) {
    // Numbering starts at 1 for the top, so a chain of depth 2 ends in repository 3.
    const std::uint8_t last = static_cast<std::uint8_t>(1 + depth);
    auto inner = fresh();
    auto inner_access = access_of(last);
    if (cycle_to) {
      // The pin is never followed: the cycle is seen before any state opens.
      add_link(*inner, *inner_access, "l", 0, *cycle_to, state::Hash32{1});
      test::add_test_node(*inner, *inner_access, "x", 0, NoFlags);
    } else {
      const NodeId folder = test::add_test_node(*inner, *inner_access, "deep", 0, NoFlags);
      test::add_test_node(*inner, *inner_access, "leaf.txt", folder, File);
    }
    state::Hash32 pin = store_of(*inner, *inner_access);
    Chain out;
    out.pins.push_back(pin);
    // Each stored holder gives the pin for the next one out. Repository 1 comes last and is kept
    // in memory for the walk to start from.
    for (int k = depth; k >= 1; --k) {
      auto holder = fresh();
      auto access = access_of(static_cast<std::uint8_t>(k));
      // branches[k - 1] belongs to the link held by repository k. A list shorter than the chain
      // leaves the remaining links without a branch of their own.
      const std::array<std::uint8_t, 16> branch =
          static_cast<std::size_t>(k - 1) < branches.size() ? branches[static_cast<std::size_t>(k - 1)]
                                                             : std::array<std::uint8_t, 16>{};
      add_link(*holder, *access, "l", 0, static_cast<std::uint8_t>(k + 1), pin, 0, branch);
      if (k == 1) {
        out.top = holder;
      } else {
        pin = store_of(*holder, *access);
        out.pins.push_back(pin);
      }
    }
    return out;
  }

  // Passes the top state as its own companion, so both sides follow the same pins. Tests about the
  // companion call resolve_nested_links directly.
  StateResult<NestedLinkResolution> resolve(const Chain& c, std::string_view path,
                                            const std::array<std::uint8_t, 16>& branch = {}) {
    return test::run_on_pool(resolve_nested_links(opener, access_of(1), c.top, c.top, 0, "", branch, path));
  }
};

TEST_F(NestedLinks, EmptyPathStaysAtTheStartNode) {
  const Chain c = chain(1);
  auto r = resolve(c, "");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->hops.empty());
  EXPECT_EQ(r->node, 0u);
  EXPECT_EQ(r->remaining_path, "");
}

TEST_F(NestedLinks, CrossesLinksBeforeTheLastComponentOnly) {
  const Chain c = chain(2);
  // A link in last place is not entered: the result is the link node in repository 1, with no
  // hops.
  auto at_link = resolve(c, "l");
  ASSERT_TRUE(at_link) << at_link.error().display();
  EXPECT_TRUE(at_link->hops.empty());
  auto link_node = test::run_on_pool(state::read_state_node(*c.top, *access_of(1), at_link->node)).value();
  EXPECT_TRUE(link_node.is_link());

  auto through = resolve(c, "l/l/deep/leaf.txt");
  ASSERT_TRUE(through) << through.error().display();
  ASSERT_EQ(through->hops.size(), 2u);
  EXPECT_EQ(through->hops[0].path, "l");
  EXPECT_EQ(through->hops[1].path, "l/l");
  EXPECT_EQ(through->walked_path, "l/l");
  // The remaining path starts after the last crossed link, while the hop paths and the walked path
  // count from the top.
  EXPECT_EQ(through->remaining_path, "deep/leaf.txt");
  EXPECT_EQ(through->access->repository_id, test::repo_id(3));
  // The node id belongs to the innermost state, so it must be read with the returned state and
  // access and not with those of the top.
  auto leaf = test::run_on_pool(state::read_state_node(*through->walked, *through->access, through->node)).value();
  EXPECT_TRUE(leaf.is_file());
}

TEST_F(NestedLinks, MissingComponentsFormTheRemainingPath) {
  const Chain c = chain(1);
  auto r = resolve(c, "l/deep/new/file.txt");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->hops.size(), 1u);
  // Missing parts are no error. The remaining path still includes "deep", which was found, because
  // it counts from the link; the node is the deepest one that exists.
  EXPECT_EQ(r->remaining_path, "deep/new/file.txt");
  auto deepest = test::run_on_pool(state::get_state_node_path(*r->walked, *r->access, r->node)).value();
  EXPECT_EQ(deepest, "deep");
}

TEST_F(NestedLinks, EightLinksResolveAndANinthIsTooDeep) {
  const Chain eight = chain(8);
  std::string path;
  for (int i = 0; i < 8; ++i) path += "l/";
  // `path` ends in a slash, so the rest is appended directly. Adding one more "l/" below makes
  // nine links, one over the limit.
  auto ok = resolve(eight, path + "deep/leaf.txt");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->hops.size(), 8u);
  const Chain nine = chain(9);
  auto deep = resolve(nine, path + "l/deep/leaf.txt");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "Maximum link nesting depth exceeded");
}

TEST_F(NestedLinks, CyclesAreDetected) {
  // Repository 1 links 2, 2 links 3, and 3 links back to 1, so the third "l" closes the circle. In
  // the second chain repository 3 links back to 2, which a check against the starting repository
  // alone would miss.
  const Chain back_to_top = chain(2, 1);
  auto r = resolve(back_to_top, "l/l/l/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Cyclic link nesting detected");
  // Back to a repository in the middle of the chain, not the owning one.
  const Chain back_to_middle = chain(2, 2);
  auto middle = resolve(back_to_middle, "l/l/l/x");
  ASSERT_FALSE(middle);
  EXPECT_EQ(middle.error().display(), "Cyclic link nesting detected");
}

// A linked repository that is not there, at either level of a two-level
// chain, fails with the step's context; so does a link node the link list
// does not name.
TEST_F(NestedLinks, MissingLinkedRepositoriesAndEntriesFailWithTheirContext) {
  struct Missing {
    const char* name;
    int level;  // 1: the outer link's pin; 2: the inner link's pin; 0: no entry for the outer link
    const char* context;
  };
  for (const Missing& m : {Missing{"outer repository missing", 1, "Failed deserializing state"},
                           Missing{"inner repository missing", 2, "Failed deserializing state"},
                           Missing{"no link list entry", 0, "Failed to find link"}}) {
    SCOPED_TRACE(m.name);
    auto top = fresh();
    auto top_access = access_of(1);
    if (m.level == 0) {
      // The chain only supplies a stored state for repository 2, so the pin is good. The node is
      // added without a link list entry, which leaves the missing entry as the sole cause of the
      // failure.
      const Chain c = chain(1);
      state::NodeAddress address{};
      std::copy(c.pins[0].begin(), c.pins[0].end(), address.begin());
      const auto id = test::repo_id(2);
      std::copy(id.begin(), id.end(), address.begin() + 32);
      test::add_test_node(*top, *top_access, "l", 0, state::node_flags::Link, address);
    } else if (m.level == 1) {
      // No state is stored under this hash in repository 2, so the first hop already fails.
      add_link(*top, *top_access, "l", 0, 2, state::Hash32{0x77});
    } else {
      auto middle = fresh();
      auto middle_access = access_of(2);
      add_link(*middle, *middle_access, "l", 0, 3, state::Hash32{0x77});
      // The middle state is stored, so the first hop succeeds and the failure comes from the
      // second.
      add_link(*top, *top_access, "l", 0, 2, store_of(*middle, *middle_access));
    }
    auto r = test::run_on_pool(resolve_nested_links(opener, top_access, top, top, 0, "", {}, "l/l/deep/leaf.txt"));
    ASSERT_FALSE(r) << "a path through a missing link resolved";
    EXPECT_TRUE(vossel::testing::has_context(r.error(), m.context)) << r.error().display();
  }
}

TEST_F(NestedLinks, EngineFolderNamesAreRefused) {
  const Chain c = chain(1);
  test::add_test_node(*c.top, *access_of(1), "x", 0, NoFlags);
  // Covers a trailing dot, a different case, a stream suffix after a colon, and a tilde with
  // digits. On Windows such spellings can lead to the same folder as the plain name. The name is
  // refused at the start, in the middle and behind a link.
  for (const char* bad : {"x/.VOSSEL./y", ".vossel", "l/.kvt:stream", "VOSSEL~12"}) {
    SCOPED_TRACE(bad);
    auto r = resolve(c, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error_set::InvalidPath>());
  }
  auto named = resolve(c, "x/.VOSSEL./y");
  // The message names the offending component and not the whole path.
  EXPECT_EQ(named.error().display(), "invalid path: .VOSSEL.");
  // Near misses that must pass: longer names, a name without the leading dot, and a tilde suffix
  // that is not all digits. None of them exists in the state, which is fine, since missing
  // components are no error.
  for (const char* fine : {"x/.vosselrc", "vossel.txt", ".vosselx", "vossel~1x"}) {
    SCOPED_TRACE(fine);
    EXPECT_TRUE(resolve(c, fine));
  }
}

TEST_F(NestedLinks, BranchesAreInheritedWhenAnEntryHasNone) {
  std::array<std::uint8_t, 16> own{};
  own[0] = 0x11;
  std::array<std::uint8_t, 16> top{};
  top[0] = 0x22;
  // Repository 1's link names branch `own`; repository 2's names none.
  const Chain c = chain(2, std::nullopt, {own, {}});
  auto r = resolve(c, "l/l/deep", top);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->hops.size(), 2u);
  // The entry's own branch wins over `top`, the branch the walk was started with.
  EXPECT_EQ(r->hops[0].branch, own);
  EXPECT_EQ(r->hops[1].branch, own);  // inherited from the level above
  const Chain plain = chain(1);
  auto inherited = resolve(plain, "l/deep", top);
  ASSERT_TRUE(inherited);
  // Neither link names a branch here, so the one given at the start reaches the hop.
  EXPECT_EQ(inherited->hops[0].branch, top);
}

// The repository a link path leads to: the last component must be a link,
// the walk's own refusals stand.
TEST_F(NestedLinks, ALinkPathResolvesToTheRepositoryOfItsLastLink) {
  const Chain c = chain(2);
  // The result is the repository the last link points to and not the one that holds it: "l" gives
  // 2 and "l/l" gives 3.
  for (const auto& [path, linked] : {std::pair{"l", 2}, std::pair{"l/l", 3}}) {
    SCOPED_TRACE(path);
    auto r = test::run_on_pool(resolve_link_node_by_path(opener, access_of(1), c.top, path));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, test::repo_id(static_cast<std::uint8_t>(linked)));
  }
  // An empty path, a folder in last place, a missing last component and a missing one in the
  // middle all end in the same error, so callers have a single case to handle.
  for (const char* path : {"", "l/l/deep", "l/l/missing", "l/missing/l"}) {
    SCOPED_TRACE(path);
    auto r = test::run_on_pool(resolve_link_node_by_path(opener, access_of(1), c.top, path));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error_set::LinkNotFound>()) << r.error().display();
    EXPECT_TRUE(vossel::testing::has_context(r.error(), "Failed to find link")) << r.error().display();
  }
  const Chain cycle = chain(2, 1);
  auto r = test::run_on_pool(resolve_link_node_by_path(opener, access_of(1), cycle.top, "l/l/l/x"));
  ASSERT_FALSE(r);
  // A refusal by the walk itself comes through with its own message and is not turned into a
  // missing link.
  EXPECT_EQ(r.error().display(), "Cyclic link nesting detected");
}

TEST_F(NestedLinks, TheCompanionFollowsItsOwnPinsOrFallsBack) {
  const Chain c = chain(1);
  // A companion of repository 1 without the link entry: the walked pin serves.
  auto companion = fresh();
  auto r = test::run_on_pool(resolve_nested_links(opener, access_of(1), c.top, companion, 0, "", {}, "l/deep"));
  ASSERT_TRUE(r) << r.error().display();
  // pins[0] is repository 2's state, the pin that the walk itself followed.
  EXPECT_EQ(r->hops[0].companion_signature, c.pins[0]);
}

// A companion whose link list is gone from the store is a failure, not a
// companion without the entry.
TEST_F(NestedLinks, AnUnreadableCompanionLinkListFailsTheWalk) {
  const Chain c = chain(1);
  auto companion = fresh();
  // Points the header at a link list that was never stored, so reading the list fails. An empty
  // list would merely lack the entry, and the walk would fall back to its own pin.
  companion->update_header([](state::StateHeader& header) { header.link_list = state::Hash32{0x5A, 0x5A}; });
  auto r = test::run_on_pool(resolve_nested_links(opener, access_of(1), c.top, companion, 0, "", {}, "l/deep"));
  ASSERT_FALSE(r) << "the walked pin stood in for an unreadable companion";
  // LinkNotFound is what allows the fallback, so a read failure must not be reported as that
  // error.
  EXPECT_FALSE(r.error().is<error_set::LinkNotFound>()) << r.error().display();
  EXPECT_TRUE(vossel::testing::has_context(r.error(), "Failed to find link")) << r.error().display();
}

}  // namespace
}  // namespace vossel::link

namespace vossel::link {
namespace {

class LinkHopRegistry : public test::LinkFixture {};

TEST_F(LinkHopRegistry, RegistersEachCrossedLinkOnceAndClearsTheFlagOfKnownOnes) {
  const auto inner_access = access_of(3);
  auto inner = fresh();
  test::add_test_node(*inner, *inner_access, "leaf.txt", 0, state::node_flags::File);
  const auto inner_pin = store_of(*inner, *inner_access);
  const auto middle_access = access_of(2);
  auto middle = fresh();
  add_link(*middle, *middle_access, "l", 0, 3, inner_pin);
  const auto middle_pin = store_of(*middle, *middle_access);
  auto top = fresh();
  // The id is kept because the key of the outer link needs it.
  const NodeId top_link = add_link(*top, *access_of(1), "l", 0, 2, middle_pin);

  auto r = test::run_on_pool(resolve_nested_links(opener, access_of(1), top, top, 0, "", {}, "l/l/leaf.txt"));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->hops.size(), 2u);

  SharedPathMap map;
  // A link is keyed by its path from the top, the repository that holds it and its node there. The
  // inner link is therefore keyed with repository 2, although it leads to 3.
  const SharedPathKey outer{"l", test::repo_id(1), top_link};
  // Registers the outer link beforehand with a flag other than 0, so that the reset can be seen.
  map.set_flag(outer, 7);
  register_link_hops(r->hops, map);
  EXPECT_EQ(map.size(), 2u);
  // The known entry was reused and its flag cleared: the size is 2, for one old and one new link,
  // and not 3.
  EXPECT_EQ(map.flag_of(outer), std::optional<std::uint8_t>(0));
  const SharedPathKey inner_key{r->hops[1].path, test::repo_id(2), r->hops[1].node};
  EXPECT_EQ(r->hops[1].path, "l/l");
  EXPECT_EQ(map.flag_of(inner_key), std::optional<std::uint8_t>(0));
  // Registering the same hops again finds both keys and adds nothing.
  register_link_hops(r->hops, map);
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
}  // namespace vossel::link
