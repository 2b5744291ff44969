/*
 * Checks the plan made before the current branch is reset to a target revision: how many unpushed
 * revisions are at stake, whether they can be pulled back and whether files are changed. The
 * search takes a stored history first, if there is one, and then asks the provider for pages until
 * it finds the target or the history ends. A made-up line of revisions records which pages were
 * asked, so the tests check the route as well as the answer. The last test runs the same search on
 * a real engine repository to check cancellation and page offsets.
 */
#include "tw2/vossel_service/checkout_plan.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "loads_fixture.hpp"
#include "tw2/vossel_service/engine_load_providers.hpp"

namespace tw2::vossel_service {
namespace {

// A line of revisions r<n> (newest first) on branch "B".
class LineHistory : public VosselLoadProviders {
 public:
  // The index counts from the newest revision and is the offset that history_page takes.
  std::vector<VosselRevisionEntry> line;
  VosselStatus now;
  // Raised by history and history_page alike, so zero proves that the stored history was enough.
  int walks = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pages;  // (offset, limit) asked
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
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history_page(
      std::optional<std::string>, std::map<std::string, std::string>, std::uint32_t offset, std::uint32_t limit,
      vossel::LogScope) override {
    ++walks;
    pages.emplace_back(offset, limit);
    // Both ends are clamped to the line. With 450 revisions, offset 400 and limit 200 give the
    // last 50, and an offset past the end gives an empty page instead of an invalid iterator.
    const std::size_t from = std::min<std::size_t>(offset, line.size());
    std::vector<VosselRevisionEntry> out(line.begin() + from,
                                         line.begin() + std::min<std::size_t>(from + limit, line.size()));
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

// Builds r<n-1> down to r0, each with the next older one as its parent. The newest local_only
// revisions are not on the remote.
LineHistory line_of(std::size_t n, std::size_t local_only) {
  LineHistory h;
  // The index is unsigned, so it is tested before it is lowered: the body sees n-1 down to 0 and
  // the loop ends without wrapping.
  for (std::size_t i = n; i-- > 0;) {
    VosselRevisionEntry e;
    e.id = "r" + std::to_string(i);
    // r0 belongs to another branch and has no parent, so it is in the history but cannot be a
    // target for "B".
    e.branch = i == 0 ? "OTHER" : "B";
    e.parent = i == 0 ? "" : "r" + std::to_string(i - 1);
    e.local = true;
    // n - 1 - i is the distance from the newest. For n = 450 and local_only = 3, r449 to r447 have
    // distances 0 to 2 and stay local, while r446 has 3 and is remote.
    e.remote = (n - 1 - i) >= local_only;
    h.line.push_back(e);
  }
  h.now.branch_id = "B";
  h.now.revision = "r" + std::to_string(n - 1);
  return h;
}

// Takes the history by reference, so walks and pages add up over several calls on the same line.
std::expected<CheckoutPlan, vcs::VcsError> plan_for(VosselService& service, LineHistory& h, std::string target) {
  asio::io_context io;
  auto f = asio::co_spawn(io, service_checkout_action(service, h, std::move(target), {}), asio::use_future);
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
  // r10 lies at offset 439, inside the third window of 200, so two pages are passed before it is
  // found.
  EXPECT_EQ(h.walks, 3);
  // Each page is asked by its own window, not as a longer walk from the top.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pages{{0, 200}, {200, 200}, {400, 200}};
  EXPECT_EQ(h.pages, pages);
}

TEST(CheckoutPlan, TargetsOffTheBranchAreRefused) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  LineHistory h = line_of(5, 0);
  const std::string refused = "This revision is not on the current branch, so the branch cannot be reset to it.";
  EXPECT_EQ(plan_for(service, h, "r0").error().display(), refused);    // made on another branch
  EXPECT_EQ(plan_for(service, h, "ghost").error().display(), refused);  // not in the history
  // r4 is the current revision itself, so nothing lies above the target to be counted.
  auto plan = plan_for(service, h, "r4");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, (CheckoutPlan{0, false, false}));
}

TEST(CheckoutPlan, ChangedFilesAndTheStoredFirstPage) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  LineHistory h = line_of(5, 1);
  // The whole line is stored and r2 is in it, so the plan needs no page from the engine.
  service.state().history.update_if_changed(timeline_commits_from_walk(h.line));
  // One path is enough to make the stored tree non-empty, which is what turns has_changed_files
  // on.
  std::vector<git::TreePathRecord> records(1);
  records[0].path = "a.txt";
  records[0].name = "a.txt";
  ChangesState changes;
  changes.tree = git_service::arena_tree_build_from_paths(records);
  service.state().changes.update_if_changed(changes);
  auto plan = plan_for(service, h, "r2");
  ASSERT_TRUE(plan.has_value());
  // Of r4 and r3 above the target, r4 alone is missing from the remote, so the count is 1.
  EXPECT_EQ(*plan, (CheckoutPlan{1, true, true}));
  EXPECT_EQ(h.walks, 0);
}

// The history slot keeps only the history load's short walk: it says nothing
// about where the branch ends, so an older target is looked for further on.
TEST(CheckoutPlan, AStoredFirstPageShorterThanAPageDoesNotEndTheWalk) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  LineHistory h = line_of(100, 2);
  // The walk length must not exceed 100, or the end iterator would pass the line. It must also
  // stay at or below 89, the offset of r10, for the target to lie outside the stored part.
  const std::vector<VosselRevisionEntry> newest(h.line.begin(), h.line.begin() + kHistoryWalkLength);
  service.state().history.update_if_changed(timeline_commits_from_walk(newest));
  auto plan = plan_for(service, h, "r10");
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(*plan, (CheckoutPlan{2, true, false}));
  // The walk goes on at the offset where the stored part stops, so no revision is read twice, and
  // it asks for a full page there.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pages{{kHistoryWalkLength, kCheckoutPageSize}};
  EXPECT_EQ(h.pages, pages);
  // A short history still ends: the engine's next page comes back empty.
  LineHistory short_line = line_of(5, 0);
  // The oldest revision now names a parent that is not in the line, so the stored part looks cut
  // off and the walk has to ask for more.
  short_line.line.back().parent = "gone";
  VosselService other(std::make_shared<VosselState>("/p"), nullptr);
  other.state().history.update_if_changed(timeline_commits_from_walk(short_line.line));
  EXPECT_EQ(plan_for(other, short_line, "ghost").error().display(),
            "This revision is not on the current branch, so the branch cannot be reset to it.");
  EXPECT_EQ(short_line.walks, 1);
}

