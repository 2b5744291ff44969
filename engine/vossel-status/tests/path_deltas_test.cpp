/*
 * Compares a committed tree with the files on disk and checks the path events, counters and log
 * lines that result. The tests share six committed files, change the disk with plain file calls
 * where they need a difference, and then call run. That helper builds the comparison request by
 * hand, and returns the totals, the events and a snapshot of the counters together. Nothing is
 * staged here, so a reported change is a difference between the commit and the disk.
 */
#include "vossel/status/path_deltas.hpp"

#include "status_fixture.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/status/status_repository.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::status {
namespace {

using test::PathEvent;
using repository::SharedRepository;
namespace fs = std::filesystem;

struct PathDeltas : test::CommittedWorkingCopy {
  void SetUp() override {
    // Three files in dir make the collapsed and the full report of a deleted folder differ: one
    // event against four.
    commit_files({{"keep.txt", "keep"}, {"edit.txt", "before"}, {"gone.txt", "gone"},
                  {"dir/one", "1"}, {"dir/two", "22"}, {"dir/three", "333"}});
  }

  struct Run {
    StatusResult<PathDeltaTotals> result;
    std::vector<PathEvent> events;
    VosselRepositoryStatusSummaryEventData statistics;
  };
  Run run(std::optional<std::string> path, bool collapse, bool reporting = true) {
    // Created outside the coroutine so that the counters can still be read after the request has
    // been moved away and used up.
    auto statistics = new_status_statistics();
    Run out;
    out.result = with_states<StatusResult<PathDeltaTotals>>(
        [&](SharedRepository repo, state::SharedState current, state::SharedState)
            -> asio::awaitable<StatusResult<PathDeltaTotals>> {
          auto operation = co_await repo->record->provider->start_filesystem_operation();
          if (!operation) co_return std::unexpected(StatusError(std::move(operation).error()));
          PathDeltaRequest request;
          request.state = scan::ScanSide{current, repo->access, state::ROOT_NODE};
          request.working_tree = repo->working_tree;
          request.filter = status_walk_filter(*repo);
          request.probe = status_file_probe(*repo, true);
          request.operation = *operation;
          // Without a path the request keeps its default scope, which the log names as the full
          // repository.
          if (path) request.path = path::vossel_path_value_from_str(*path);
          if (reporting) request.reporting = PathDeltaReporting{statistics, collapse};
          // The totals, or their error, are kept in a local so that the operation is finished
          // before either is returned.
          auto totals = co_await compute_path_deltas_against_filesystem(std::move(request));
          (void)co_await working_copy::finish_filesystem_operation(*operation);
          co_return totals;
        });
    out.events = test::path_events(call.events());
    out.statistics = read_status_statistics(*statistics);
    return out;
  }
};

TEST_F(PathDeltas, AnUnchangedScopeReportsNothing) {
  vossel::testing::LogCapture log(base::kLogInfo);
  auto out = run(std::nullopt, false);
  ASSERT_TRUE(out.result) << out.result.error().display();
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(log.count("2 Calculating deltas against filesystem for full repository"), 1u);
  // The expected text stops after "in ", so the test does not depend on what follows it.
  EXPECT_EQ(log.count("2 Scan reported 0 file system changes in "), 1u);
}

TEST_F(PathDeltas, ModifiedNewAndDeletedFilesAreReportedAndCounted) {
  vossel::testing::write_file(work / "edit.txt", "after, longer");
  vossel::testing::write_file(work / "new.txt", "fresh");
  fs::remove(work / "gone.txt");
  auto out = run(std::nullopt, false);
  ASSERT_TRUE(out.result) << out.result.error().display();
  // Kind 0 is a changed file, 1 a new one and 2 a deleted one. The size is the one on disk, 13 for
  // "after, longer", and 0 once the file is gone.
  EXPECT_EQ(out.events, (std::vector<PathEvent>{{"edit.txt", 0, 13, false, false, ""},
                                                {"gone.txt", 2, 0, false, false, ""},
                                                {"new.txt", 1, 5, false, false, ""}}));
  EXPECT_EQ(out.statistics.added, 1u);
  EXPECT_EQ(out.statistics.deleted, 1u);
  EXPECT_EQ(out.statistics.modified, 1u);
}

TEST_F(PathDeltas, ADeletedDirectoryIsReportedOnceWhenCollapsed) {
  fs::remove_all(work / "dir");
  auto collapsed = run(std::nullopt, true);
  ASSERT_TRUE(collapsed.result) << collapsed.result.error().display();
  EXPECT_EQ(collapsed.events, (std::vector<PathEvent>{{"dir", 2, 0, false, false, ""}}));
  EXPECT_EQ(collapsed.statistics.deleted, 1u);

  auto all = run(std::nullopt, false);
  ASSERT_TRUE(all.result) << all.result.error().display();
  // The folder itself and its three files, counted one by one.
  EXPECT_EQ(all.events.size(), 4u);
  EXPECT_EQ(all.statistics.deleted, 4u);
}

TEST_F(PathDeltas, AScopeLimitsTheScanAndNoReportingReportsNothing) {
  // This change lies outside dir and must not appear in the scoped run.
  vossel::testing::write_file(work / "edit.txt", "after");
  vossel::testing::write_file(work / "dir" / "one", "changed");
  vossel::testing::LogCapture log(base::kLogInfo);
  auto scoped = run("dir", false);
  ASSERT_TRUE(scoped.result) << scoped.result.error().display();
  EXPECT_EQ(scoped.events, (std::vector<PathEvent>{{"dir/one", 0, 7, false, false, ""}}));
  EXPECT_EQ(log.count("2 Calculating deltas against filesystem path: dir"), 1u);

  // Both changes are still on disk, so the empty results come from the absent reporting and not
  // from a lack of differences.
  auto silent = run(std::nullopt, false, false);
  ASSERT_TRUE(silent.result) << silent.result.error().display();
  EXPECT_TRUE(silent.events.empty());
  EXPECT_EQ(silent.statistics, VosselRepositoryStatusSummaryEventData{});
}

}  // namespace
}  // namespace vossel::status
