/*
 * Compares the links of two branches, with an optional common base, and checks which pin or mount
 * the merge takes over from the merged branch. A side that still equals the base gives way to the
 * side that moved, and a change on both sides is an error that names the link. The tests begin
 * with made-up pins that have no stored state, where the hashes alone can decide. Later ones store
 * real linked trees, because comparing mounts means turning source nodes into paths inside the
 * pinned revisions.
 */
#include "vossel/link/link_pins.hpp"

#include "link_fixture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::link {
namespace {

using state::node_flags::NoFlags;

// Gives a distinct hash for each `n`. No state is stored under any of them, and the fixed last
// byte keeps the hash nonzero even for 0.
state::Hash32 pin(std::uint8_t n) {
  state::Hash32 h{};
  h[0] = n;
  h[31] = 0x77;
  return h;
}

class LinkPins : public test::LinkFixture {
 protected:
  std::shared_ptr<const state::StoreAccess> access = access_of(1);
  BranchId followed = [] {
    BranchId b{};
    b[0] = 0x42;
    return b;
  }();

  // A state of repository 1 with the link "lib" to `repository` at `pinned`.
  state::SharedState with_link(const state::Hash32& pinned, std::uint8_t repository = 2, NodeId source = 0,
                               std::optional<BranchId> branch = std::nullopt) {
    auto s = fresh();
    add_link(*s, *access, "lib", 0, repository, pinned, source, branch.value_or(followed));
    return s;
  }
  StateResult<std::vector<LinkPinOutcome>> compare(state::SharedState ours, state::SharedState merged,
                                                   state::SharedState base, std::vector<NodeId> owned = {},
                                                   std::vector<NodeId> excluded = {}) {
    // The braces fill the fields by position, so the order must match the struct: `owned` and
    // `excluded` have the same type, and swapping them would still compile. `base` may be null,
    // which means that no common state is known.
    LinkPinComparison c{std::move(ours), access, std::move(merged), std::move(base), std::move(owned),
                        std::move(excluded)};
    return test::run_on_pool(compare_link_pins_with_merged_branch(opener, c));
  }
};

TEST_F(LinkPins, ALinkListThatCannotBeReadFailsWithItsContext) {
  auto ours = fresh();
  // Points the header at a link list that was never stored, so listing our links fails while the
  // other side is fine.
  ours->update_header([](state::StateHeader& h) { h.link_list = pin(9); });
  auto failed = compare(ours, fresh(), nullptr);
  ASSERT_FALSE(failed) << "a state whose link list is missing compared as if it had none";
  const auto& frames = failed.error().trace().locations;
  // Counting the frames, rather than looking for one, catches the context being added a second
  // time further up the call chain. `context` is tested before it is dereferenced because a frame
  // may have none.
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const auto& frame) { return frame.context && *frame.context == "Failed to list links"; }),
            1)
      << "the list read is named once";
}

TEST_F(LinkPins, UnchangedLinksGiveNoOutcome) {
  EXPECT_TRUE(compare(fresh(), fresh(), nullptr).value().empty());
  EXPECT_TRUE(compare(with_link(pin(1)), fresh(), nullptr).value().empty());  // no link on the merged side
  EXPECT_TRUE(compare(with_link(pin(1)), with_link(pin(2), 3), nullptr).value().empty());  // another repository
  EXPECT_TRUE(compare(with_link(pin(1)), with_link(pin(1)), nullptr).value().empty());
  // Here the pins do differ, but the merged side still has the base's pin 2 and only this branch
  // moved, so its pin 1 stays.
  EXPECT_TRUE(compare(with_link(pin(1)), with_link(pin(2)), with_link(pin(2))).value().empty());  // merged kept base
}

