/*
 * Tests branch checkout, creation, renaming and upstreams on a clone of a small origin holding
 * main, feature and team/x. The fixture builds both repositories anew for each test, and its
 * helpers read the outcome through git itself instead of the functions under test. Within a test
 * the order of steps matters, as each one starts from the branches and files the previous one
 * left.
 */
#include "tw2/git/branch_ops.hpp"

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

namespace t = checkout_targets;

// The origin gets its branches before it is cloned, so the clone knows feature and team/x only as
// origin/feature and origin/team/x; its one local branch is main.
class BranchOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = make_repo(tmp_ / "origin");
    git_ok(origin_, {"branch", "feature"});
    git_ok(origin_, {"branch", "team/x"});
    repo_ = tmp_ / "clone";
    git_ok(tmp_.path(), {"clone", "-q", origin_.string(), repo_.string()});
    main_ = head();
  }
  std::string head() { return git_ok(repo_, {"rev-parse", "HEAD"}).substr(0, 40); }
  // Prints "HEAD" when detached. The newline git adds is kept, hence the "\n" in the expected
  // texts.
  std::string current() { return git_ok(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}); }
  // One line per ref with its object id, so two of these texts differ if a ref was added, removed
  // or moved in between.
  std::string refs() { return git_ok(repo_, {"for-each-ref", "--format=%(refname) %(objectname)"}); }
  TempDir tmp_;
  fs::path origin_, repo_;
  std::string main_;
  GitRunnerHandles h_ = new_handles();
};

TEST_F(BranchOpsTest, CheckoutTargetsAndTrackingBranches) {
  EXPECT_EQ(resolve_checkout_target(h_, repo_, "main"), CheckoutTarget(t::Local{"main"}));
  EXPECT_EQ(resolve_checkout_target(h_, repo_, "origin/feature"), CheckoutTarget(t::Track{"feature", "origin/feature"}));
  // Only the remote's name is cut off; the slash inside team/x belongs to the branch.
  EXPECT_EQ(resolve_checkout_target(h_, repo_, "origin/team/x"), CheckoutTarget(t::Track{"team/x", "origin/team/x"}));
  EXPECT_EQ(resolve_checkout_target(h_, repo_, "release-1"), CheckoutTarget(t::Unresolved{"release-1"}));

  ASSERT_TRUE(checkout_branch(h_, repo_, "origin/feature"));
  EXPECT_EQ(current(), "feature\n");
  EXPECT_EQ(branch_upstream(h_, repo_, "feature"), "origin/feature");
  ASSERT_TRUE(checkout_branch(h_, repo_, "main"));
  // The same name resolved to Track above. Now that a local feature exists it resolves to that
  // branch, since creating it a second time would fail.
  EXPECT_EQ(resolve_checkout_target(h_, repo_, "origin/feature"), CheckoutTarget(t::Local{"feature"}));
  ASSERT_TRUE(checkout_branch(h_, repo_, "origin/feature"));
  EXPECT_EQ(current(), "feature\n");

  git_ok(repo_, {"tag", "release-1"});
  ASSERT_TRUE(checkout_branch(h_, repo_, "release-1"));
  EXPECT_EQ(current(), "HEAD\n") << "a tag checks out detached";

  // A bare name that only origin has is git's to resolve: its tracking branch.
  EXPECT_EQ(resolve_checkout_target(h_, repo_, "team/x"), CheckoutTarget(t::Unresolved{"team/x"}));
  auto guessed = checkout_branch(h_, repo_, "team/x");
  ASSERT_TRUE(guessed) << guessed.error().display();
  EXPECT_EQ(current(), "team/x\n");
  EXPECT_EQ(branch_upstream(h_, repo_, "team/x"), "origin/team/x");

  // A name that is only a file is never taken as a pathspec.
  ASSERT_TRUE(checkout_branch(h_, repo_, "main"));
  // The edit makes a pathspec checkout visible: git would put back the committed content of a
  // tracked file.
  write_file(repo_ / "README.md", "edited");
  EXPECT_FALSE(checkout_branch(h_, repo_, "README.md"));
  EXPECT_EQ(read_file(repo_ / "README.md"), "edited");
}

