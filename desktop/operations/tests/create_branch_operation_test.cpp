/*
 * Runs create_branch on a Git clone with a local bare remote and on a Vossel test double.
 * Creating, switching and publishing are checked separately, because a branch can be created
 * although its publish fails. Success returns a JSON object with name, switched, published and
 * publishError; a bad name or a conflicting operation returns an error string and creates no
 * branch. The tests compare that answer with the repositories themselves and with the recorded
 * events, slices and analytics.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "bodies_fixture.hpp"
#include "tw2/operations/create_branch_operation.hpp"

namespace tw2::operations::test {
namespace {

using Strings = std::vector<std::string>;

// root is a clone whose origin is the bare repository next to it, so publishing is a real git push
// that needs no network and whose result can be read from bare.
struct CreateBranchTest : BodiesTest {
  fs::path root, bare;
  void SetUp() override {
    const fs::path seed = make_repo(tmp.path() / "seed");
    bare = make_bare_clone(seed, tmp.path() / "origin.git");
    git_ok(tmp.path(), {"clone", "-q", bare.string(), (tmp.path() / "game").string()});
    root = tmp.path() / "game";
    repos->add_git(kGitProject, "", root);
    repos->add_vossel(kVosselProject);
  }
  CreateBranchArgs args(std::string name, bool checkout, bool publish, std::string project = kGitProject) {
    CreateBranchArgs a;
    a.project_id = std::move(project);
    a.name = std::move(name);
    a.checkout = checkout;
    a.publish = publish;
    return a;
  }
};

TEST_F(CreateBranchTest, NamesAreCheckedBeforeAnyLookup) {
  // The project id is not open either, yet the error is about the name: the name check comes
  // before the project lookup.
  EXPECT_EQ(create_branch(env, args("-x", false, false, "not-open")).error(), "Branch name cannot start with \"-\".");
  auto a = args("ok", false, false);
  // A start point made only of blanks counts as empty.
  a.start_point = "  ";
  EXPECT_EQ(create_branch(env, a).error(), "Start point cannot be empty.");
  a = args("ok", false, false, kVosselProject);
  a.start_point = "main";
  EXPECT_EQ(create_branch(env, a).error(), "Vossel branch create does not support a start point");
  EXPECT_TRUE(op_events().empty());
}

TEST_F(CreateBranchTest, AGitBranchIsCreatedSwitchedToAndPublished) {
  // The name is cleaned up first: outer blanks go and the inner run of three spaces becomes one
  // hyphen, giving "my-feature". The answer carries the cleaned name, which the page must use from
  // then on.
  auto answer = create_branch(env, args("  my   feature ", true, true));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"name":"my-feature","switched":true,"published":true,"publishError":null})");
  EXPECT_EQ(git_line(root, {"rev-parse", "--abbrev-ref", "HEAD"}), "my-feature");
  // Asked of the bare repository, not the clone, so it shows that the push arrived.
  EXPECT_EQ(git_line(bare, {"branch", "--list", "--format=%(refname:short)", "my-feature"}), "my-feature");
  EXPECT_EQ(started_payload()["title"], "Create Branch");
  EXPECT_EQ(started_payload()["kind"], "checkout_branch");
  // The list keeps order and repeats, so pull_state is expected twice.
  EXPECT_EQ(slices, (Strings{"vcs://state/changes", "vcs://state/history", "vcs://state/tree",
                             "vcs://state/pull_state", "vcs://state/branches", "vcs://state/pull_state"}));
  ASSERT_EQ(analytics.size(), 1u);
  EXPECT_EQ(analytics[0].name, "git_changes_pushed");
  EXPECT_EQ(repos->reconciled, 1);
}

// As with `git checkout -b`, uncommitted work comes along to the new branch
// rather than being left behind in the stash list.
TEST_F(CreateBranchTest, ChangesInTheWorkingCopyComeAlongToTheNewBranch) {
  const std::string tracked = git_line(root, {"ls-files"});
  ASSERT_FALSE(tracked.empty());
  // Takes the first tracked file, whatever make_repo committed. If there is only one, find returns
  // npos and substr yields the whole string.
  const fs::path file = root / tracked.substr(0, tracked.find('\n'));
  { std::ofstream(file, std::ios::app) << "edited before branching\n"; }
  { std::ofstream(root / "new.txt") << "untracked\n"; }
  auto answer = create_branch(env, args("carry", true, false));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(git_line(root, {"rev-parse", "--abbrev-ref", "HEAD"}), "carry");
  EXPECT_EQ(git_line(root, {"stash", "list"}), "") << "nothing is left in the stash";
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("edited before branching"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "new.txt"));
}

TEST_F(CreateBranchTest, AFailedPublishStillFinishesWithTheBranchCreated) {
  // Creating the branch is local and still works, while the push fails because the remote's path
  // does not exist.
  git_ok(root, {"remote", "set-url", "origin", (tmp.path() / "missing.git").string()});
  auto answer = create_branch(env, args("origin/fix", false, true));
  ASSERT_TRUE(answer) << answer.error();
  // The leading "origin/" is dropped, so "origin/fix" creates the local branch "fix".
  EXPECT_EQ((*answer)["name"], "fix");
  EXPECT_EQ((*answer)["published"], false);
  EXPECT_TRUE((*answer)["publishError"].is_string());
  EXPECT_EQ(git_line(root, {"branch", "--list", "--format=%(refname:short)", "fix"}), "fix");
  // The operation ends as finished because the branch exists; the failed push shows only in
  // publishError and in the analytics entry.
  EXPECT_EQ(op_events().back(), "op:finished");
  EXPECT_EQ(analytics.back().name, "git_operation_failed");
  EXPECT_EQ(analytics.back().properties["operation"], "push");
  // No switch took place here, and the counter stays at 0; the test that switches branches expects
  // 1.
  EXPECT_EQ(repos->reconciled, 0);
}

TEST_F(CreateBranchTest, ARunningOperationRefusesBeforeAnythingIsCreated) {
  auto pull = h.operations->begin(new_operation_record("pull", "pull", "Pull", kGitProject, "Game"));
  ASSERT_TRUE(pull);
  // Even a creation that neither switches nor publishes is refused while a pull runs.
  EXPECT_FALSE(create_branch(env, args("x", false, false)));
  EXPECT_EQ(git_line(root, {"branch", "--list", "x"}), "");
  h.operations->finish(**pull);
}

TEST_F(CreateBranchTest, VosselCreations) {
  auto quiet = create_branch(env, args("b1", false, false, kVosselProject));
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->dump(), R"({"name":"b1","switched":false,"published":false,"publishError":null})");
  EXPECT_EQ(slices, Strings{"vcs://state/branches"});
  // Without a switch or a publish the Vossel branch is created outside any operation, so no op:
  // event is sent and only the branches slice is published.
  EXPECT_TRUE(op_events().empty());

  slices.clear();
  auto full = create_branch(env, args("b2", true, true, kVosselProject));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(slices, (Strings{"vcs://state/changes", "vcs://state/history", "vcs://state/tree", "vcs://state/pull_state",
                             "vcs://state/branches", "vcs://state/history", "vcs://state/pull_state"}));
  EXPECT_EQ(analytics.back().name, "vossel_changes_pushed");
  EXPECT_EQ(started_payload()["cancelable"], false);

  // Published without switching to it: the new branch is the one pushed.
  auto beside = create_branch(env, args("b3", false, true, kVosselProject));
  ASSERT_TRUE(beside) << beside.error();
  // Three branches are created but two pushed: b1 was not published. Each push names its branch,
  // which matters for b3, as it is not the current one.
  EXPECT_EQ(vossel->pushed_branches,
            (std::vector<std::optional<std::string>>{std::string("b2"), std::string("b3")}));
  // A creation inside an operation reports the engine's progress there.
  EXPECT_EQ(vossel->create_had_progress, (std::vector<bool>{false, true, true}));
}

}  // namespace
}  // namespace tw2::operations::test
