// Restoring paths of a staged tree to nodes of another state, on real states
// over a real local store: adds, in-place rewrites, kind changes, links,
// filtered paths and bad parents.

#include "vossel/stage/restore_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "staging_tree_fixture.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::stage {
namespace {

using namespace state;
using T = StagingTally;

// The restore tests put single paths into the fixture's tree, where top/d holds f1, f2, s and lib.
// They read the outcome from the returned node, from the records in the tree, and from the tally
// and touched set. These last two run on through a test, so counters add up over several restores.
class RestorePathTest : public stage::test::StagingTreeFixture {
 protected:
  StageResult<std::optional<RestoredNode>> restore(const std::string& path, const Node& selected,
                                                   std::uint16_t selector = 0) {
    // Built anew for each call from the current members, so a test can set filter_ptr or opener
    // between two restores.
    RestoreTarget target{*state, *access, filter_ptr, opener, tally, &touched};
    return call.run(restore_path_to_selected_state(target, PathValue::from_display(path), selected, selector));
  }

  // No name hash is set here: the restored node has to take its name from the path.
  static Node selected_node(std::uint16_t flags, std::uint8_t tag, std::uint64_t size = 3, std::uint16_t mode = 0) {
    Node n;
    n.flags = flags;
    n.address = identity(tag);
    n.size = size;
    n.mode = mode;
    // Fields of the source tree that must not leak into the target.
    n.parent = 77;
    n.sibling = 78;
    n.child = 79;
    return n;
  }

  // A missing child and a failed lookup both give INVALID_NODE.
  NodeId child_named(NodeId folder, const std::string& name) {
    auto id = run(find_child_by_name_hash(*state, *access, folder, hash_node_name(name)));
    return id.value_or(INVALID_NODE);
  }

