/*
 * Takes a single repository through states that each build on the one before, so the order of the
 * steps decides what has_unpushed_commits should answer.
 */
#include "test_support.hpp"
#include "tw2/git/push_sync.hpp"

namespace tw2::git::test {
namespace {

TEST(HasUnpushedCommits, EveryRepositoryState) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  auto ask = [&](const fs::path& dir) {
    auto out = has_unpushed_commits(h, dir, vcs::CancellationToken());
    EXPECT_TRUE(out) << out.error().display();
    // A failed call counts as true, so the many checks that expect false cannot pass on an error.
    return out.value_or(true);
  };
  EXPECT_FALSE(ask(tmp / "missing"));
  EXPECT_FALSE(ask(repo)) << "no remote, even with local commits";
  const fs::path fresh = tmp / "fresh";
  git_ok(tmp.path(), {"init", "-q", "-b", "main", fresh.string()});
  git_ok(fresh, {"remote", "add", "origin", (tmp / "origin.git").string()});
  EXPECT_FALSE(ask(fresh)) << "a branch without a commit yet";

  make_bare_clone(repo, tmp / "origin.git");
  git_ok(repo, {"remote", "add", "origin", (tmp / "origin.git").string()});
  git_ok(repo, {"fetch", "-q", "origin"});
  EXPECT_FALSE(ask(repo));
  write_file(repo / "a.txt", "a");
  const std::string local = commit_all(repo, "local");
  EXPECT_TRUE(ask(repo));

  // Contained in the remote-tracking branch of another branch: nothing to push.
  git_ok(repo, {"push", "-q", "origin", "HEAD:refs/heads/other"});
  git_ok(repo, {"fetch", "-q", "origin"});
  EXPECT_FALSE(ask(repo));
  write_file(repo / "b.txt", "b");
  commit_all(repo, "more");
  // The commit "more" is in no remote-tracking branch, so on a branch the answer would be true;
  // only the detached HEAD makes it false.
  git_ok(repo, {"checkout", "-q", "--detach"});
  EXPECT_FALSE(ask(repo)) << "a detached HEAD has nothing to push in this sense";
}

}  // namespace
}  // namespace tw2::git::test