TEST_F(LinkPins, PinsMoveForwardWhenOnlyTheMergedBranchMovedThem) {
  // Without a base the merged pin is taken as the newer one. With a base at pin 1, this branch is
  // the unchanged side, and the outcome is the same.
  for (bool with_base : {false, true}) {
    SCOPED_TRACE(with_base);
    auto out = compare(with_link(pin(1)), with_link(pin(2)), with_base ? with_link(pin(1)) : nullptr);
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].path, "lib");
    EXPECT_EQ((*out)[0].pin, pin(2));
    EXPECT_EQ((*out)[0].branch, followed);
    EXPECT_EQ((*out)[0].repository, test::repo_id(2));
    // An empty mount means that the link keeps the mount it has, and just the pin changes.
    EXPECT_FALSE((*out)[0].mount.has_value());
  }
}

TEST_F(LinkPins, PinsMovedOnBothSidesConflict) {
  // The pins are 1, 2 and 3, so neither side matches the base and no side can give way.
  auto both = compare(with_link(pin(1)), with_link(pin(2)), with_link(pin(3)));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().display(),
            "Link pin conflict at lib (flag change): this branch pins " + state::hex_lower(pin(1)) +
                ", the merged branch pins " + state::hex_lower(pin(2)) +
                ". Resolving a link pin conflict in place is not supported yet. Set the row you want with `vossel "
                "link update lib --pin <revision>`, commit, and merge again");
  // A base that exists but has no link is not the same as a null base: both sides then added the
  // link on their own, and the differing pins conflict instead of moving forward.
  auto added = compare(with_link(pin(1)), with_link(pin(2)), fresh());
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().display().find("Link pin conflict at lib (add/add, no common base)"), std::string::npos);
}

TEST_F(LinkPins, ParentBranchOwnedAndExcludedLinksKeepTheirPins) {
  EXPECT_TRUE(compare(with_link(pin(1), 2, 0, BranchId{}), with_link(pin(2), 2, 0, BranchId{}), nullptr).value().empty());
  auto ours = with_link(pin(1));
  // Owned and excluded links are given by their node id in our state, so the id is read from the
  // list of the very state that is compared.
  const NodeId node = test::run_on_pool(list_links(*ours, *access)).value().front().local_node;
  EXPECT_TRUE(compare(ours, with_link(pin(2)), nullptr, {node}).value().empty());
  // Pins 1, 2 and 3 would conflict as in the test above; excluding the node skips the link before
  // that can happen.
  EXPECT_TRUE(compare(ours, with_link(pin(2)), with_link(pin(3)), {}, {node}).value().empty());
}

TEST_F(LinkPins, WithoutTheLinkedStatesThePinsAloneDecide) {
  // Neither pinned state is in the store: mounts cannot be compared.
  auto out = compare(with_link(pin(1), 2, 5), with_link(pin(2), 2, 6), with_link(pin(1), 2, 5));
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].pin, pin(2));
  // The source node went from 5 to 6 on the merged side, but without the pinned states these
  // numbers cannot be turned into paths, so no mount change is reported.
  EXPECT_FALSE((*out)[0].mount.has_value());
}

TEST_F(LinkPins, AMergedPinNamingNoStoredStateFailsBeforeTheMountsAreCompared) {
  auto b = fresh();
  auto b_access = access_of(2);
  const NodeId src = test::add_test_node(*b, *b_access, "src", 0, NoFlags);
  const state::Hash32 pinned = store_of(*b, *b_access);
  // Our pin is stored this time and only the merged pin 8 is missing. That is an error, whereas
  // the test above, with neither state stored, falls back to the pins.
  auto out = compare(with_link(pinned, 2, src), with_link(pin(8), 2, src), with_link(pinned, 2, src));
  ASSERT_FALSE(out) << "a merged pin without its state compared";
  EXPECT_TRUE(vossel::testing::has_context(out.error(), "Failed deserializing state")) << out.error().display();
}