  filter::RepositoryFilter filter;
  // Null until a test points it at `filter`, so the other tests restore without filtering.
  const filter::RepositoryFilter* filter_ptr = nullptr;
  LinkOpener opener;
};

TEST_F(RestorePathTest, AbsentPathsAreAddedWithAddUnlessTheNodeIsAStagedMove) {
  struct Case {
    const char* path;
    std::uint16_t flags;
    std::uint16_t staged;  // expected staged bits (0x7FF0) of the new node
    T::Counter counter;
  };
  // A file without staged bits gets StagedAdd. A StagedMove keeps just its own bit, and the
  // directory marked StagedMerge gets StagedAdd beside it.
  const Case cases[] = {
      {"top/d/new", node_flags::File, node_flags::StagedAdd, T::FilesAdded},
      {"top/d/moved", node_flags::File | node_flags::StagedMove, node_flags::StagedMove, T::FilesAdded},
      {"top/newdir", node_flags::StagedMerge, node_flags::StagedMerge | node_flags::StagedAdd, T::DirectoriesAdded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The first two rows use the same counter and the tally is not reset, so each row compares
    // with the value just before its restore.
    const std::uint64_t before = tally.get(c.counter);
    auto r = restore(c.path, selected_node(c.flags, 9, 11, 1));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE((*r)->added);
    EXPECT_EQ(path((*r)->id), c.path);
    const Node n = node((*r)->id);
    EXPECT_EQ(n.flags & 0x7FF0, c.staged);
    EXPECT_EQ(n.flags & (node_flags::File | node_flags::Link), c.flags & node_flags::File);
    EXPECT_EQ(n.address, identity(9));
    EXPECT_EQ(n.size, 11u);
    EXPECT_EQ(n.mode, 1);
    // The selected node had 79 here, an id of its own tree that would point at an unrelated node
    // in this one.
    EXPECT_EQ(n.child, 0u);
    EXPECT_EQ(tally.get(c.counter), before + 1);
  }
  // Adding a node also marks the folders above it as staged.
  EXPECT_EQ(node(top).flags & node_flags::Staged, node_flags::Staged);
  EXPECT_TRUE(touched.is_touched(access->repository_id));
  EXPECT_EQ(tally.get(T::FilesModified), 0u);
}

TEST_F(RestorePathTest, ANodeOfTheSameKindKeepsItsIdAndTakesTheContent) {
  // F1 is spelled unlike the tree's f1; the lookup ignores case and no second node appears, so d
  // still has four children.
  auto r = restore("top/d/F1", selected_node(node_flags::File | node_flags::StagedMergeResolved, 5, 42, 1));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->id, f1);
  EXPECT_FALSE((*r)->added);
  const Node n = node(f1);
  EXPECT_EQ(n.address, identity(5));
  EXPECT_EQ(n.size, 42u);
  EXPECT_EQ(n.mode, 1);
  EXPECT_EQ(n.parent, d);  // the tree shape stays
  EXPECT_EQ(n.flags & 0x7FF0, node_flags::StagedMergeResolved);
  EXPECT_EQ(tally.get(T::FilesModified), 1u);
  EXPECT_EQ(tally.get(T::FilesAdded), 0u);
  EXPECT_EQ(children(d).size(), 4u);

  // A link is repinned in place, size and mode follow.
  Node link = selected_node(node_flags::Link, 8, 6, 0);
  // For a link the child goes with the target and is carried over, so this replaces the 79 that
  // selected_node() puts in.
  link.child = 3;
  auto l = restore("top/d/lib", link);
  ASSERT_TRUE(l) << l.error().display();
  EXPECT_EQ((*l)->id, lib);
  EXPECT_EQ(node(lib).address, identity(8));
  EXPECT_EQ(node(lib).child, 3u);
  EXPECT_EQ(node(lib).size, 6u);
  EXPECT_EQ(node(lib).flags & node_flags::Staged, node_flags::Staged);
  EXPECT_EQ(tally.get(T::LinksModified), 1u);
}

TEST_F(RestorePathTest, AKindChangeStagesTheDeleteAndAddsTheNewNode) {
  // Flags 0 means neither File nor Link, which makes the selected node a directory.
  auto r = restore("top/d/f2", selected_node(0, 0, 0));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->has_value());
  EXPECT_NE((*r)->id, f2);
  EXPECT_TRUE((*r)->added);
  // The old file stays as a record marked StagedDelete, so two nodes now carry the name f2; a
  // lookup by name must give the new one.
  EXPECT_EQ(node(f2).flags & node_flags::StagedDelete, node_flags::StagedDelete);
  const Node dir = node((*r)->id);
  EXPECT_TRUE(dir.is_directory());
  EXPECT_EQ(dir.flags & 0x7FF0, node_flags::StagedAdd);
  EXPECT_EQ(tally.get(T::FilesDeleted), 1u);
  EXPECT_EQ(tally.get(T::DirectoriesAdded), 1u);
  // The live child of that name is now the directory.
  EXPECT_EQ(child_named(d, "f2"), (*r)->id);

  // A link where a file was: the link keeps its `child`.
  Node link = selected_node(node_flags::Link, 4);
  link.child = 5;
  auto l = restore("top/d/f1", link);
  ASSERT_TRUE(l) << l.error().display();
  EXPECT_EQ(node((*l)->id).child, 5u);
  EXPECT_EQ(tally.get(T::LinksAdded), 1u);
  // Two by now: f2 from the first half and f1 here.
  EXPECT_EQ(tally.get(T::FilesDeleted), 2u);
}

