// The staged-merge walk over real states in a real store: which paths it
// collects, which conflicts it refuses, and the sides' link mounts.

#include "vossel/merge_resolve/merge_walk.hpp"

#include <gtest/gtest.h>

#include <map>

#include "staging_disk_fixture.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

namespace vossel::merge_resolve {
namespace {

namespace nf = state::node_flags;
using state::test::run_on_pool;

// Neither the File nor the Link bit, and no staged mark: an unmerged folder.
constexpr std::uint16_t kFolder = 0;

// The tests build small trees in memory, set merge marks on the nodes and merge flags and parent
// hashes on the header, then walk from one path or load the two sides directly. The sides are
// separate states that must be stored first, because the staged header refers to them only by
// hash. What a walk refuses depends on the node's marks, the walk position and the mounts of those
// sides, and the header flags pick the abort command named in the error.
class MergeWalkTest : public stage::test::StagingDiskFixture {
 protected:
  // A tree of "path" -> flags, parents first.
  state::SharedState tree(const std::vector<std::pair<std::string, std::uint16_t>>& nodes,
                          std::map<std::string, state::NodeId>* ids_out = nullptr) {
    // The header starts out blank, so a test that needs a merge kind or parents sets them
    // afterwards through update_header.
    auto s = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    // Seeding the empty path with the root lets top-level names take the same lookup as nested
    // ones: "d" has parent "" and "d/lib" has parent "d" and name "lib".
    std::map<std::string, state::NodeId> ids{{"", state::ROOT_NODE}};
    for (const auto& [path, flags] : nodes) {
      const auto slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      state::Node record;
      record.flags = flags;
      record.name_hash = state::hash_node_name(name);
      // The at() lookup throws when the parent has not been attached yet, which is why a folder
      // must be listed before its children.
      auto id = run_on_pool(state::attach_child_node(*s, *access, ids.at(parent), record, name));
      EXPECT_TRUE(id) << path;
      ids[path] = id.value_or(state::INVALID_NODE);
    }
    if (ids_out) *ids_out = ids;
    return s;
  }

  // A stored side state mounting one link at `mount`, and listing further
  // links at nodes that are not below its root.
  state::Hash32 side_with_mount(const std::string& mount, const std::vector<state::NodeId>& unmounted = {}) {
    std::map<std::string, state::NodeId> ids;
    // Only "libs" is created as a parent, so the mount has to lie directly below it or at the top
    // level.
    auto s = tree({{"libs", kFolder}, {mount, nf::Link}}, &ids);
    state::StateLink link;
    link.link_id[0] = 9;
    link.local_node = ids.at(mount);
    EXPECT_TRUE(run_on_pool(state::add_state_link(*s, *access, link)));
    // These entries go into the link list only; no Link node is attached for them. That makes the
    // list longer than the set of real mounts.
    for (const state::NodeId node : unmounted) {
      state::StateLink stale;
      stale.link_id[0] = 10;
      stale.local_node = node;
      EXPECT_TRUE(run_on_pool(state::add_state_link(*s, *access, stale)));
    }
    // The returned hash is what callers put into base_state, second_state or merge metadata.
    return run_on_pool(state::store_state(*s, *access)).value();
  }