TEST_F(LinkPins, AMountChangedOnlyOnTheMergedBranchIsAdopted) {
  auto b = fresh();
  auto b_access = access_of(2);
  const NodeId src = test::add_test_node(*b, *b_access, "src", 0, NoFlags);
  const NodeId docs = test::add_test_node(*b, *b_access, "docs", 0, NoFlags);
  const state::Hash32 pinned = store_of(*b, *b_access);
  // All three pins are equal, so the mount is the only difference: `src` here and in the base,
  // `docs` on the merged side. The outcome gives it as a path, not as a node id.
  auto out = compare(with_link(pinned, 2, src), with_link(pinned, 2, docs), with_link(pinned, 2, src));
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].mount, std::optional<std::string>("docs"));
  EXPECT_EQ((*out)[0].pin, pinned);

  // The base mounts node 0, the whole tree, so both sides have changed the mount and to different
  // folders.
  auto conflict = compare(with_link(pinned, 2, src), with_link(pinned, 2, docs), with_link(pinned, 2, 0));
  ASSERT_FALSE(conflict);
  EXPECT_NE(conflict.error().display().find("Link mount conflict at lib: this branch mounts src, the merged branch mounts docs."),
            std::string::npos);
}

// This branch moved the pin, the merged branch only the mount: the pin stays,
// so the adopted mount must exist in the revision it names, as a folder of
// that revision itself rather than one reached through a link inside it.
TEST_F(LinkPins, AnAdoptedMountMustExistInTheRevisionThisBranchKeeps) {
  auto b_access = access_of(2);
  auto base_tree = fresh();
  const NodeId src = test::add_test_node(*base_tree, *b_access, "src", 0, NoFlags);
  const NodeId vendor = test::add_test_node(*base_tree, *b_access, "vendor", 0, NoFlags);
  const NodeId docs = test::add_test_node(*base_tree, *b_access, "docs", vendor, NoFlags);
  const state::Hash32 based = store_of(*base_tree, *b_access);

  auto c_access = access_of(3);
  auto c_tree = fresh();
  // The other repository has a `docs` folder of its own, so `vendor/docs` would be found if the
  // lookup went through the link. That makes the third case a real test of staying inside the kept
  // revision.
  test::add_test_node(*c_tree, *c_access, "docs", 0, NoFlags);
  const state::Hash32 c_pinned = store_of(*c_tree, *c_access);

  enum class Vendor { Folder, Missing, LinkToAnotherRepository };
  const struct {
    const char* name;
    Vendor vendor;
    bool adopted;
  } cases[] = {
      {"the kept revision holds the folder", Vendor::Folder, true},
      {"the kept revision lacks it", Vendor::Missing, false},
      {"the path reaches into a link of the kept revision", Vendor::LinkToAnotherRepository, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto moved = fresh();
    const NodeId moved_src = test::add_test_node(*moved, *b_access, "src", 0, NoFlags);
    // Sets this tree apart from the base tree; in the first case the remaining folders have the
    // same names in both.
    test::add_test_node(*moved, *b_access, "more", 0, NoFlags);
    if (c.vendor == Vendor::Folder) {
      const NodeId there = test::add_test_node(*moved, *b_access, "vendor", 0, NoFlags);
      test::add_test_node(*moved, *b_access, "docs", there, NoFlags);
    } else if (c.vendor == Vendor::LinkToAnotherRepository) {
      add_link(*moved, *b_access, "vendor", 0, 3, c_pinned);
    }
    const state::Hash32 kept = store_of(*moved, *b_access);
    // Node ids belong to the state they were made in, so our link uses `moved_src` while the other
    // two use ids from the base tree. Ours differs from the base in its pin, the merged link only
    // in its mount.
    auto out = compare(with_link(kept, 2, moved_src), with_link(based, 2, docs), with_link(based, 2, src));
    if (c.adopted) {
      ASSERT_TRUE(out) << out.error().display();
      ASSERT_EQ(out->size(), 1u);
      // The outcome joins both changes: the pin of this branch and the mount of the merged one.
      EXPECT_EQ((*out)[0].pin, kept);
      EXPECT_EQ((*out)[0].mount, std::optional<std::string>("vendor/docs"));
    } else {
      ASSERT_FALSE(out) << "a mount the kept revision does not hold was adopted";
      EXPECT_EQ(out.error().display(),
                "Link mount conflict at lib: the merged branch mounts vendor/docs, which the revision this branch pins "
                "does not hold. Pin the link where it does with `vossel link update lib --pin <revision>`, commit, and "
                "merge again");
    }
  }
}

}  // namespace
}  // namespace vossel::link
