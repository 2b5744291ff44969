// One stage call given a folder together with paths inside it (as a commit
// of every change asks for a new folder and its new files): each entry of the
// working tree is staged as one node, whatever the order of the paths.

#include <gtest/gtest.h>

#include "stage_tree_fixture.hpp"
#include "vossel/file_calls/stage_paths.hpp"
#include "vossel/file_calls/unstage_call.hpp"
#include "vossel/state/child_collections.hpp"

namespace vossel::file::test {
namespace {

namespace nf = state::node_flags;

// Every path below the root of `st`, with the number of nodes that carry it.
asio::awaitable<std::map<std::string, int>> nested_path_counts(state::State& st, const state::StoreAccess& access) {
  std::map<std::string, int> out;
  std::vector<std::pair<state::NodeId, std::string>> pending{{state::ROOT_NODE, ""}};
  while (!pending.empty()) {
    auto [folder, prefix] = pending.back();
    pending.pop_back();
    auto children = co_await state::collect_child_ids(st, access, folder, state::LinkOpener{});
    EXPECT_TRUE(children);
    if (!children) co_return out;
    for (const state::NodeId child : *children) {
      auto name = co_await state::read_node_name(st, access, child);
      auto node = co_await state::read_state_node(st, access, child);
      EXPECT_TRUE(name && *name && node);
      if (!name || !*name || !node) continue;
      const std::string path = prefix.empty() ? **name : prefix + "/" + **name;
      ++out[path];
      if (node->is_directory()) pending.emplace_back(child, path);
    }
  }
  co_return out;
}

class StageNestedPaths : public StageTreeFixture {
 protected:
  // The staged tree's paths with their node counts; empty when nothing is
  // staged.
  std::map<std::string, int> staged_path_counts() {
    return with_repository<std::map<std::string, int>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::map<std::string, int>> {
          auto anchor = co_await repository::load_current_anchor_state(*repo);
          if (!anchor || !anchor->staged) co_return std::map<std::string, int>{};
          co_return co_await nested_path_counts(*anchor->staged, *repo->access);
        });
  }

  // The same of the layer's staged state.
  std::map<std::string, int> layer_path_counts() {
    auto recorded = call.run(config::load_layer_config(layer_file));
    EXPECT_TRUE(recorded && recorded->layers.size() == 1);
    if (!recorded || recorded->layers.size() != 1) return {};
    const state::Hash32 staged = recorded->layers[0].staged;
    return with_repository<std::map<std::string, int>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::map<std::string, int>> {
          auto access = state::local_store_access(repo->record->stores.immutable, layer_id);
          auto st = co_await state::open_state_header(*access, staged);
          EXPECT_TRUE(st);
          if (!st) co_return std::map<std::string, int>{};
          co_return co_await nested_path_counts(**st, *access);
        });
  }
};

struct NestedCase {
  std::string name;
  std::vector<std::string> paths;
};
void PrintTo(const NestedCase& c, std::ostream* out) { *out << c.name; }

// The tree below is new on disk: "shots/a.txt", "shots/take/b.txt" and
// "notes.txt"; the committed tree holds "keep.txt" only.
const std::map<std::string, int> kEachOnce{
    {"keep.txt", 1}, {"notes.txt", 1}, {"shots", 1}, {"shots/a.txt", 1}, {"shots/take", 1}, {"shots/take/b.txt", 1}};

std::vector<NestedCase> nested_cases() {
  return {
      {"FolderThenItsFile", {"shots", "shots/a.txt", "shots/take", "shots/take/b.txt", "notes.txt"}},
      {"FileThenItsFolder", {"shots/take/b.txt", "shots/take", "shots/a.txt", "shots", "notes.txt"}},
      {"FolderAndADeeperFile", {"shots", "shots/take/b.txt", "notes.txt"}},
      {"SamePathTwice", {"shots", "shots", "notes.txt"}},
      {"RootAndPathsBelowIt", {"", "shots", "shots/a.txt"}},
  };
}

class StageNestedPathTable : public StageNestedPaths, public ::testing::WithParamInterface<NestedCase> {};

