// Cancelling the commit step of a submit inside each of its engine calls,
// all of them the engine's own (the frame's hook cancels once a call is
// under way): before the commit call the step ends `Cancelled` with the
// staged state as it was and every file as it was; once the commit call
// runs, the revision is made and reported.

#include "change_fixture.hpp"
#include "support_log_records.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/change_commit.hpp"
#include "tw2/vossel/change_stage.hpp"
#include "tw2/vossel/local_only.hpp"

namespace tw2::vossel::change_test {
namespace {

using ::vossel::testing::read_file;
using ::vossel::testing::write_file;

struct CommitCancelPoints : ChangeRepository {
  std::unique_ptr<FakeService> service;

  // A fresh repository in `folder`: a.txt and keep.txt changed since the
  // base revision, old.txt moved to moved.txt on disk (recorded as a move),
  // keep.txt staged. The base revision.
  std::string prepare(const fs::path& folder) {
    work = folder;
    fs::create_directories(work);
    EXPECT_EQ(run_engine([&](client::VosselEventCallback cb) {
                return client::repository::create(local_globals(), client::repository::VosselRepositoryCreateArgs{}, cb);
              }),
              0);
    write_file(work / "keep.txt", "kept");
    write_file(work / "a.txt", "alpha");
    write_file(work / "old.txt", "to be moved");
    const std::string base = commit_everything("base");
    write_file(work / "keep.txt", "kept again");
    write_file(work / "a.txt", "alpha again");
    fs::rename(work / "old.txt", work / "moved.txt");
    service = std::make_unique<FakeService>(work);
    service->moves = {{"moved.txt", "old.txt"}};
    EXPECT_TRUE(backend_stage(work, "tester", {"keep.txt"}, LogScope{}).has_value());
    return base;
  }

  std::expected<std::string, vcs::VcsError> commit_with(const vcs::CancellationToken& cancel) {
    CommitChangesRequest request;
    request.message = "submit";
    request.paths = {"a.txt", "moved.txt"};
    request.progress.cancel = cancel;
    return run_vossel_backend_op([&] { return vossel_backend_commit_changes(*service, request); });
  }
};

// The end record of the first call named `name` whose outcome is "cancelled".
bool cancel_point_end_recorded(const std::vector<support_test::SupportLogRecord>& records, std::string_view name) {
  for (const auto& r : records) {
    if (r.target == "vossel" && r.text("ev") == "end" && r.text("cmd") == name && r.text("outcome") == "cancelled") {
      return true;
    }
  }
  return false;
}

TEST_F(CommitCancelPoints, EachEngineCallOfTheStepAsATable) {
  struct Case {
    const char* name;
    std::string_view call;  // the log name to cancel in
    int occurrence;         // which call of that name (the first status does not scan)
    bool revision_made;     // the commit call had begun: it runs to its end
  };
  const Case cases[] = {
      {"inside the first status", "status", 1, false},
      {"inside unstage-all", "unstage-all", 1, false},
      {"inside the stage call", "stage", 1, false},
      {"inside the stage-move", "stage-move", 1, false},
      {"inside the scanning status", "status", 2, false},
      {"inside the commit call", "commit", 1, true},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each point on a repository of its own: the engine's unstage forgets a
    // staged move that shares the staged state with other paths (the move
    // no longer shows in the status afterwards), which would spoil the
    // points after the stage-move.
    const std::string base = prepare(dir / ("case-" + std::to_string(++number)));
    const auto staged_before = staged_paths();
    ASSERT_EQ(staged_before.size(), 1u);
    support_test::SupportLogScope logs;
    ASSERT_TRUE(logs.installed());
    vcs::CancellationToken cancel;
    int seen = 0;
    bool cancelled_inside = false;
    install_engine_call_started_hook([&](std::string_view name) {
      if (name != c.call || ++seen != c.occurrence) return;
      cancel.cancel();
      cancelled_inside = true;
    });
    auto result = commit_with(cancel);
    install_engine_call_started_hook({});
    EXPECT_TRUE(cancelled_inside);
    // No file is lost or changed, whatever the point.
    EXPECT_EQ(read_file(work / "a.txt"), "alpha again");
    EXPECT_EQ(read_file(work / "keep.txt"), "kept again");
    EXPECT_EQ(read_file(work / "moved.txt"), "to be moved");
    EXPECT_FALSE(fs::exists(work / "old.txt"));
    EXPECT_EQ(service->live_guards.load(), 0);
    if (c.revision_made) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(status_now().revision, *result);
      EXPECT_EQ(service->after_commit_revision, *result);
      EXPECT_TRUE(staged_paths().empty()) << "the committed selection is not staged again";
      continue;
    }
    ASSERT_FALSE(result.has_value()) << "reported as done: " << *result;
    EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>()) << result.error().display();
    // The call the cancel met ended as cancelled (the frame awaits a write
    // call before it writes that record), then the selection was put back.
    EXPECT_TRUE(cancel_point_end_recorded(logs.records(), c.call));
    EXPECT_EQ(staged_paths(), staged_before);
    EXPECT_EQ(status_now().revision, base) << "no revision was made";
    EXPECT_EQ(service->after_commit_revision, "");
  }
}

}  // namespace
}  // namespace tw2::vossel::change_test