TEST_F(RestorePathTest, BadParentsFailWithTheParentPathAndChangeNothing) {
  // The error names the path up to the last slash, not the path asked for. The empty path has no
  // parent and cannot be restored.
  const std::pair<const char*, const char*> cases[] = {
      {"top/missing/a", "top/missing"},
      {"top/d/f1/a", "top/d/f1"},  // a file cannot hold children
      {"", ""},
  };
  for (const auto& [p, parent] : cases) {
    SCOPED_TRACE(p);
    auto r = restore(p, selected_node(node_flags::File, 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error_set::Internal>());
    EXPECT_EQ(r.error().display(), std::string("Invalid path ") + parent);
  }
  EXPECT_EQ(tally.snapshot()[8], 0u);
  // A bad parent must be refused before anything is recorded, or the repository would be taken for
  // changed although no node was.
  EXPECT_FALSE(touched.any_touched());
  EXPECT_EQ(node(f1).flags & node_flags::Staged, 0);
}

TEST_F(RestorePathTest, AFilteredPathIsReportedAndLeftAlone) {
  filter.ignore = std::move(*filter::parse_path_filter("*.tmp\n", "ignore"));
  filter_ptr = &filter;

  // A filtered path is a success without a node; the event is what tells the caller.
  auto ignored = restore("top/d/a.tmp", selected_node(node_flags::File, 1), filter::kFilterIgnoreSet);
  ASSERT_TRUE(ignored) << ignored.error().display();
  EXPECT_FALSE(ignored->has_value());
  EXPECT_EQ(child_named(d, "a.tmp"), INVALID_NODE);
  EXPECT_EQ(state::test::path_events(call.events()),
            (std::vector<std::pair<int, std::string>>{{int{filter::kFilterIgnored}, std::string("top/d/a.tmp")}}));

  // Selector 0 asks no set, and the call's filter switch turns filtering off.
  auto unfiltered = restore("top/d/b.tmp", selected_node(node_flags::File, 1), 0);
  ASSERT_TRUE(unfiltered && unfiltered->has_value());
  call.context->filter_bypass = true;
  // The same path and selector that were turned away above now go through because of the switch.
  auto forced = restore("top/d/a.tmp", selected_node(node_flags::File, 1), filter::kFilterIgnoreSet);
  ASSERT_TRUE(forced && forced->has_value());
  EXPECT_TRUE(state::test::path_events(call.events()).empty());
  EXPECT_EQ(tally.get(T::FilesAdded), 2u);
}

TEST_F(RestorePathTest, APathThroughALinkIsStagedInTheLinkedState) {
  const RepositoryId linked_repository{0x4c, 0x49, 0x4e, 0x4b};
  std::shared_ptr<const StoreAccess> linked_access =
      local_store_access(state::test::open_store(dir / "linked"), linked_repository);
  // A second state with a store and repository id of its own. Both states have a ROOT_NODE, so a
  // node id means something only together with its repository.
  auto linked = std::make_shared<State>(StateHeader{}, Hash32{}, false);
  Node folder;
  folder.name_hash = hash_node_name("inner");
  auto inner = run(attach_child_node(*linked, *linked_access, ROOT_NODE, folder, "inner"));
  ASSERT_TRUE(inner) << inner.error().display();
  // Makes the content of lib start at the root of the linked state; the address from byte 32 on
  // holds the repository that the opener is asked for.
  poke(lib, [&](Node& n) {
    n.child = ROOT_NODE;
    n.address = NodeAddress{};
    std::copy(linked_repository.begin(), linked_repository.end(), n.address.begin() + 32);
  });

  // Without a way to open the linked state the parent cannot be found.
  auto closed = restore("top/d/lib/inner/new", selected_node(node_flags::File, 2));
  ASSERT_FALSE(closed);
  EXPECT_EQ(tally.snapshot()[8], 0u);

  opener = [&](const RepositoryId& repository, const Hash32&) -> asio::awaitable<StateResult<OpenedLink>> {
    // EXPECT and not ASSERT, since ASSERT contains a plain return, which a coroutine may not have.
    EXPECT_EQ(repository, linked_repository);
    co_return OpenedLink{linked_access, linked};
  };
  auto r = restore("top/d/lib/inner/new", selected_node(node_flags::File, 2));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->repository, linked_repository);
  auto placed = run(find_child_by_name_hash(*linked, *linked_access, *inner, hash_node_name("new")));
  ASSERT_TRUE(placed);
  EXPECT_EQ(*placed, (*r)->id);
  auto record = run(read_state_node(*linked, *linked_access, *placed));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->flags & 0x7FF0, node_flags::StagedAdd);
  // Only the linked repository counts as touched, and the outer tree gets no node called "new".
  EXPECT_TRUE(touched.is_touched(linked_repository));
  EXPECT_FALSE(touched.is_touched(access->repository_id));
  EXPECT_EQ(child_named(d, "new"), INVALID_NODE);

  // Directly below the link: the entry goes to where the link's content starts.
  auto top_level = restore("top/d/lib/top-level", selected_node(node_flags::File, 3));
  ASSERT_TRUE(top_level) << top_level.error().display();
  ASSERT_TRUE(top_level->has_value());
  EXPECT_EQ((*top_level)->repository, linked_repository);
  auto at_root = run(find_child_by_name_hash(*linked, *linked_access, ROOT_NODE, hash_node_name("top-level")));
  ASSERT_TRUE(at_root);
  EXPECT_EQ(*at_root, (*top_level)->id);
  EXPECT_EQ(node(lib).child, ROOT_NODE);
  EXPECT_TRUE(node(lib).is_link());
}

