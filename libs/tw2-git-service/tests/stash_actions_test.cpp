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

}  // namespace
}  // namespace tw2::git_service::test