  ResolveResult<MergeWalkResult> walk(const state::SharedState& s, bool only_unresolved, bool stands,
                                      WalkPosition position, const std::string& path = "d") {
    // Every walk gets a new link context, so sides loaded by an earlier walk are not carried over
    // and a header changed in between takes effect.
    MergeWalk w{access, s, only_unresolved, stands, position, new_merge_link_context(access, s)};
    auto found = run_on_pool(state::find_node_by_path(*s, *access, path, {}));
    EXPECT_TRUE(found) << path;
    return call.run(collect_staged_merge_entries(w, found->node, path));
  }
};

TEST_F(MergeWalkTest, FilesAreCollectedAndAConflictedFolderStandsForItselfOnlyWithoutConflictsBelow) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint16_t>> nodes;
    bool only_unresolved;
    std::vector<std::string> paths;
    bool conflict;
  };
  // In the first row the conflicted folder "d" is left out because its merged files speak for it,
  // yet the conflict is still reported. In the second nothing below is merged, so "d" itself is
  // collected. The last two rows show that with only_unresolved set, resolved and merely merged
  // nodes drop out, and a resolved folder neither appears nor counts as a conflict.
  const Case cases[] = {
      {"three merged files, one a conflict",
       {{"d", nf::StagedMergeConflict},
        {"d/a", nf::File | nf::StagedMerge},
        {"d/b", nf::File | nf::StagedMergeConflict},
        {"d/c", nf::File | nf::StagedMerge},
        {"d/plain", nf::File}},
       false,
       {"d/a", "d/b", "d/c"},
       true},
      {"a conflicted folder with nothing merged below",
       {{"d", nf::StagedMergeConflict}, {"d/plain", nf::File}},
       false,
       {"d"},
       true},
      {"only unresolved conflicts",
       {{"d", nf::StagedMerge},
        {"d/done", nf::File | nf::StagedMergeResolved},
        {"d/open", nf::File | nf::StagedMergeConflict},
        {"d/merged", nf::File | nf::StagedMerge}},
       true,
       {"d/open"},
       true},
      {"a resolved folder when only unresolved ones count",
       {{"d", nf::StagedMergeResolved}, {"d/sub", kFolder}},
       true,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = walk(tree(c.nodes), c.only_unresolved, true, WalkPosition::None);
    ASSERT_TRUE(result) << result.error().display();
    auto paths = result->paths;
    // The expected lists are written in sorted order, so the check does not depend on the order in
    // which the walk visits children.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(result->conflict, c.conflict);
  }
}

TEST_F(MergeWalkTest, LinksAreReportedAndNotFollowedInsideLinkedRepositories) {
  // The link is marked as merged just like the file, but it must come back in links and not in
  // paths. The merged folder "d" is not listed either, since "d/f" below it is.
  auto s = tree({{"d", nf::StagedMerge}, {"d/lib", nf::Link | nf::StagedMerge}, {"d/f", nf::File | nf::StagedMerge}});
  auto parent = walk(s, false, false, WalkPosition::ParentRepository);
  ASSERT_TRUE(parent) << parent.error().display();
  ASSERT_EQ(parent->links.size(), 1u);
  EXPECT_EQ(parent->links[0].path, "d/lib");
  EXPECT_EQ(parent->paths, std::vector<std::string>{"d/f"});

  // The same tree walked from inside a linked repository reports no links at all.
  auto inside = walk(s, false, false, WalkPosition::InsideLinkedRepository);
  ASSERT_TRUE(inside) << inside.error().display();
  EXPECT_TRUE(inside->links.empty());
}

TEST_F(MergeWalkTest, ConflictsThatOnlyAnAbortLeavesAreRefusedWithTheKindsCommand) {
  auto revert = tree({{"d", nf::StagedMergeConflict}, {"d/lib", nf::Link | nf::StagedMergeConflict}});
  // 0x10 marks the state as a revert, which is what makes the errors below name the revert command
  // instead of the branch merge one.
  revert->update_header([](state::StateHeader& h) { h.flags |= 0x10; });
  // Starting at "d", the refusal names the folder, although the link below it is in conflict too.
  auto inside = walk(revert, false, false, WalkPosition::InsideLinkedRepository);
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error().display().find("resolving the folder or link conflict at d inside a linked repository - "
                                          "abort with `vossel revision revert abort`"),
            std::string::npos)
      << inside.error().display();

  // Starting at the link itself gives the other message, the mount type change, for the same state
  // and position.
  auto link = walk(revert, false, false, WalkPosition::InsideLinkedRepository, "d/lib");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().display().find("resolving a link mount type change at d/lib - abort with `vossel revision "
                                        "revert abort`"),
            std::string::npos)
      << link.error().display();

  // Without a context nothing is refused.
  EXPECT_TRUE(walk(revert, false, true, WalkPosition::None));
}

