#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/actions/stash_actions.hpp"

namespace tw2::git_service::test {
namespace {

TEST(StashActions, SaveListApplyAndPop) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  auto service = make_service(repo);
  EXPECT_EQ(stash_save_action(*service, std::vector<std::string>{}, std::nullopt, false, ActionContext{}),
            StashSaveOutcome(stash_save::Nothing{StashNothingReason::EmptySelection, false}));
  write_file(repo / "loose.txt", "u");
  EXPECT_EQ(stash_save_action(*service, std::nullopt, std::nullopt, false, ActionContext{}),
            StashSaveOutcome(stash_save::Nothing{StashNothingReason::NothingSaved, true}));
  // With a path list the untracked files elsewhere do not count.
  EXPECT_EQ(stash_save_action(*service, std::vector<std::string>{"README.md"}, std::nullopt, false, ActionContext{}),
            StashSaveOutcome(stash_save::Nothing{StashNothingReason::NothingSaved, false}));

  write_file(repo / "README.md", "edited\n");
  auto saved = stash_save_action(*service, std::nullopt, std::string("my work"), false, ActionContext{});
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, StashSaveOutcome(stash_save::Saved{0, "my work"}));
  EXPECT_EQ(read_file(repo / "README.md"), "hello\n");
  auto listed = list_stashes(*service);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].branch, "main");

  ASSERT_TRUE(stash_apply_action(*service, 0));
  EXPECT_EQ(read_file(repo / "README.md"), "edited\n");
  git_ok(repo, {"checkout", "--", "README.md"});
  ASSERT_TRUE(stash_pop_action(*service, 0));
  EXPECT_TRUE(list_stashes(*service)->empty());

  service->state().loading = true;
  EXPECT_TRUE(stash_apply_action(*service, 0).error().is<vcs::vcs_errors::StateNotReady>());
  EXPECT_EQ(stash_nothing_reason_name(StashNothingReason::OnlySubmodules), "only_submodules");
  EXPECT_EQ(stash_nothing_reason_message(StashNothingReason::NothingSaved), "There is nothing to stash.");
}

TEST(StashActions, AConflictedIndexRefusesApplyAndPopAndKeepsTheStash) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  git_ok(repo, {"checkout", "-q", "-b", "side"});
  write_file(repo / "README.md", "side\n");
  commit_all(repo, "side");
  git_ok(repo, {"checkout", "-q", "main"});
  write_file(repo / "README.md", "main\n");
  commit_all(repo, "main");
  write_file(repo / "notes.txt", "kept");
  git_ok(repo, {"add", "notes.txt"});
  git_ok(repo, {"stash", "push", "-q"});
  const std::string stash = git_line(repo, {"rev-parse", "refs/stash"});
  git::GitCommand merge = git::new_git_command(new_handles(), repo);
  merge.add_args({"merge", "-q", "side"});
  ASSERT_FALSE(git::run_git_command(std::move(merge), vcs::CancellationToken())) << "the merge conflicts";
  auto events = std::make_shared<PublishedEvents>();
  auto service = make_service(repo, events);
  EXPECT_TRUE(ensure_no_index_conflicts(*service).error().is<vcs::vcs_errors::ConflictsInIndex>());
  EXPECT_TRUE(stash_apply_action(*service, 0).error().is<vcs::vcs_errors::ConflictsInIndex>());
  EXPECT_TRUE(stash_pop_action(*service, 0).error().is<vcs::vcs_errors::ConflictsInIndex>());
  EXPECT_EQ(git_line(repo, {"rev-parse", "refs/stash"}), stash) << "the stash is untouched";
  EXPECT_FALSE(fs::exists(repo / "notes.txt"));
  EXPECT_TRUE(events->take().empty());
}

}  // namespace
}  // namespace tw2::git_service::test