// An empty stored timeline is taken once; the walk goes on with the engine.
TEST(CheckoutPlan, AnEmptyStoredHistoryGoesOnToTheEngine) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  LineHistory h = line_of(5, 1);
  // The slot is loaded but holds no revisions, so it moves the offset by nothing and the first
  // page is asked at 0.
  service.state().history.update_if_changed(std::vector<git::TimelineCommit>{});
  auto plan = plan_for(service, h, "r2");
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(*plan, (CheckoutPlan{1, true, false}));
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pages{{0, kCheckoutPageSize}};
  EXPECT_EQ(h.pages, pages);
}

// A suite of its own, because googletest does not let TEST and TEST_F share a suite name.
struct CheckoutPlanOnEngine : test::EngineServiceFixture {};

// The operation's token reaches the engine's status and history calls, so a
// stopped checkout does not go on walking.
TEST_F(CheckoutPlanOnEngine, TheOperationsTokenStopsItsEngineCalls) {
  write_file(work / "a.txt", "1");
  const std::string first = commit_all(work, "first");
  write_file(work / "a.txt", "2");
  const std::string second = commit_all(work, "second");
  write_file(work / "a.txt", "3");
  commit_all(work, "third");
  EngineLoadProviders providers(work, service->environment());
  vcs::CancellationToken stopped;
  // Stopped before the first call, so the outcome does not depend on timing.
  stopped.cancel();
  const vossel::LogScope cancelled{stopped, std::nullopt};

  auto plan = test::run_to_end(service_checkout_action(*service, providers, first, cancelled));
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().is<vcs::vcs_errors::Cancelled>()) << plan.error().display();
  // Asked directly as well, since the plan above may already have ended at the status call and
  // would then say nothing about history.
  auto page = test::run_to_end(providers.history_page(std::nullopt, {}, 0, kCheckoutPageSize, cancelled));
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().is<vcs::vcs_errors::Cancelled>()) << page.error().display();

  // The history is third, second, first. Offset 1 with limit 1 must give second, which tells a
  // real offset from a longer walk cut short.
  auto middle = test::run_to_end(providers.history_page(std::nullopt, {}, 1, 1, {}));
  ASSERT_TRUE(middle.has_value()) << middle.error().display();
  ASSERT_EQ(middle->size(), 1u);
  EXPECT_EQ(middle->front().id, second) << "the offset leaves out the newest revision";
  // The same request without a stopped token succeeds, so the failure above came from the token.
  // Second and third lie above the target and were not pushed, which makes 2.
  auto planned = test::run_to_end(service_checkout_action(*service, providers, first, {}));
  ASSERT_TRUE(planned.has_value()) << planned.error().display();
  EXPECT_EQ(planned->unpushed_count, 2u);
}

}  // namespace
}  // namespace tw2::vossel_service
