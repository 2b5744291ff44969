// Folders a resolution emptied, on a real working tree and real states: which
// are removed and staged as deleted, and which stay.

#include "vossel/merge_resolve/settle_directories.hpp"

#include <gtest/gtest.h>

#include "staging_disk_fixture.hpp"
#include "vossel/stage/stage_delete.hpp"

namespace vossel::merge_resolve {
namespace {

namespace fs = std::filesystem;
namespace nf = state::node_flags;
using state::test::run_on_pool;

// A trailing slash marks a folder. a/b holds two files, so it is empty only once both f and g are
// resolved away, while keep and top lie off that path and show what must not change.
const std::vector<stage::test::Spec> kTree = {{"a/"}, {"a/b/"}, {"a/b/f", "f"}, {"a/b/g", "g"},
                                              {"keep/"}, {"keep/x", "x"}, {"top", "t"}};

class SettleDirectoriesTest : public stage::test::StagingDiskFixture {
 protected:
  // The staged tree that resolve_away edits, settle passes on and staged_deleted reads. SetUp
  // opens it anew, so deletes staged for one case do not reach the next.
  state::SharedState staged;

  // Also called by hand at the start of each table case, so it clears what the last case left in
  // the working tree. The .vossel folder stays, because it is not part of the tree being rebuilt.
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(work))
      if (entry.path().filename() != ".vossel") fs::remove_all(entry.path());
    build_tree(kTree);
    staged = open_base();
  }

  // What a resolution to a side without `path` leaves: gone on disk, its
  // delete staged.
  void resolve_away(const std::string& path) {
    // This removes a file or an empty folder but no filled one, so path has to name a file of
    // kTree.
    fs::remove(work / path);
    auto found = run_on_pool(state::find_node_by_path(*staged, *access, path, {}));
    ASSERT_TRUE(found) << path;
    auto deleted = call.run(stage::stage_delete_subtree(*staged, *access, found->node, nf::StagedMerge,
                                                        state::PathValue::from_display(path), *tally, touched.get()));
    ASSERT_TRUE(deleted) << deleted.error().display();
  }

  // Settles the folders above path, which resolve_away must have taken first. The side's tree is
  // built and opened as a state of its own, and the tally and touched set are the ones
  // resolve_away used, as within one resolution.
  stage::StageResult<void> settle(const std::string& path, const std::vector<stage::test::Spec>& side_tree) {
    SettleRequest r;
    r.repository = repository();
    r.staged = staged;
    r.side = run_on_pool(state::open_state_header(*access, build(side_tree, work, false))).value();
    r.operation = operation;
    r.tally = tally;
    r.touched = touched;
    r.options.node_flags = nf::StagedMerge;
    r.path = path;
    return call.run(settle_directory_left_by_merge(std::move(r)));
  }

  bool staged_deleted(const std::string& path) {
    return (action_at(staged, path) & nf::StagedDelete) == nf::StagedDelete;
  }
};

TEST_F(SettleDirectoriesTest, EmptiedFoldersGoUpToTheFirstThatStays) {
  struct Case {
    const char* name;
    std::vector<stage::test::Spec> side;  // the selected side's tree
    const char* untracked;                // a file put on disk first, or null
    bool dry_run;
    bool b_settled, a_settled;
  };
  const std::vector<stage::test::Spec> without_a = {{"keep/"}, {"keep/x", "x"}, {"top", "t"}};
  const std::vector<stage::test::Spec> with_b = {{"a/"}, {"a/b/"}, {"keep/"}, {"keep/x", "x"}};
  const Case cases[] = {
      {"both ancestors emptied", without_a, nullptr, false, true, true},
      {"the side has the folder", with_b, nullptr, false, false, false},
      {"untracked file keeps the folder", without_a, "a/b/mine.txt", false, false, false},
      {"dry run removes nothing", without_a, nullptr, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    resolve_away("a/b/f");
    resolve_away("a/b/g");
    if (c.untracked) scan::test::put(work / c.untracked, "local work", false);
    // Dry run is on for the settling alone: the two deletes before it must really happen, and the
    // next case must not inherit it.
    call.context->dry_run = c.dry_run;
    auto settled = settle("a/b/f", c.side);
    call.context->dry_run = false;
    ASSERT_TRUE(settled) << settled.error().display();
    EXPECT_EQ(staged_deleted("a/b"), c.b_settled);
    EXPECT_EQ(staged_deleted("a"), c.a_settled);
    EXPECT_EQ(fs::exists(work / "a/b"), !c.b_settled);
    EXPECT_EQ(fs::exists(work / "a"), !c.a_settled);
    if (c.untracked) {
      EXPECT_TRUE(fs::exists(work / c.untracked));
    }
    // Every side in the table has keep, and it is no ancestor of a/b/f.
    EXPECT_FALSE(staged_deleted("keep"));
    EXPECT_TRUE(fs::exists(work / "keep/x"));
  }
}

// top has no folder above it, so there is nothing to settle even though the empty side has no
// folders at all.
TEST_F(SettleDirectoriesTest, NothingHappensAtTheTopOrWhileSomethingStays) {
  resolve_away("top");
  ASSERT_TRUE(settle("top", {}));
  EXPECT_TRUE(fs::exists(work / "a/b/g"));

  resolve_away("a/b/f");  // a/b/g stays
  ASSERT_TRUE(settle("a/b/f", {}));
  EXPECT_FALSE(staged_deleted("a/b"));
  EXPECT_TRUE(fs::exists(work / "a/b/g"));
}

TEST_F(SettleDirectoriesTest, ADryRunStillStagesAFolderAlreadyGoneFromDisk) {
  resolve_away("a/b/f");
  resolve_away("a/b/g");
  // With a/b already gone, the dry run has nothing to spare on disk, so its delete is staged.
  fs::remove(work / "a/b");
  call.context->dry_run = true;
  auto settled = settle("a/b/f", {{"a/"}});
  ASSERT_TRUE(settled) << settled.error().display();
  EXPECT_TRUE(staged_deleted("a/b"));
  EXPECT_FALSE(staged_deleted("a"));  // the side has it
  EXPECT_TRUE(fs::exists(work / "a"));
}

}  // namespace
}  // namespace vossel::merge_resolve
