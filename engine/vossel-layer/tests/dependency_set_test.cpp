/*
 * Checks how root paths are turned into the set of nodes they depend on, and how a change list is
 * cut down to such a set. The fixture creates five files and writes dependency blobs into their
 * metadata, so that resolving walks real stored records. Its tests then vary the roots, the tags,
 * the recursion and the depth limit of the request. The filter test at the end needs no state: it
 * builds changes by hand for two repositories.
 */
#include "vossel/layer/dependency_set.hpp"

#include <gtest/gtest.h>

#include "find_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/base/byte_codec.hpp"
#include "vossel/state/node_block.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

namespace vossel::layer {
namespace {

// A state of files a.txt .. e.txt whose dependencies the test sets.
class DependencySet : public ::testing::Test {
 protected:
  find::test::Repo repo{false};
  state::SharedState state = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
  std::map<std::string, state::NodeId> ids;

  // The blobs refer to nodes by id, so the files must exist before the first call of depends.
  void SetUp() override {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
      ids[name] = state::test::add_test_node(*state, *repo.handle.access, name, state::ROOT_NODE, state::node_flags::File);
  }
  // Replaces the file's whole metadata with one blob that lists the given files and their tags. A
  // second call for the same file drops the earlier list. Both the file and its targets have to be
  // names from SetUp, since at throws for others.
  void depends(const std::string& file, const std::vector<std::pair<std::string, std::vector<std::string>>>& on) {
    base::ByteWriter w;
    w.u32(kDependencyBlobMagic);
    w.u32(1);
    w.u32(static_cast<std::uint32_t>(on.size()));
    w.u32(0);
    for (const auto& [name, tags] : on) {
      w.u32(ids.at(name));
      w.u16(static_cast<std::uint16_t>(tags.size()));
      w.u16(0);
      for (const auto& t : tags) {
        w.u16(static_cast<std::uint16_t>(t.size()));
        w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
        if (t.size() % 2) w.u8(0);
      }
    }
    const auto blob_bytes = w.take();
    std::vector<std::uint8_t> metadata;
    EXPECT_TRUE(store_handles::append_metadata_entry(metadata, kDependenciesKey, blob_bytes,
                                                     store_handles::MetadataValueType::Bytes));
    const auto hash = find::test::run(state::store_state_record(*repo.handle.access, metadata)).value();
    auto block = find::test::run(state::get_file_metadata_block(*state, *repo.handle.access, 0)).value();
    {
      std::unique_lock lock(block->lock);
      state::NodeFileMetadata record;
      record.metadata = hash;
      // The node id serves directly as the slot, which holds for ids that fall in block 0, the
      // block fetched above.
      block->image.set_record(ids.at(file), record);
      block->dirty = true;
    }
    state::queue_dirty_file_metadata_block(*state, block, 0);
  }
  // The result has two layers: an error if resolving failed, otherwise an optional that is empty
  // when the request sets no restriction. Tests therefore dereference twice to reach the set.
  LayerResult<std::optional<std::unordered_set<state::NodeId>>> resolve(DependencyRequest request) {
    return find::test::run(resolve_dependency_set(request, *state, *repo.handle.access, state::LinkOpener{}));
  }
  std::unordered_set<state::NodeId> of(std::initializer_list<const char*> names) {
    std::unordered_set<state::NodeId> out;
    for (const char* n : names) out.insert(ids.at(n));
    return out;
  }
};

TEST_F(DependencySet, NoRootsMeansNoRestriction) {
  auto r = resolve({});
  ASSERT_TRUE(r);
  // No set at all is different from an empty set: without roots nothing is to be filtered out.
  EXPECT_FALSE(*r);
}

TEST_F(DependencySet, DirectDependenciesOnlyWithoutRecursion) {
  depends("a.txt", {{"b.txt", {}}});
  depends("b.txt", {{"c.txt", {}}});
  // The request gives roots, tags, recursion and depth limit, in that order. The root itself
  // belongs to the result, while c.txt is missing because b.txt's own list is not followed.
  auto r = resolve({{"a.txt"}, {}, false, 0});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(**r, of({"a.txt", "b.txt"}));
}

TEST_F(DependencySet, TheDepthLimitBoundsTheRecursiveWalkAndCyclesEnd) {
  depends("a.txt", {{"b.txt", {}}});
  depends("b.txt", {{"c.txt", {}}});
  // The entry for a.txt closes a cycle, so an unlimited walk ends only if nodes already visited
  // are not expanded again.
  depends("c.txt", {{"d.txt", {}}, {"a.txt", {}}});
  struct Case {
    std::uint32_t limit;
    // The limit counts steps from the root: 1 reaches b.txt, 2 reaches c.txt, and d.txt is three
    // steps away. A limit of 0 means unlimited, not zero steps.
    std::unordered_set<state::NodeId> expected;
  } cases[] = {{1, of({"a.txt", "b.txt"})},
               {2, of({"a.txt", "b.txt", "c.txt"})},
               {0, of({"a.txt", "b.txt", "c.txt", "d.txt"})}};
  for (const auto& c : cases) {
    auto r = resolve({{"a.txt"}, {}, true, c.limit});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(**r, c.expected) << c.limit;
  }
}

TEST_F(DependencySet, TagsFilterTheEntries) {
  // With the tag "lod", one matching tag is enough, so d.txt stays although it also has "tex", and
  // the untagged c.txt drops out. With no tags requested, the untagged entry is kept too.
  depends("a.txt", {{"b.txt", {"lod"}}, {"c.txt", {}}, {"d.txt", {"tex", "lod"}}});
  auto tagged = resolve({{"a.txt"}, {"lod"}, false, 0});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(**tagged, of({"a.txt", "b.txt", "d.txt"}));
  auto all = resolve({{"a.txt"}, {}, false, 0});
  ASSERT_TRUE(all);
  EXPECT_EQ(**all, of({"a.txt", "b.txt", "c.txt", "d.txt"}));
}

TEST_F(DependencySet, BadRootsFailTheResolution) {
  auto missing = resolve({{"nope.txt"}, {}, false, 0});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(vossel::testing::has_context(missing.error(), "path not found in state"));
  EXPECT_TRUE(vossel::testing::has_context(missing.error(), "Failed to resolve dependency set"));
  EXPECT_FALSE(resolve({{""}, {}, false, 0}));
}

TEST_F(DependencySet, AMissingRootKeepsTheHistoryOfItsLookup) {
  auto missing = resolve({{"nope.txt"}, {}, false, 0});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error_set::Internal>());
  EXPECT_EQ(missing.error().display(), "Failed to resolve dependency set: nope.txt");
  // The lookup's frames come first, then the dependency step's own.
  const auto& frames = missing.error().trace().locations;
  // Besides at least one frame from the lookup there are the two of the dependency step, which
  // also keeps the index size - 2 below in range.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_FALSE(std::string_view(frames.front().file).ends_with("dependency_set.cpp")) << frames.front().file;
  const auto& replaced = frames[frames.size() - 2];
  ASSERT_TRUE(replaced.context);
  EXPECT_EQ(*replaced.context, "path not found in state");
}

TEST_F(DependencySet, RootTextsAreReadAsRepositoryRelativePaths) {
  depends("a.txt", {{"b.txt", {}}});
  // Leading "./", leading slashes and a trailing slash make no difference: all five forms name the
  // same file.
  for (const char* root : {"a.txt", "./a.txt", "/a.txt", "a.txt/", "//a.txt"}) {
    auto r = resolve({{root}, {}, false, 0});
    ASSERT_TRUE(r) << root << ": " << r.error().display();
    EXPECT_EQ(**r, of({"a.txt", "b.txt"})) << root;
  }
  // Climbing out of the repository is reported as InvalidPath, unlike a path that is merely
  // absent, which gives Internal.
  auto outside = resolve({{"../a.txt"}, {}, false, 0});
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is<error_set::InvalidPath>()) << outside.error().display();
  EXPECT_TRUE(vossel::testing::has_context(outside.error(), "Failed to resolve dependency set"));
}

