#include "tw2/vossel_service/checkout_plan.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"
#include "tw2/vossel_service/history_load.hpp"

namespace tw2::vossel_service::test {
namespace {

VosselRevisionEntry on_branch(std::string id, std::string parent, bool local_only, std::string branch = "B") {
  VosselRevisionEntry r;
  r.id = std::move(id);
  r.parent = std::move(parent);
  r.branch = std::move(branch);
  r.local = true;
  r.remote = !local_only;
  return r;
}

struct CheckoutPlanFake : ::testing::Test {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakeProvider provider;
  void SetUp() override {
    VosselStatus status;
    status.branch_id = "B";
    status.revision = "r4";
    provider.statuses = {status};
    provider.walks[""] = {on_branch("r4", "r3", true), on_branch("r3", "r2", false), on_branch("r2", "r1", true),
                          on_branch("r1", "", false), on_branch("m", "", false, "OTHER")};
  }
  std::expected<CheckoutPlan, vcs::VcsError> plan(std::string target) {
    return run_to_end(service_checkout_action(service, provider, std::move(target), {}));
  }
};

TEST_F(CheckoutPlanFake, CountsLocalOnlyRevisionsAndPushedOnes) {
  EXPECT_EQ(plan("r4").value(), (CheckoutPlan{0, false, false}));
  EXPECT_EQ(plan("r1").value(), (CheckoutPlan{2, true, false}));
  EXPECT_EQ(plan("r3").value(), (CheckoutPlan{1, false, false}));
}

TEST_F(CheckoutPlanFake, TargetsOffTheBranchAreRefused) {
  for (const char* target : {"m", "unknown"}) {
    auto r = plan(target);
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(r.error().display(), kNotOnCurrentBranch);
  }
}

TEST_F(CheckoutPlanFake, FirstPageFromTheSlotAndChangedFilesOnlyForFileNodes) {
  service.state().history.update_if_changed(timeline_commits_from_walk(provider.walks[""]));
  ChangesState folders_only;
  git::TreePathRecord folder;
  folder.path = "art";
  folder.name = "art";
  folder.kind = git::TreeNodeKind::Directory;
  folders_only.tree = git_service::arena_tree_build_from_paths({folder});
  service.state().changes.update_if_changed(folders_only);
  EXPECT_EQ(plan("r1").value(), (CheckoutPlan{2, true, false}));
  EXPECT_TRUE(provider.walk_requests.empty()) << "the slot answered";
  ChangesState with_file;
  git::TreePathRecord file;
  file.path = "a.txt";
  file.name = "a.txt";
  with_file.tree = git_service::arena_tree_build_from_paths({file});
  service.state().changes.update_if_changed(with_file);
  EXPECT_TRUE(plan("r4")->has_changed_files);
}

TEST_F(CheckoutPlanFake, ExactlyAPageOfHistoryAsksForAnotherBeforeGivingUp) {
  std::vector<VosselRevisionEntry> walk;
  for (int i = 200; i >= 1; --i)
    walk.push_back(on_branch("r" + std::to_string(i), i > 1 ? "r" + std::to_string(i - 1) : "x", true));
  provider.walks[""] = walk;
  VosselStatus status;
  status.branch_id = "B";
  status.revision = "r200";
  provider.statuses = {status};
  EXPECT_FALSE(plan("elsewhere").has_value());
  ASSERT_EQ(provider.walk_requests.size(), 2u);
  EXPECT_EQ(provider.walk_requests[1].length, 400u);
}

}  // namespace
}  // namespace tw2::vossel_service::test
