/*
 * Checks the two records that describe a link, its node in the tree and its entry in the state's
 * link list, and the calls that read, compare and change them. A link also names a source node
 * inside the pinned state, so turning it into a path means opening that state in the other
 * repository. Entries can outlive their nodes, and the listing and the overlap check both have to
 * pass over such leftovers. The last test shows that moving a pin updates node and entry together.
 */
#include "vossel/link/link_records.hpp"

#include "link_fixture.hpp"
#include "vossel/state/node_discard.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::link {
namespace {

using state::node_flags::File;
using state::node_flags::NoFlags;

class LinkRecords : public test::LinkFixture {
 protected:
  // Repository 2: src/a.txt and docs/.
  state::Hash32 linked_state() {
    // The tree also has `src/inner`, which the overlap tests use as a mount nested in `src`.
    auto b = fresh();
    auto access = access_of(2);
    const NodeId src = test::add_test_node(*b, *access, "src", 0, NoFlags);
    test::add_test_node(*b, *access, "a.txt", src, File);
    const NodeId inner = test::add_test_node(*b, *access, "inner", src, NoFlags);
    (void)inner;
    test::add_test_node(*b, *access, "docs", 0, NoFlags);
    return store_of(*b, *access);
  }
  // Finds the id of `path` in the stored state. The id is valid as a link source only together
  // with a pin to this same `address`.
  NodeId child_of(const state::Hash32& address, const std::string& path) {
    auto opened = reopen(*access_of(2), address);
    return test::run_on_pool(state::find_node_by_path(*opened, *access_of(2), path, {})).value().node;
  }
};

TEST_F(LinkRecords, AnEmptyListHasNoLinks) {
  auto a = fresh();
  auto access = access_of(1);
  EXPECT_TRUE(test::run_on_pool(list_links(*a, *access)).value().empty());
  EXPECT_TRUE(test::run_on_pool(collect_state_links(*a, *access)).value().empty());
}

TEST_F(LinkRecords, LinksWithTheirPathsAndSources) {
  const state::Hash32 pinned = linked_state();
  const NodeId src = child_of(pinned, "src");
  auto a = fresh();
  auto access = access_of(1);
  const NodeId vendor = test::add_test_node(*a, *access, "vendor", 0, NoFlags);
  // Source node 0 mounts the whole linked tree; the second link mounts just its `src` folder. Both
  // point at the same repository and pin, so only the source tells them apart.
  const NodeId whole = add_link(*a, *access, "b", vendor, 2, pinned, 0);
  const NodeId part = add_link(*a, *access, "b-src", vendor, 2, pinned, src);
  auto links = test::run_on_pool(collect_state_links(*a, *access));
  ASSERT_TRUE(links) << links.error().display();
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].path, "vendor/b");
  EXPECT_TRUE((*links)[0].is_link);
  EXPECT_EQ((*links)[0].entry.local_node, whole);
  EXPECT_EQ((*links)[1].source_node, src);

  auto node = test::run_on_pool(state::read_state_node(*a, *access, part)).value();
  // The node alone is enough here: it carries the repository, the pin and the source node, and the
  // opener gives access to the linked repository.
  EXPECT_EQ(test::run_on_pool(resolve_link_source_path(opener, node)).value(), "src");
  EXPECT_EQ(link_node_pin(node), pinned);
  EXPECT_EQ(link_node_repository(node), test::repo_id(2));
}