TEST_F(BranchOpsTest, CreateRenameUpstreamAndRefs) {
  ASSERT_TRUE(create_branch(h_, repo_, "topic", std::string("main")));
  EXPECT_TRUE(ref_exists(h_, repo_, "refs/heads/topic"));
  EXPECT_FALSE(ref_exists(h_, repo_, "refs/heads/nope"));
  // Git sets an upstream by itself only when a branch starts from a remote-tracking one, and topic
  // started from the local main. The next check shows that a missing branch gives the same empty
  // answer.
  EXPECT_EQ(branch_upstream(h_, repo_, "topic"), std::nullopt);
  EXPECT_EQ(branch_upstream(h_, repo_, "nope"), std::nullopt);
  // A name that is only the folder of other branches has no upstream of theirs.
  ASSERT_TRUE(create_branch(h_, repo_, "team/y", std::string("main")));
  ASSERT_TRUE(set_branch_upstream(h_, repo_, "team/y", "origin/team/x"));
  EXPECT_EQ(branch_upstream(h_, repo_, "team/y"), "origin/team/x");
  EXPECT_EQ(branch_upstream(h_, repo_, "team"), std::nullopt);
  ASSERT_TRUE(set_branch_upstream(h_, repo_, "topic", "origin/main"));
  EXPECT_EQ(branch_upstream(h_, repo_, "topic"), "origin/main");
  ASSERT_TRUE(rename_branch(h_, repo_, "topic", "renamed"));
  EXPECT_TRUE(ref_exists(h_, repo_, "refs/heads/renamed"));
  auto clash = create_branch(h_, repo_, "renamed", std::nullopt);
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().get_if<vcs::vcs_errors::CommandFailed>()->classification, nullptr);
}

TEST_F(BranchOpsTest, HostileNamesNeverBecomeOptions) {
  git_ok(repo_, {"branch", "victim"});
  const std::string before = refs();
  struct Case {
    const char* what;
    GitExpected<void> result;
  };
  // The calls run while the vector is being built, so all six have had their chance to do harm
  // before the first result is checked.
  const std::vector<Case> cases = [&] {
    std::vector<Case> v;
    v.push_back({"create -D from main", create_branch(h_, repo_, "-D", std::string("main"))});
    v.push_back({"create --delete", create_branch(h_, repo_, "--delete", std::string("victim"))});
    v.push_back({"create from --output=x", create_branch(h_, repo_, "ok", std::string("--output=x"))});
    v.push_back({"upstream -D", set_branch_upstream(h_, repo_, "-D", "main")});
    v.push_back({"rename -D", rename_branch(h_, repo_, "victim", "-D")});
    v.push_back({"checkout -f", checkout_branch(h_, repo_, "-f")});
    return v;
  }();
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_TRUE(c.result.error().is<vcs::vcs_errors::Internal>()) << c.what;
  }
  // A remote branch "-f" whose local branch exists must not become `checkout -f`.
  git_ok(repo_, {"update-ref", "refs/heads/-f", "main"});
  git_ok(repo_, {"update-ref", "refs/remotes/origin/-f", "main"});
  write_file(repo_ / "README.md", "edited");
  auto forced = checkout_branch(h_, repo_, "origin/-f");
  ASSERT_FALSE(forced);
  EXPECT_TRUE(forced.error().is<vcs::vcs_errors::Internal>()) << forced.error().display();
  EXPECT_EQ(read_file(repo_ / "README.md"), "edited") << "local changes kept";
  // The test's own two refs must go first, or the comparison with the earlier listing would fail
  // because of them.
  git_ok(repo_, {"update-ref", "-d", "refs/heads/-f"});
  git_ok(repo_, {"update-ref", "-d", "refs/remotes/origin/-f"});
  EXPECT_FALSE(ref_exists(h_, repo_, "--all"));
  EXPECT_EQ(refs(), before) << "no ref changed";
  // A file x would be the trace of --output=x having been obeyed as an option.
  EXPECT_FALSE(fs::exists(repo_ / "x"));
}

}  // namespace
}  // namespace tw2::git::test
