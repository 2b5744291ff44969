#include "tw2/vossel_service/working_copy_sync.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"

namespace tw2::vossel_service::test {
namespace {

using Type = WorkingCopySyncOutcome::Type;

VosselStatusEntry changed(std::string path, bool staged = false,
                          VosselFileStatus status = VosselFileStatus::Modified) {
  return {std::move(path), std::nullopt, staged, {}, VosselNodeKind::File, status};
}

struct WorkingCopySync : ::testing::Test {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  WorkingCopySyncSteps steps;
  std::vector<std::string> steps_run;
  VosselStatus behind;

  void SetUp() override {
    behind.branch_id = "B1";
    behind.revision = "cur";
    behind.revision_local = "fourth";
    behind.divergence = VosselDivergence::RemoteAhead;
    behind.entries = {changed("a.txt"), changed("b.txt", true)};
    provider->statuses = {behind};
    provider->walks[""] = {};
    steps.sync.provider = provider;
    steps.sync.pull = [this](const vossel::ChangeOpContext&) -> std::expected<SyncResult, vcs::VcsError> {
      steps_run.push_back("pull");
      return SyncResult{};
    };
    steps.sync.retry.server_check = [](const std::filesystem::path&) { return std::expected<void, vcs::VcsError>{}; };
    steps.sync.retry.machine_offline = [] { return false; };
    steps.unstage_all = [this](const vossel::ChangeOpContext&) -> std::expected<void, vcs::VcsError> {
      steps_run.push_back("unstage");
      return {};
    };
  }
  std::expected<WorkingCopySyncOutcome, vcs::VcsError> run(bool skip = false) {
    return run_to_end(service_sync_state_action(service, steps, {}, skip));
  }
};

TEST_F(WorkingCopySync, InSyncIsAlreadyCurrentWithoutListing) {
  VosselStatus current;
  current.divergence = VosselDivergence::InSync;
  provider->statuses = {current};
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, Type::AlreadyCurrent);
  EXPECT_EQ(provider->remote_list_calls, 0);
  EXPECT_TRUE(steps_run.empty());
  EXPECT_EQ(working_copy_sync_outcome_json(*r), R"({"type":"alreadyCurrent"})");
}

TEST_F(WorkingCopySync, FilesChangedOnBothSidesAreConflictsAndNothingChanges) {
  provider->branches = std::vector<vossel::BranchEntry>{{"B1", "main", "serverhead", "", 0, true, 0}};
  provider->diff = std::vector<vossel::ChangedPath>{{"b.txt"}, {"c.txt"}};
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, Type::Conflicts);
  EXPECT_EQ(r->paths, (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(provider->diff_requests, (std::vector<std::pair<std::string, std::string>>{{"cur", "serverhead"}}));
  EXPECT_TRUE(steps_run.empty());
  EXPECT_EQ(working_copy_sync_outcome_json(*r), R"({"paths":["b.txt"],"type":"conflicts"})");
}

TEST_F(WorkingCopySync, UnlistedBranchDiffsToTheFourthText) {
  provider->branches = std::vector<vossel::BranchEntry>{{"B2", "other", "x", "", 0, false, 0}};
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(provider->diff_requests.front().second, "fourth");
  EXPECT_EQ(r->type, Type::Synced);
  EXPECT_EQ(steps_run, (std::vector<std::string>{"unstage", "pull", "unstage"})) << "the pull left b.txt staged";
}

TEST_F(WorkingCopySync, SkipFlagPullsDespiteBothSidesAndCleanPullNeedsNoSecondUnstage) {
  provider->diff = std::vector<vossel::ChangedPath>{{"a.txt"}};
  VosselStatus clean = behind;
  clean.entries = {changed("a.txt")};
  provider->statuses = {behind, clean};
  auto r = run(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, Type::Synced);
  EXPECT_EQ(provider->remote_list_calls, 1) << "only the remote-heads refresh lists the server";
  EXPECT_EQ(steps_run, (std::vector<std::string>{"unstage", "pull"}));
}

TEST_F(WorkingCopySync, MergeAndFailures) {
  VosselStatus merging = behind;
  merging.merge_in_progress = true;
  provider->statuses = {merging};
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<vcs::vcs_errors::MergeInProgress>());

  provider->statuses = {behind};
  provider->branches = std::unexpected(vcs::VcsError::internal("listing failed"));
  r = run();
  EXPECT_EQ(r.error().display(), "listing failed");
  EXPECT_TRUE(steps_run.empty());

  steps.unstage_all = [](const vossel::ChangeOpContext&) -> std::expected<void, vcs::VcsError> {
    return std::unexpected(vcs::VcsError::internal("unstage failed"));
  };
  r = run(true);
  EXPECT_EQ(r.error().display(), "unstage failed");
  EXPECT_TRUE(steps_run.empty());
}

TEST_F(WorkingCopySync, PullLeavingConflictsSkipsTheSecondStatus) {
  VosselStatus conflicted = behind;
  conflicted.entries = {changed("a.txt", false, VosselFileStatus::Conflicted)};
  provider->statuses = {behind, behind, conflicted};
  auto r = run(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, Type::SyncedWithConflicts);
  EXPECT_EQ(steps_run, (std::vector<std::string>{"unstage", "pull"}));
}

}  // namespace
}  // namespace tw2::vossel_service::test