TEST_F(LinkRecords, ASourceFolderNoDiskCanHoldIsAnInvalidSourcePath) {
  // The tree takes a control byte in a name; no path written to disk may.
  auto b = fresh();
  auto linked = access_of(2);
  const NodeId bad = test::add_test_node(*b, *linked, "tab\tname", 0, NoFlags);
  const state::Hash32 pinned = store_of(*b, *linked);
  auto a = fresh();
  auto access = access_of(1);
  const NodeId whole = add_link(*a, *access, "whole", 0, 2, pinned, 0);
  const NodeId part = add_link(*a, *access, "bad", 0, 2, pinned, bad);

  // The whole-tree link pins the same state and resolves to an empty path, so the bad name does
  // harm only to a link whose source path contains it.
  auto root = test::run_on_pool(state::read_state_node(*a, *access, whole)).value();
  auto whole_path = test::run_on_pool(resolve_link_source_path(opener, root));
  ASSERT_TRUE(whole_path) << whole_path.error().display();
  EXPECT_EQ(*whole_path, "");
  auto node = test::run_on_pool(state::read_state_node(*a, *access, part)).value();
  auto refused = test::run_on_pool(resolve_link_source_path(opener, node));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::InvalidPath>()) << refused.error().display();
  ASSERT_FALSE(refused.error().trace().locations.empty());
  EXPECT_EQ(*refused.error().trace().locations.back().context, "Invalid link source path");
}

TEST_F(LinkRecords, OverlappingMountsOfOneRepositoryAreRefused) {
  // Equal paths are allowed, and a conflict needs one path to be a strict ancestor of the other.
  // "a" and "ab" share letters but not a folder, so a plain prefix test would be wrong; the empty
  // path is the root and contains every other one.
  EXPECT_FALSE(link_source_paths_conflict("a", "a"));
  EXPECT_TRUE(link_source_paths_conflict("a", "a/b"));
  EXPECT_TRUE(link_source_paths_conflict("", "a"));
  EXPECT_FALSE(link_source_paths_conflict("a", "ab"));

  const state::Hash32 pinned = linked_state();
  const NodeId src = child_of(pinned, "src");
  auto a = fresh();
  auto access = access_of(1);
  // The nested folder is mounted first, so the checks below can ask for the same folder and for
  // the one around it. The last argument is the node to leave out; 999 matches no link here, so
  // the mounted one is compared.
  const NodeId partial = add_link(*a, *access, "inner-mount", 0, 2, pinned, child_of(pinned, "src/inner"));
  // The same subtree again is fine; a subtree around it is not.
  EXPECT_TRUE(test::run_on_pool(check_link_source_overlap(opener, *a, *access, test::repo_id(2), "src/inner", 999)));
  auto around = test::run_on_pool(check_link_source_overlap(opener, *a, *access, test::repo_id(2), "src", 999));
  ASSERT_FALSE(around);
  EXPECT_EQ(around.error().display(),
            "source path src overlaps the link already mounted at inner-mount from source path src/inner");
  // The mount being placed is not compared with itself.
  EXPECT_TRUE(test::run_on_pool(check_link_source_overlap(opener, *a, *access, test::repo_id(2), "src", partial)));

  auto whole = fresh();
  add_link(*whole, *access, "all", 0, 2, pinned, 0);
  auto under_root = test::run_on_pool(check_link_source_overlap(opener, *whole, *access, test::repo_id(2), "docs", 999));
  ASSERT_FALSE(under_root);
  // The root source, an empty path inside the code, is shown as "/" in the message.
  EXPECT_EQ(under_root.error().display(), "source path docs overlaps the link already mounted at all from source path /");
  (void)src;
}

TEST_F(LinkRecords, EntriesOfDeletedNodesAreSkipped) {
  const state::Hash32 pinned = linked_state();
  auto a = fresh();
  auto access = access_of(1);
  add_link(*a, *access, "b", 0, 2, pinned);
  LinkListEntry stale;
  stale.link_id = test::repo_id(2);
  stale.signature = pinned;
  stale.local_node = 4000;  // never allocated
  // Adds an entry to the list without creating a node for it, which leaves an entry that leads
  // nowhere beside the valid one.
  ASSERT_TRUE(test::run_on_pool(state::add_state_link(*a, *access, stale)));
  // The capture has to exist before the links are collected, or the skip message would be missed.
  vossel::testing::LogCapture log(base::kLogDebug, kLinkLogTarget);
  auto links = test::run_on_pool(collect_state_links(*a, *access));
  ASSERT_TRUE(links) << links.error().display();
  EXPECT_EQ(links->size(), 1u);
  EXPECT_TRUE(log.contains(base::kLogDebug, "Skipping link registry entry for node 4000 with no resolvable path: "));
}