TEST_F(RestorePathTest, ARepinnedLinkKeepsItsMarksAndItsListEntryFollows) {
  StateLink entry;
  entry.link_id[0] = 1;
  entry.local_node = lib;
  entry.signature[0] = 1;
  ASSERT_TRUE(run(add_state_link(*state, *access, entry)));

  struct Case {
    std::uint16_t previous;
    std::uint16_t on_link;  // marks expected on the link afterwards
    std::uint16_t on_top;   // marks expected on its ancestors
  };
  const Case cases[] = {
      {node_flags::StagedAdd, node_flags::StagedAdd, node_flags::Staged},
      {node_flags::Dirty, node_flags::Dirty, node_flags::Dirty},
  };
  // Grows by one per case, so the address and signature of the second case, 22, cannot be mistaken
  // for those left by the first, 21.
  std::uint8_t tag = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous);
    // Wipes the marks on the link, as the next line does for its ancestors; the earlier marks then
    // reach the call only through c.previous.
    poke(lib, [](Node& n) { n.flags = node_flags::Link; });
    for (NodeId a : {top, d}) poke(a, [](Node& n) { n.flags = 0; });
    // The link id and local node pick the list entry; the signature is what changes in it.
    LinkListChange change{entry.link_id, lib, {}, {}};
    change.signature[0] = ++tag;
    auto r = call.run(repin_link_node_keeping_marks(*state, *access, lib,
                                                    LinkTargetUpdate{std::nullopt, 4, identity(tag)}, change,
                                                    c.previous));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(node(lib).address, identity(tag));
    EXPECT_EQ(node(lib).child, 4u);
    // Masked with the expected bit, so any other marks the repin sets do not matter here.
    EXPECT_EQ(node(lib).flags & c.on_link, c.on_link);
    for (NodeId a : {top, d}) EXPECT_EQ(node(a).flags & c.on_top, c.on_top) << path(a);
    auto listed = run(find_state_link(*state, *access, entry.link_id, lib));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->signature[0], tag);
  }

  // Only links are repinned; a file is refused with the step's context.
  auto file = call.run(repin_link_node_keeping_marks(*state, *access, f1, LinkTargetUpdate{}, LinkListChange{}, 0));
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is<error_set::InvalidArguments>());
}

TEST_F(RestorePathTest, StateDataIsReadWholeFromTheStore) {
  // store() returns the address of the header, and the bytes read there must be a full header that
  // decodes.
  const Hash32 stored = store();
  auto header = call.run(read_state_data_bytes(*access, stored));
  ASSERT_TRUE(header) << header.error().display();
  ASSERT_EQ(header->size(), kStateHeaderSize);
  EXPECT_TRUE(decode_state_header(*header));

  // The zero hash yields empty bytes and no error, unlike an address that the store does not hold.
  auto empty = call.run(read_state_data_bytes(*access, Hash32{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Hash32 unknown{};
  unknown[0] = 0x5a;
  auto missing = call.run(read_state_data_bytes(*access, unknown));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(vossel::testing::has_context(missing.error(), "Failed to read state data")) << missing.error().display();
}

}  // namespace
}  // namespace vossel::stage