TEST(DependencyFilter, OnlyChangesOfNodesInTheSetAndOfTheRepositoryItselfAreKept) {
  const state::RepositoryId own{1}, linked{2};
  auto access_own = std::make_shared<state::StoreAccess>();
  access_own->repository_id = own;
  auto access_linked = std::make_shared<state::StoreAccess>();
  access_linked->repository_id = linked;
  auto repo_own = std::make_shared<state::ChangeRepository>();
  repo_own->access = access_own;
  auto repo_linked = std::make_shared<state::ChangeRepository>();
  repo_linked->access = access_linked;
  // A deleted node is described by the from side, since it has no place in the new state; other
  // actions fill the to side.
  auto change = [](std::uint16_t action, state::NodeId node, state::SharedChangeRepository r) {
    state::NodeChange c;
    c.action = action;
    auto& side = action == state::change_action::Delete ? c.from : c.to;
    side.mapping.node = node;
    side.mapping.repository = std::move(r);
    return c;
  };
  // Node 7 is not in the set. The last change has node 5, which is, but belongs to the linked
  // repository, where the same number means another node. That leaves the first two, in their
  // original order.
  const state::ChangeList changes{change(state::change_action::Add, 5, repo_own),
                                  change(state::change_action::Delete, 6, repo_own),
                                  change(state::change_action::Delete, 7, repo_own),
                                  change(state::change_action::Add, 5, repo_linked)};
  const auto kept = filter_changes_to_dependency_set(changes, {5, 6}, own);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].to.mapping.node, 5u);
  EXPECT_EQ(kept[1].from.mapping.node, 6u);
}

}  // namespace
}  // namespace vossel::layer