TEST_F(LinkRecords, EntriesOfDiscardedLinkNodesAreSkipped) {
  const state::Hash32 pinned = linked_state();
  auto a = fresh();
  auto access = access_of(1);
  const NodeId vendor = test::add_test_node(*a, *access, "vendor", 0, NoFlags);
  const NodeId kept = add_link(*a, *access, "kept", vendor, 2, pinned);
  const NodeId gone = add_link(*a, *access, "gone", vendor, 2, pinned);
  const NodeId gone_part = add_link(*a, *access, "gone-src", vendor, 2, pinned, child_of(pinned, "src"));
  // Discarding removes the node but leaves its entry in the link list, which is why collecting
  // still meets both of them below.
  ASSERT_TRUE(test::run_on_pool(state::discard_state_node(*a, *access, gone, {})));
  ASSERT_TRUE(test::run_on_pool(state::discard_state_node(*a, *access, gone_part, {})));
  vossel::testing::LogCapture log(base::kLogDebug, kLinkLogTarget);
  auto links = test::run_on_pool(collect_state_links(*a, *access));
  ASSERT_TRUE(links) << links.error().display();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].entry.local_node, kept);
  EXPECT_TRUE(log.contains(base::kLogDebug, "Skipping link registry entry for node " + std::to_string(gone)));

  // A deleted mount no longer exposes anything, nor does a file that took
  // its slot: only the kept one is compared.
  const NodeId reused = test::add_test_node(*a, *access, "notes.txt", vendor, File);
  // The new file has to take the slot of the discarded link for this test to mean anything: the
  // old entry now leads to a live node that is not a link. Checking that the node exists would
  // therefore not be enough.
  ASSERT_EQ(reused, gone_part);
  const RepositoryId linked = test::repo_id(2);
  // `kept` is left out as the link being placed. The discarded links mounted the root and `src`,
  // both around `src/inner`, so counting either one would make this fail.
  auto inside = test::run_on_pool(check_link_source_overlap(opener, *a, *access, linked, "src/inner", kept));
  EXPECT_TRUE(inside) << inside.error().display();
  EXPECT_TRUE(log.contains(base::kLogDebug, "Skipping unresolvable link node " + std::to_string(gone)));
  EXPECT_TRUE(log.contains(base::kLogDebug, "Skipping unresolvable link node " + std::to_string(reused)));
  // With 999 nothing is left out, and the surviving link, which mounts the root, conflicts with
  // `src`. This shows that the check above passed by skipping dead entries and not by ignoring all
  // of them.
  auto around = test::run_on_pool(check_link_source_overlap(opener, *a, *access, linked, "src", 999));
  ASSERT_FALSE(around);
  EXPECT_EQ(around.error().display(),
            "source path src overlaps the link already mounted at vendor/kept from source path /");
}

TEST_F(LinkRecords, RepinningRewritesNodeAndEntry) {
  const state::Hash32 first = linked_state();
  state::Hash32 second = first;
  // Flipping the first byte gives a pin that differs from the old one and has no stored state, so
  // moving a pin does not depend on the new state being present.
  second[0] ^= 0xff;
  auto a = fresh();
  auto access = access_of(1);
  const NodeId node = add_link(*a, *access, "b", 0, 2, first);
  std::array<std::uint8_t, 16> branch{};
  branch[0] = 7;
  ASSERT_TRUE(test::run_on_pool(repin_link_node(*a, *access, node, test::repo_id(2), second, branch)));
  auto record = test::run_on_pool(state::read_state_node(*a, *access, node)).value();
  EXPECT_EQ(link_node_pin(record), second);
  EXPECT_EQ(link_node_repository(record), test::repo_id(2));
  // The entry is looked up by repository and node, and neither changes when the pin moves. The
  // branch is checked on the entry, while the pin must agree in both records.
  auto entry = test::run_on_pool(state::find_state_link(*a, *access, test::repo_id(2), node)).value();
  EXPECT_EQ(entry.signature, second);
  EXPECT_EQ(entry.branch, branch);
}

}  // namespace
}  // namespace vossel::link
