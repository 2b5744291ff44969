/*
 * Checks the JSON of each view record against its exact text or value, covering the null, success
 * and error shapes.
 */
#include "tw2/commands/records/view_fields.hpp"

#include <gtest/gtest.h>

namespace tw2::commands {
namespace {

TEST(ViewFields, Forms) {
  EXPECT_EQ(folders_json({{"Art", "Content/Art", 3, {{"modified", 2}, {"added", 1}}}}).dump(),
            R"([{"name":"Art","path":"Content/Art","file_count":3,"status_counts":[{"status":"modified","count":2},{"status":"added","count":1}]}])");
  EXPECT_EQ(stash_conflict_json(std::nullopt).dump(), "null");
  EXPECT_EQ(stash_conflict_json(StashConflictInfo{std::nullopt, {"a"}}).dump(), R"({"branch":null,"paths":["a"]})");
  EXPECT_EQ(submodule_load_state_json(SubmoduleLoadState::NotLoaded), "notLoaded");
  EXPECT_EQ(sparse_mode_json(SparseMode::Noncone), "noncone");
  // The empty braces create the variant's first alternative, monostate, which stands for no
  // removal and gives null.
  EXPECT_EQ(worktree_removal_json({}).dump(), "null");
  // True here means that files were left on disk; false would give "complete".
  EXPECT_EQ(worktree_removal_json(WorktreeRemovalDone{true}).dump(), R"({"outcome":"leftoversOnDisk"})");
  EXPECT_EQ(worktree_removal_json(WorktreeRemovalFailed{"busy"}).dump(), R"({"error":"busy"})");
}

}  // namespace
}  // namespace tw2::commands
