#include "tw2/vossel_service/checkout_plan.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tw2::vossel_service {
namespace {

// A line of revisions r<n> (newest first) on branch "B".
class LineHistory : public VosselLoadProviders {
 public:
  std::vector<VosselRevisionEntry> line;
  VosselStatus now;
  int walks = 0;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override { co_return now; }
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override {
    co_return std::vector<RecordedFile>{};
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string>) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(std::optional<std::string>) override {
    co_return std::vector<vossel::DumpEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string>, std::map<std::string, std::string>, std::uint32_t length) override {
    ++walks;
    std::vector<VosselRevisionEntry> out(line.begin(), line.begin() + std::min<std::size_t>(length, line.size()));
    co_return out;
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override {
    co_return std::vector<VosselBranchSummary>{};
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) override {
    service.state().branches.update_if_changed({});
    co_return std::expected<void, vcs::VcsError>{};
  }
};

LineHistory line_of(std::size_t n, std::size_t local_only) {
  LineHistory h;
  for (std::size_t i = n; i-- > 0;) {
    VosselRevisionEntry e;
    e.id = "r" + std::to_string(i);
    e.branch = i == 0 ? "OTHER" : "B";
    e.parent = i == 0 ? "" : "r" + std::to_string(i - 1);
    e.local = true;
    e.remote = (n - 1 - i) >= local_only;
    h.line.push_back(e);
  }
  h.now.branch_id = "B";
  h.now.revision = "r" + std::to_string(n - 1);
  return h;
}

std::expected<CheckoutPlan, vcs::VcsError> plan_for(VosselService& service, LineHistory& h, std::string target) {
  asio::io_context io;
  auto f = asio::co_spawn(io, service_checkout_action(service, h, std::move(target)), asio::use_future);
  io.run();
  return f.get();
}

TEST(CheckoutPlan, CountsLocalOnlyRevisionsAcrossPages) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  LineHistory h = line_of(450, 3);
  auto plan = plan_for(service, h, "r10");
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(plan->unpushed_count, 3u);
  EXPECT_TRUE(plan->can_pull_back);
  EXPECT_FALSE(plan->has_changed_files);
  EXPECT_EQ(h.walks, 3);  // 200, 400, 450 revisions
}

TEST(CheckoutPlan, TargetsOffTheBranchAreRefused) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  LineHistory h = line_of(5, 0);
  const std::string refused = "This revision is not on the current branch, so the branch cannot be reset to it.";
  EXPECT_EQ(plan_for(service, h, "r0").error().display(), refused);    // made on another branch
  EXPECT_EQ(plan_for(service, h, "ghost").error().display(), refused);  // not in the history
  auto plan = plan_for(service, h, "r4");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, (CheckoutPlan{0, false, false}));
}

TEST(CheckoutPlan, ChangedFilesAndTheStoredFirstPage) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  LineHistory h = line_of(5, 1);
  service.state().history.update_if_changed(timeline_commits_from_walk(h.line));
  std::vector<git::TreePathRecord> records(1);
  records[0].path = "a.txt";
  records[0].name = "a.txt";
  ChangesState changes;
  changes.tree = git_service::arena_tree_build_from_paths(records);
  service.state().changes.update_if_changed(changes);
  auto plan = plan_for(service, h, "r2");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, (CheckoutPlan{1, true, true}));
  EXPECT_EQ(h.walks, 0);
}

}  // namespace
}  // namespace tw2::vossel_service