TEST_F(MergeWalkTest, AConflictedFolderExactlyAtASidesMountIsRefused) {
  // The sides mount at different paths, so the cases can show that a mount on either side is
  // enough to refuse.
  const state::Hash32 mine = side_with_mount("libs/ui");
  const state::Hash32 theirs = side_with_mount("libs/net");
  struct Case {
    const char* folder;
    bool refused;
  };
  // "libs/ui2" begins with the text "libs/ui" but is a different path; a comparison by bare string
  // prefix would wrongly refuse it.
  const Case cases[] = {{"libs/ui", true}, {"libs/net", true}, {"libs/ui2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto staged = tree({{"libs", nf::StagedMerge}, {c.folder, nf::StagedMergeConflict}});
    // Both parents must be set for the walk to find the mounts, and 0x4 makes this a plain merge,
    // hence the branch merge command in the expected text.
    staged->update_header([&](state::StateHeader& h) {
      h.flags |= 0x4;
      h.base_state = mine;
      h.second_state = theirs;
    });
    auto result = walk(staged, false, true, WalkPosition::ParentRepository, c.folder);
    EXPECT_EQ(!result, c.refused);
    if (!result) {
      EXPECT_NE(result.error().display().find(std::string("resolving a link mount type change at ") + c.folder +
          " - abort with `vossel branch merge abort`"),
          std::string::npos)
          << result.error().display();
    }
  }
}

TEST_F(MergeWalkTest, FailedSidesAreComputedAgainByTheNextCaller) {
  auto staged = tree({{"d", nf::StagedMergeConflict}});
  staged->update_header([](state::StateHeader& h) { h.base_state[0] = 0x5A; });  // stored nowhere
  // One context serves both loads below. It shares the staged state, so the header change made
  // between them is seen by the second load.
  auto context = new_merge_link_context(access, staged);
  auto failed = call.run(load_merge_sides(*context));
  ASSERT_FALSE(failed);
  // The check looks at the last frame of the error's trace, so the failure to open the unknown
  // base state must be the context recorded there.
  const auto& frames = failed.error().trace().locations;
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames.back().context);
  EXPECT_EQ(*frames.back().context, "Failed to deserialize revision state");
  // A failed load must leave the cache empty; a stored failure or half-filled result would keep
  // the second call from succeeding with the corrected header.
  EXPECT_FALSE(context->sides.has_value());

  const state::Hash32 mine = side_with_mount("libs/ui");
  const state::Hash32 theirs = side_with_mount("libs/net");
  staged->update_header([&](state::StateHeader& h) {
    h.base_state = mine;
    h.second_state = theirs;
  });
  auto loaded = call.run(load_merge_sides(*context));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->mine.mounts, std::vector<std::string>{"libs/ui"});
  EXPECT_EQ(loaded->theirs.mounts, std::vector<std::string>{"libs/net"});
}

// A link listed at a node that does not reach the root has no mount: were it
// the empty path, every path of the merge would overlap it.
TEST_F(MergeWalkTest, ALinkNotBelowTheRootIsNoMountOfItsSide) {
  // The stored link list of this side has three entries, at "libs/ui", at the root and at an
  // invalid node, but just the first may yield a mount.
  const state::Hash32 mine = side_with_mount("libs/ui", {state::ROOT_NODE, state::INVALID_NODE});
  const state::Hash32 theirs = side_with_mount("libs/net");
  auto staged = tree({{"libs", nf::StagedMerge}});
  staged->update_header([&](state::StateHeader& h) {
    h.flags |= 0x4;
    h.base_state = mine;
    h.second_state = theirs;
  });
  auto sides = call.run(load_merge_sides(*new_merge_link_context(access, staged)));
  ASSERT_TRUE(sides) << sides.error().display();
  EXPECT_EQ(sides->mine.mounts, std::vector<std::string>{"libs/ui"});
  EXPECT_EQ(sides->theirs.mounts, std::vector<std::string>{"libs/net"});
}

