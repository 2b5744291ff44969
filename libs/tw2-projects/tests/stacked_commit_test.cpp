/*
 * Checks the plan for committing across nested git repositories, the holding back of state events,
 * and one flag read from application.ini. The planning tests build a real three-level project on
 * disk, present it through a small StackProject, and compare repository ids and paths as ordered
 * lists, so a wrong order fails as much as a wrong path. The event test records what reaches its
 * sink while nested guards are alive, which makes the scopes of those guards part of the check.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nested_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/projects/flows/stacked_commit.hpp"

namespace tw2::projects {
namespace {

using namespace tw2::git_service::test;  // NOLINT: the shared git fixtures
using Strings = std::vector<std::string>;

// The project of the nested fixture: the root and its two nested repositories.
class NestedStack final : public StackProject {
 public:
  // Ids are paths relative to the root, whose own id is the empty string. The root must stay
  // first, because BrokenRoot replaces entry 0.
  explicit NestedStack(const git::test::NestedProject& p) {
    repos_ = {{"", std::make_shared<git_service::GitRepoService>(p.work, git::test::new_handles())},
              {"libs/mid", std::make_shared<git_service::GitRepoService>(p.mid(), git::test::new_handles())},
              {"libs/mid/deps/leaf", std::make_shared<git_service::GitRepoService>(p.leaf(), git::test::new_handles())}};
  }
  std::string project_name() const override { return "Game"; }
  std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> git_repo(const std::string& id) override {
    for (auto& [rid, service] : repos_)
      if (rid == id) return service;
    return std::unexpected(id + " is not downloaded");
  }
  std::vector<std::pair<std::string, std::shared_ptr<git_service::GitRepoService>>> git_repositories() override {
    return repos_;
  }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<git_service::GitRepoService>>> repos_;
};

class StackedCommitTest : public ::testing::Test {
 protected:
  // Leaves libs/mid with two differences: a new commit that the root has not recorded, and an
  // uncommitted extra.txt. Since mid.txt is already committed, selecting everything in libs/mid
  // plans only extra.txt.
  void SetUp() override {
    project_ = git::test::make_nested_project(tmp_.path());
    // libs/mid moves to a new commit of its own and has one more change.
    write_file(project_.mid() / "mid.txt", "committed in mid\n");
    commit_all(project_.mid(), "mid moves");
    write_file(project_.mid() / "extra.txt", "to commit\n");
  }
  // Reduces each planned entry to its id and paths so that a whole plan compares in one
  // expression. A failed plan also returns an empty list, but the expectation above it has then
  // failed the test already.
  std::vector<std::pair<std::string, Strings>> plan(const std::vector<StackSection>& sections, bool take) {
    NestedStack stack(project_);
    auto planned = commit_repository_stack(stack, {"", "libs/mid", "libs/mid/deps/leaf"}, sections, take);
    EXPECT_TRUE(planned) << planned.error();
    std::vector<std::pair<std::string, Strings>> out;
    if (planned)
      for (auto& e : *planned) out.emplace_back(e.repo_id, e.paths);
    return out;
  }
  TempDir tmp_;
  git::test::NestedProject project_;
};

TEST_F(StackedCommitTest, ChildrenComeFirstAndParentsTakeTheirNewCommits) {
  write_file(project_.work / "README.md", "changed\n");
  const std::vector<StackSection> sections{{"", SelectionPaths{{"README.md"}}}, {"libs/mid", SelectionAll{}}};
  using Plan = std::vector<std::pair<std::string, Strings>>;
  // The child precedes the root, and with the flag on the root's paths gain the submodule path
  // after the chosen file. With the flag off the root keeps README.md alone.
  EXPECT_EQ(plan(sections, true), (Plan{{"libs/mid", {"extra.txt"}}, {"", {"README.md", "libs/mid"}}}));
  EXPECT_EQ(plan(sections, false), (Plan{{"libs/mid", {"extra.txt"}}, {"", {"README.md"}}}));
}

TEST_F(StackedCommitTest, TheScopeRepositoryJoinsOnlyToRecordACommittedSubmodule) {
  using Plan = std::vector<std::pair<std::string, Strings>>;
  // The root has no section here, so its only path is the submodule. The leaf is in scope too but
  // stays out of the plan.
  EXPECT_EQ(plan({{"libs/mid", SelectionAll{}}}, true), (Plan{{"libs/mid", {"extra.txt"}}, {"", {"libs/mid"}}}));
  // The path given to SelectionAll is left out of the selection, which leaves libs/mid with
  // nothing to commit. The root then stays out as well, although libs/mid already has a commit
  // that the root lacks.
  EXPECT_EQ(plan({{"libs/mid", SelectionAll{{"extra.txt"}}}}, true), Plan{});
}

TEST_F(StackedCommitTest, AParentWhoseChangesCannotBeReadIsSkipped) {
  struct BrokenRoot final : StackProject {
    BrokenRoot(NestedStack i, fs::path m) : inner(std::move(i)), missing(std::move(m)) {}
    NestedStack inner;
    fs::path missing;
    std::string project_name() const override { return "Game"; }
    std::expected<std::shared_ptr<git_service::GitRepoService>, std::string> git_repo(const std::string& id) override {
      return inner.git_repo(id);
    }
    // Only this list gets the unreadable root; git_repo still returns the working one. The outcome
    // therefore depends on the planner reading the root through this list.
    std::vector<std::pair<std::string, std::shared_ptr<git_service::GitRepoService>>> git_repositories() override {
      auto all = inner.git_repositories();
      all[0].second = std::make_shared<git_service::GitRepoService>(missing, git::test::new_handles());
      return all;
    }
  } stack{NestedStack(project_), tmp_.path() / "gone"};
  auto planned = commit_repository_stack(stack, {"", "libs/mid"}, {{"libs/mid", SelectionAll{}}}, true);
  ASSERT_TRUE(planned) << planned.error();
  ASSERT_EQ(planned->size(), 1u);
  EXPECT_EQ(planned->front().repo_id, "libs/mid");
}

TEST_F(StackedCommitTest, SectionsMustBePartOfTheListAndNamedOnce) {
  NestedStack stack(project_);
  auto twice = commit_repository_stack(stack, {"", "libs/mid"},
                                       {{"libs/mid", SelectionAll{}}, {"libs/mid", SelectionAll{}}}, true);
  ASSERT_FALSE(twice);
  // Messages name a nested repository by the last part of its path and the root by the project
  // name, so libs/mid reads as mid and the empty id as Game.
  EXPECT_EQ(twice.error(), "mid is listed twice.");
  auto outside = commit_repository_stack(stack, {"libs/mid"}, {{"", SelectionAll{}}}, true);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Game is not part of this list of changes.");
}

TEST(StateEventDeferral, HoldsTheProjectsSliceEventsUntilTheLastGuardGoes) {
  Strings sent;  // "event project:repo"
  git_service::AppEventSink sink{
      [&](const std::string& event, const nlohmann::json& payload, std::optional<std::string>) {
        sent.push_back(event + " " + payload["projectId"].get<std::string>() + ":" +
                       payload["repo"].get<std::string>());
      },
      {}};
  {
    auto outer = begin_state_event_deferral(sink, "p");
    {
      auto inner = begin_state_event_deferral(sink, "p");
      git_service::publish_vcs_state_slice(sink, git_service::SliceKind::Changes, "p", "");
      git_service::publish_vcs_state_slice(sink, git_service::SliceKind::Tree, "p", "libs");
      git_service::publish_vcs_state_slice(sink, git_service::SliceKind::Branches, "p", "");
      git_service::publish_vcs_state_slice(sink, git_service::SliceKind::Changes, "p", "");
      git_service::publish_vcs_state_slice(sink, git_service::SliceKind::Changes, "q", "");  // another project
    }
    // The inner guard is gone but the outer one still holds the events of p. The event of q went
    // straight through, since a deferral covers one project.
    EXPECT_EQ(sent, Strings{"vcs://state/changes q:"});
  }
  // Each held pair once, by event name and then repository.
  EXPECT_EQ(sent, (Strings{"vcs://state/changes q:", "vcs://state/branches p:", "vcs://state/changes p:",
                           "vcs://state/tree p:libs"}));
  // With no guard left an event is sent at once: one from q, three released for p and this one
  // make five.
  git_service::publish_vcs_state_slice(sink, git_service::SliceKind::Changes, "p", "");
  EXPECT_EQ(sent.size(), 5u);
}

TEST(StackSettings, TakeVersionsDefaultsToTrue) {
  tw2::testing::TempDir dir;
  EXPECT_TRUE(read_app_setting_flag(dir.path()));
  // The first read had no file to look at and gave true. This one also shows that the value is
  // matched without regard to case and that spaces around the equals sign are accepted.
  write_file(dir.path() / "application.ini", "[git]\nlink_submodules = FALSE\n");
  EXPECT_FALSE(read_app_setting_flag(dir.path()));
}

}  // namespace
}  // namespace tw2::projects
