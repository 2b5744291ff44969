#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tw2/git_service/actions/commit_sync.hpp"

namespace tw2::git_service::test {
namespace {

class CommitSync : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path seed = make_repo(tmp_.path() / "seed");
    origin_ = make_bare_clone(seed, tmp_.path() / "origin.git");
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), (tmp_.path() / "repo").string()});
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), (tmp_.path() / "other").string()});
    repo_ = tmp_.path() / "repo";
    other_ = tmp_.path() / "other";
    service_ = make_service(repo_);
  }
  CommitRequest request(std::vector<std::string> paths) {
    CommitRequest r;
    r.message = "mine";
    r.paths = std::move(paths);
    return r;
  }
  TempDir tmp_;
  fs::path origin_, repo_, other_;
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(CommitSync, PullsFirstThenCommitsAndSyncs) {
  write_file(other_ / "theirs.txt", "t");
  commit_all(other_, "theirs");
  git_ok(other_, {"push", "-q", "origin", "main"});
  git_ok(repo_, {"fetch", "-q"});
  write_file(repo_ / "mine.txt", "m");
  auto outcome = commit_and_sync(*service_, request({"mine.txt"}), git::PullStrategy::Merge, ActionContext{});
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto* synced = std::get_if<commit_sync::Synced>(&*outcome);
  ASSERT_NE(synced, nullptr);
  EXPECT_TRUE(synced->pulled_first);
  // Pulled first: the commit sits on top of theirs, no merge commit.
  EXPECT_EQ(git_line(repo_, {"rev-list", "--count", "HEAD"}), "3");
  EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), git_line(repo_, {"rev-parse", "HEAD"}));

  auto nothing = commit_and_sync(*service_, request({"mine.txt"}), git::PullStrategy::Merge, ActionContext{});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(std::holds_alternative<commit_sync::NothingToCommit>(*nothing));
  service_->state().loading = true;
  EXPECT_TRUE(commit_and_sync(*service_, request({}), git::PullStrategy::Merge, ActionContext{})
                  .error()
                  .is<vcs::vcs_errors::StateNotReady>());
}

TEST_F(CommitSync, PushingANestedRepository) {
  EXPECT_EQ(push_submodule_flow("libs/x", *service_, ActionContext{}), std::vector<std::string>{});  // nothing to push
  write_file(repo_ / "mine.txt", "m");
  commit_all(repo_, "mine");
  auto pushed = push_submodule_flow("libs\\x", *service_, ActionContext{});
  ASSERT_TRUE(pushed) << pushed.error().display();
  EXPECT_EQ(*pushed, std::vector<std::string>{"libs\\x"});
  EXPECT_EQ(git_line(origin_, {"rev-parse", "main"}), git_line(repo_, {"rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace tw2::git_service::test