// A cherry-pick or revert has no second parent in its header: the incoming
// side is the picked revision, or the reverted revision's parent, that its
// merge metadata names.
TEST_F(MergeWalkTest, TheIncomingSideOfACherryPickOrRevertIsNamedByItsMetadata) {
  const state::Hash32 mine = side_with_mount("libs/ui");
  const state::Hash32 theirs = side_with_mount("libs/net");
  // The reverted revision holds nothing but "gone" and mounts no link. Taking it as the incoming
  // side by mistake would give no mounts, whereas its parent gives "libs/net".
  auto reverted = tree({{"gone", nf::File}});
  reverted->update_header([&](state::StateHeader& h) { h.base_state = theirs; });
  const state::Hash32 reverted_id = run_on_pool(state::store_state(*reverted, *access)).value();
  struct Case {
    const char* name;
    std::uint32_t mark;
    const char* key;
    state::Hash32 named;
  };
  // The two rows reach the same state by different routes: the cherry-pick entry names theirs
  // directly, while the revert entry names the reverted revision, whose base_state has to be
  // followed one step further to theirs.
  const Case cases[] = {{"cherry-pick", 0x08, "cherry-picked-from", theirs},
                        {"revert", 0x10, "reverted-from", reverted_id}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> block;
    ASSERT_TRUE(store_handles::append_metadata_entry(block, c.key, c.named, store_handles::MetadataValueType::Hash));
    // The metadata block is written before the staged header is filled in, because the header
    // stores only its hash.
    const state::Hash32 metadata = run_on_pool(state::poll_write_metadata(*access, block)).value();
    auto staged = tree({{"libs", nf::StagedMerge}, {"libs/net", nf::StagedMergeConflict}});
    // second_state is left untouched, so the incoming mounts expected below can come only through
    // the metadata.
    staged->update_header([&](state::StateHeader& h) {
      h.flags |= c.mark;
      h.base_state = mine;
      h.revision_metadata = metadata;
    });
    auto sides = call.run(load_merge_sides(*new_merge_link_context(access, staged)));
    ASSERT_TRUE(sides) << sides.error().display();
    EXPECT_EQ(sides->mine.mounts, std::vector<std::string>{"libs/ui"});
    EXPECT_EQ(sides->theirs.mounts, std::vector<std::string>{"libs/net"});
    // This walk builds its own context and loads the sides again, showing that the refusal also
    // works with an incoming side found through metadata.
    auto refused = walk(staged, false, true, WalkPosition::ParentRepository, "libs/net");
    ASSERT_FALSE(refused) << "a conflicted folder at the incoming side's mount";
    EXPECT_NE(refused.error().display().find("resolving a link mount type change at libs/net"), std::string::npos)
        << refused.error().display();
  }
}

TEST(MergeKindTest, KindsAndAbortCommands) {
  struct Case {
    std::uint32_t flags;
    MergeKind kind;
    const char* abort;
  };
  // Several bits may be set at once, and the order of precedence is cherry-pick, revert, merge:
  // 0x8 | 0x10 | 0x4 is a cherry-pick, 0x10 | 0x4 a revert. With no bit set the kind is None,
  // which still maps to the branch merge command.
  const Case cases[] = {{0x0, MergeKind::None, "vossel branch merge abort"},
                        {0x4, MergeKind::Merge, "vossel branch merge abort"},
                        {0x8 | 0x10 | 0x4, MergeKind::CherryPick, "vossel revision cherry-pick abort"},
                        {0x10 | 0x4, MergeKind::Revert, "vossel revision revert abort"}};
  for (const Case& c : cases) {
    state::StateHeader h;
    h.flags = c.flags;
    EXPECT_EQ(merge_kind_of(h), c.kind) << c.flags;
    EXPECT_EQ(abort_command_for(merge_kind_of(h)), c.abort) << c.flags;
  }
}

}  // namespace
}  // namespace vossel::merge_resolve