// The fault was a race: both tasks found no node for the name and each
// attached one. A few rounds make a lost race show.
TEST_P(StageNestedPathTable, EachEntryIsStagedOnce) {
  const NestedCase& c = GetParam();
  commit({{"keep.txt", "k"}});
  scan::test::put(work / "shots/a.txt", "shot one\n");
  scan::test::put(work / "shots/take/b.txt", "take two\n");
  scan::test::put(work / "notes.txt", "new\n");
  for (int round = 0; round < 6; ++round) {
    VosselFileUnstageArgs everything{{work.string()}};
    ASSERT_EQ(take_record(call.run(unstage(work, std::move(everything)))).code, 0);
    const CallResult result = stage_paths(c.paths);
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(staged_path_counts(), kEachOnce) << c.name << " round " << round;
    for (const char* added : {"shots", "shots/a.txt", "shots/take/b.txt", "notes.txt"}) {
      const auto flags = staged_flags(added);
      ASSERT_TRUE(flags) << added;
      EXPECT_EQ(*flags & nf::StagedAdd, nf::StagedAdd) << c.name << " " << added;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StageNestedPathTable, ::testing::ValuesIn(nested_cases()),
                         [](const auto& info) { return info.param.name; });

// Paths that only share a folder stage that folder once, alone: its other
// entries were not asked for and stay unstaged, also when the folder is gone.
TEST_F(StageNestedPaths, PathsSharingAFolderLeaveItsOtherEntriesUnstaged) {
  commit({{"keep.txt", "k"}, {"gone/"}, {"gone/a", "1"}, {"gone/b", "2"}, {"gone/c", "3"}});
  scan::test::put(work / "p/one", "1");
  scan::test::put(work / "p/two", "2");
  scan::test::put(work / "p/three", "3");
  fs::remove_all(work / "gone");
  ASSERT_EQ(stage_paths({"p/one", "p/two", "gone/a", "gone/b"}).code, 0);
  const auto counts = staged_path_counts();
  for (const char* path : {"p", "p/one", "p/two"}) {
    EXPECT_EQ(counts.count(path), 1u) << path;
    const auto flags = staged_flags(path);
    ASSERT_TRUE(flags) << path;
    EXPECT_EQ(*flags & nf::StagedAdd, nf::StagedAdd) << path;
  }
  const auto three = staged_flags("p/three");
  if (three) {
    EXPECT_EQ(*three & nf::StagedBits, 0) << "p/three was not asked for";
  }
  for (const char* path : {"gone/a", "gone/b"}) {
    const auto flags = staged_flags(path);
    ASSERT_TRUE(flags) << path;
    EXPECT_EQ(*flags & nf::StagedDelete, nf::StagedDelete) << path;
  }
  const auto kept = staged_flags("gone/c");
  ASSERT_TRUE(kept) << "gone/c was not asked for and stays in the tree";
  EXPECT_EQ(*kept & nf::StagedBits, 0);
}

// A gone folder and a gone file in it, asked for together: one staged delete
// of the folder's whole tree.
TEST_F(StageNestedPaths, AGoneFolderAndItsFileStageOneDelete) {
  commit({{"keep.txt", "k"}, {"gone/"}, {"gone/a", "1"}, {"gone/b", "2"}});
  fs::remove_all(work / "gone");
  const CallResult result = stage_paths({"gone", "gone/a"});
  ASSERT_EQ(result.code, 0) << result.message;
  const auto counts = staged_path_counts();
  for (const auto& [path, count] : counts) EXPECT_EQ(count, 1) << path;
  for (const char* path : {"gone", "gone/a", "gone/b"}) {
    const auto flags = staged_flags(path);
    ASSERT_TRUE(flags) << path;
    EXPECT_EQ(*flags & nf::StagedDelete, nf::StagedDelete) << path;
  }
}

// Paths inside a layer that share a folder, or hold one another: each entry
// of the layer's staged state once.
TEST_F(StageNestedPaths, LayerPathsStageEachEntryOnce) {
  commit({{"keep.txt", "k"}});
  add_layer();
  scan::test::put(work / "lay/p/one", "1");
  scan::test::put(work / "lay/p/two", "2");
  scan::test::put(work / "lay/q/three", "3");
  const CallResult result = stage_paths({"lay/p/one", "lay/p/two", "lay/q", "lay/q/three"});
  ASSERT_EQ(result.code, 0) << result.message;
  const std::map<std::string, int> once{{"p", 1}, {"p/one", 1}, {"p/two", 1}, {"q", 1}, {"q/three", 1}};
  EXPECT_EQ(layer_path_counts(), once);
}

// A new folder asked for in other letter cases than it has on disk, as a
// folder with a path in it and as the shared folder of two more paths: the
// folder is attached once, in its on-disk spelling. Each round races the
// tasks anew.
TEST_F(StageNestedPaths, AFolderAskedForInOtherCasesIsStagedOnce) {
  commit({{"keep.txt", "k"}});
  for (const char* name : {"Assets/x", "Assets/y", "Assets/z"}) scan::test::put(work / name, name);
  const std::map<std::string, int> once{
      {"Assets", 1}, {"Assets/x", 1}, {"Assets/y", 1}, {"Assets/z", 1}, {"keep.txt", 1}};
  for (int round = 0; round < 8; ++round) {
    VosselFileUnstageArgs everything{{work.string()}};
    ASSERT_EQ(take_record(call.run(unstage(work, std::move(everything)))).code, 0);
    const CallResult result = stage_paths({"assets", "assets/z", "ASSETS/x", "ASSETS/y"});
    ASSERT_EQ(result.code, 0) << result.message;
    EXPECT_EQ(staged_path_counts(), once) << "round " << round;
  }
}

TEST(StageTargetPaths, EachPathOnceAndTheHoldersOfOthers) {
  struct Case {
    std::vector<std::string> paths, distinct, enclosing;
  };
  const std::vector<Case> cases{
      {{"b", "a/x", "a"}, {"a", "a/x", "b"}, {"a"}},
      {{"a/b/c", "a", "a/b", "a"}, {"a", "a/b", "a/b/c"}, {"a", "a/b"}},
      {{"a.txt", "a/x", "a"}, {"a", "a/x", "a.txt"}, {"a"}},
      {{"ab/x", "a"}, {"a", "ab/x"}, {}},
      {{"a", "", "a/x"}, {""}, {}},
      {{"x", "x"}, {"x"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distinct_stage_targets(c.paths), c.distinct) << ::testing::PrintToString(c.paths);
    EXPECT_EQ(enclosing_target_paths(c.paths), c.enclosing) << ::testing::PrintToString(c.paths);
  }
}

}  // namespace
}  // namespace vossel::file::test
