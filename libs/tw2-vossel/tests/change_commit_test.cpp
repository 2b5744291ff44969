// The stage operations and the commit step of a submit on real engine
// repositories, with stand-ins only for the calls the client interface does
// not offer yet.

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "change_fixture.hpp"
#include "tw2/vossel/call_frame_test_hook.hpp"
#include "tw2/vossel/change_commit.hpp"
#include "tw2/vossel/change_stage.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/shared.hpp"

namespace tw2::vossel::change_test {
namespace {

using ::vossel::testing::read_file;
using ::vossel::testing::write_file;

TEST_F(ChangeRepository, StageTakesRelativePathsUnderTheRootAndAbsoluteOnesAsTheyAre) {
  write_file(work / "a.txt", "alpha");
  write_file(work / "b.txt", "beta");
  write_file(work / "c.txt", "gamma");
  ASSERT_TRUE(backend_stage(work, "tester", {"a.txt", work / "b.txt"}, LogScope{}).has_value());
  const auto staged = staged_paths();
  EXPECT_EQ(staged.size(), 2u) << ::testing::PrintToString(staged);
  for (const auto& [path, flag] : staged) EXPECT_NE(path.find_last_of("ab"), std::string::npos) << path;
}

TEST_F(ChangeRepository, StageMoveJoinsBothPathsToTheRootAndReportsTheEnginesRefusal) {
  // The client's own stage move: neither path is on disk.
  auto refused = backend_stage_move(work, "tester", "old.txt", "new.txt", LogScope{});
  ASSERT_FALSE(refused.has_value());
  const auto* failed = refused.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->exit_code, 9) << failed->stderr_text;

  StandInEntries entries;
  ASSERT_TRUE(backend_stage_move(work, "tester", "/abs/old.txt", "new.txt", LogScope{}).has_value());
  const auto calls = entries.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto* args = std::any_cast<change_engine::VosselFileStageMoveArgs>(&calls[0].arguments);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->from_path, "/abs/old.txt");
  EXPECT_EQ(args->to_path, (work / "new.txt").string());
  EXPECT_EQ(calls[0].globals.path, work.string());
}

TEST(SplitCommitList, MovesFromTheRecordedSourcesAndPlainPathsWithoutThoseSources) {
  const std::map<fs::path, fs::path> moves = {{"dir/new.txt", "old.txt"}, {"b2.txt", "b.txt"}};
  const CommitListSplit split = split_commit_list({"a.txt", "dir//new.txt", "old.txt", "c.txt", "b2.txt"}, moves);
  ASSERT_EQ(split.moves.size(), 2u);
  EXPECT_EQ(split.moves[0].first, fs::path("old.txt"));
  EXPECT_EQ(split.moves[0].second, fs::path("dir//new.txt"));
  EXPECT_EQ(split.moves[1].first, fs::path("b.txt"));
  EXPECT_EQ(split.plain, (std::vector<fs::path>{"a.txt", "c.txt"}));
  const CommitListSplit all_moves = split_commit_list({"b2.txt"}, moves);
  EXPECT_TRUE(all_moves.plain.empty());
}

struct CommitStep : ChangeRepository {
  FakeService service{work};
  StandInEntries entries;

  CommitChangesRequest request(std::vector<std::string> paths, vcs::CancellationToken cancel = {}) {
    CommitChangesRequest r;
    r.message = "submit";
    r.paths = std::move(paths);
    r.progress.cancel = cancel;
    return r;
  }
  std::expected<std::string, vcs::VcsError> commit(const CommitChangesRequest& r) {
    return run_vossel_backend_op([&] { return vossel_backend_commit_changes(service, r); });
  }
};

TEST_F(CommitStep, CommitsTheChosenPathsWithTheUserAndHandsOverToTheAfterCommitWork) {
  write_file(work / "a.txt", "alpha");
  write_file(work / "b.txt", "beta");
  service.app_user = "  someone  ";
  auto revision = commit(request({"a.txt"}));
  ASSERT_TRUE(revision.has_value()) << revision.error().display();
  EXPECT_EQ(revision->size(), 64u);
  EXPECT_EQ(service.after_commit_revision, *revision);
  EXPECT_EQ(service.after_commit_paths, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(entries.count(MissingEngineOperation::FileUnstage), 1u);
  EXPECT_EQ(service.live_guards.load(), 0);
  EXPECT_EQ(service.guards_taken, 1);
  // b.txt was not chosen: it is still a change of the working copy.
  bool b_changed = false;
  for (const auto& e : status_now().entries) b_changed = b_changed || e.path.find("b.txt") != std::string::npos;
  EXPECT_TRUE(b_changed);
  EXPECT_EQ(read_file(work / "a.txt"), "alpha");
}

// The application user is written trimmed of white space, Unicode spaces
// included; one of only white space is no user at all.
TEST_F(CommitStep, TheApplicationUserIsWrittenTrimmedAndOnlyWhiteSpaceIsNone) {
  struct Case {
    const char* name;
    std::optional<std::string> app_user;
    std::optional<std::string> written;
  };
  const Case cases[] = {
      {"ASCII spaces", "  someone  ", "someone"},
      {"Unicode spaces", "\u2003ann\u00A0", "ann"},
      {"only Unicode spaces", " \u00A0\u3000 ", std::nullopt},
      {"none", std::nullopt, std::nullopt},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(work / "a.txt", "round " + std::to_string(++round));
    service.app_user = c.app_user;
    auto revision = commit(request({"a.txt"}));
    ASSERT_TRUE(revision.has_value()) << revision.error().display();
    client::EventLog history;
    ASSERT_EQ(client::revision::history(local_globals(), client::revision::VosselRevisionHistoryArgs{},
                                        history.callback())
                  .wait(),
              0);
    const auto entries_now = history_entries_from_events(history.take(), false);
    const auto made = std::find_if(entries_now.begin(), entries_now.end(),
                                   [&](const HistoryEntry& e) { return e.identifier == *revision; });
    ASSERT_NE(made, entries_now.end());
    EXPECT_EQ(made->user, c.written);
    EXPECT_EQ(made->creator, "user-name") << "the commit names the user, not the engine identity";
  }
}

TEST_F(CommitStep, RefusalsBeforeAnythingIsStaged) {
  EXPECT_TRUE(commit(request({})).error().is<vcs::vcs_errors::NothingToCommit>());
  EXPECT_TRUE(service.journal.empty());

  std::vector<std::string> journal;
  auto first = std::make_shared<RecordingHook>(journal, "first");
  first->before = [] { return std::expected<void, vcs::VcsError>(std::unexpected(vcs::VcsError::internal("hook says no"))); };
  service.hooks = {first, std::make_shared<RecordingHook>(journal, "second")};
  write_file(work / "a.txt", "alpha");
  auto refused = commit(request({"a.txt"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "hook says no");
  EXPECT_EQ(journal, (std::vector<std::string>{"before first"}));
  EXPECT_EQ(entries.count(MissingEngineOperation::FileUnstage), 0u);
}

TEST_F(CommitStep, NothingStagedAfterStagingIsNothingToCommit) {
  write_file(work / "a.txt", "alpha");
  commit_everything("first");
  // a.txt is unchanged: staging it leaves nothing staged.
  auto refused = commit(request({"a.txt"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::NothingToCommit>()) << refused.error().display();
}

TEST_F(CommitStep, ARecordedMoveIsStagedAsAMoveAndItsSourceIsNotStagedPlainly) {
  write_file(work / "new.txt", "moved");
  write_file(work / "a.txt", "alpha");
  service.moves = {{"new.txt", "old.txt"}};
  auto revision = commit(request({"a.txt", "new.txt", "old.txt"}));
  ASSERT_TRUE(revision.has_value()) << revision.error().display();
  const auto calls = entries.calls();
  std::vector<change_engine::VosselFileStageMoveArgs> moved;
  for (const auto& c : calls) {
    if (const auto* a = std::any_cast<change_engine::VosselFileStageMoveArgs>(&c.arguments)) moved.push_back(*a);
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].from_path, (work / "old.txt").string());
  EXPECT_EQ(moved[0].to_path, (work / "new.txt").string());
}

TEST_F(CommitStep, ACaseMismatchStagesTheDestinationAloneAndTriesTheMoveOnceMore) {
  write_file(work / "new.txt", "moved");
  service.moves = {{"new.txt", "old.txt"}};
  std::atomic<int> attempts{0};
  entries.on(MissingEngineOperation::FileStageMove, [&](const EngineCallRecord&, client::VosselEventCallback cb) {
    return resolved_call(cb, 3, {}, attempts++ == 0 ? "A name case mismatch was detected for new.txt" : "");
  });
  auto revision = commit(request({"new.txt"}));
  EXPECT_EQ(attempts.load(), 2);
  ASSERT_FALSE(revision.has_value());  // the second try failed too (status 3), without a third
  EXPECT_EQ(entries.count(MissingEngineOperation::FileStageMove), 2u);
}

// Cancelling the step at each of its points: the staged state is what it was
// before the step, no file changes, and a call in flight is awaited. The
// unstage stand-in changes nothing, so the restore is seen in its calls:
// unstage-all once more, then the selection.
TEST_F(CommitStep, CancellingAtEachPointLeavesTheStagedStateAsBefore) {
  write_file(work / "keep.txt", "kept");
  write_file(work / "a.txt", "alpha");
  write_file(work / "b.txt", "beta");
  ASSERT_TRUE(backend_stage(work, "tester", {"keep.txt"}, LogScope{}).has_value());
  const auto staged_before = staged_paths();
  ASSERT_EQ(staged_before.size(), 1u);

  enum class Point { BeforeStart, InHook, DuringUnstage, AfterUnstage, DuringStageMove };
  struct Case {
    const char* name;
    Point point;
    bool restages;
  };
  const Case cases[] = {
      {"before the step", Point::BeforeStart, false},
      {"in a commit hook", Point::InHook, false},
      {"while unstage-all runs", Point::DuringUnstage, true},
      {"after unstage-all", Point::AfterUnstage, true},
      {"while a stage-move runs", Point::DuringStageMove, true},
  };
  std::vector<std::string> hook_journal;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vcs::CancellationToken cancel;
    std::atomic<bool> in_flight_finished{false};
    service.hooks.clear();
    service.on_recorded_moves = nullptr;
    service.moves = {{"b2.txt", "b.txt"}};
    entries.on(MissingEngineOperation::FileUnstage, nullptr);
    entries.on(MissingEngineOperation::FileStageMove, nullptr);
    const std::size_t unstage_before = entries.count(MissingEngineOperation::FileUnstage);
    // A call that is cancelled while it runs and completes only afterwards.
    auto cancelling_call = [&](const EngineCallRecord&, client::VosselEventCallback cb) {
      cancel.cancel();
      auto done = std::make_shared<std::promise<std::int32_t>>();
      std::thread([cb, done, &in_flight_finished] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        in_flight_finished = true;
        cb(client::VosselEvent{client::kCompletionEventKind, client::VosselCallResult{0, std::nullopt, {}}});
        done->set_value(0);
      }).detach();
      return client::VosselCall(done->get_future().share());
    };
    switch (c.point) {
      case Point::BeforeStart: cancel.cancel(); break;
      case Point::InHook: {
        auto hook = std::make_shared<RecordingHook>(hook_journal, "h");
        hook->before = [&] { cancel.cancel(); return std::expected<void, vcs::VcsError>(); };
        service.hooks = {hook};
        break;
      }
      case Point::DuringUnstage: {
        bool first = true;
        entries.on(MissingEngineOperation::FileUnstage, [&, first](const EngineCallRecord& r, client::VosselEventCallback cb) mutable {
          if (!std::exchange(first, false)) return resolved_call(cb, 0);
          return cancelling_call(r, std::move(cb));
        });
        break;
      }
      case Point::AfterUnstage: service.on_recorded_moves = [&] { cancel.cancel(); }; break;
      case Point::DuringStageMove: entries.on(MissingEngineOperation::FileStageMove, cancelling_call); break;
    }
    auto result = commit(request({"b2.txt"}, cancel));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>()) << result.error().display();
    if (c.point == Point::DuringUnstage || c.point == Point::DuringStageMove) {
      EXPECT_TRUE(in_flight_finished.load());
    }
    // The restore empties the staged state once more, then stages the selection.
    EXPECT_EQ(entries.count(MissingEngineOperation::FileUnstage) - unstage_before, c.restages ? 2u : 0u);
    EXPECT_EQ(staged_paths(), staged_before);
    EXPECT_EQ(read_file(work / "a.txt"), "alpha");
    EXPECT_EQ(read_file(work / "keep.txt"), "kept");
    EXPECT_EQ(service.live_guards.load(), 0);
  }
}

// A cancellation that arrives once the commit call is under way cannot undo
// the revision: the call runs to its end, the revision is reported and the
// after-commit work runs, and the selection is not staged again on top.
TEST_F(CommitStep, ACancelOnceTheCommitCallIsUnderWayReportsTheRevision) {
  write_file(work / "keep.txt", "kept");
  write_file(work / "a.txt", "alpha");
  ASSERT_TRUE(backend_stage(work, "tester", {"keep.txt"}, LogScope{}).has_value());
  vcs::CancellationToken cancel;
  service.on_application_user = [&] { cancel.cancel(); };
  auto revision = commit(request({"a.txt"}, cancel));
  ASSERT_TRUE(revision.has_value()) << revision.error().display();
  EXPECT_EQ(revision->size(), 64u);
  EXPECT_EQ(service.after_commit_revision, *revision);
  EXPECT_TRUE(staged_paths().empty()) << "the committed selection is not staged again";
  EXPECT_EQ(entries.count(MissingEngineOperation::FileUnstage), 1u) << "no restore after the commit";
  EXPECT_EQ(read_file(work / "a.txt"), "alpha");
  EXPECT_EQ(service.live_guards.load(), 0);
}

TEST_F(CommitStep, AFailureAfterUnstageAllStagesThePreviousSelectionAgain) {
  write_file(work / "keep.txt", "kept");
  write_file(work / "new.txt", "moved");
  ASSERT_TRUE(backend_stage(work, "tester", {"keep.txt"}, LogScope{}).has_value());
  const auto staged_before = staged_paths();
  service.moves = {{"new.txt", "old.txt"}};
  entries.on(MissingEngineOperation::FileStageMove, [](const EngineCallRecord&, client::VosselEventCallback cb) {
    return resolved_call(cb, 45, {}, "held by another program");
  });
  auto result = commit(request({"new.txt"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display().find("held by another program") != std::string::npos, true)
      << result.error().display();
  EXPECT_EQ(staged_paths(), staged_before);
}

// Cancelling inside the engine's own stage call and inside the scanning
// status (the frame's hook cancels once the call is under way): the step
// reports `Cancelled`, never a revision, the call is awaited, and the staged
// state is put back as it was, through the engine's real unstage.
TEST_F(CommitStep, CancellingInsideTheStageCallOrTheScanningStatusLeavesTheStagedStateAsBefore) {
  write_file(work / "keep.txt", "kept");
  write_file(work / "a.txt", "alpha");
  commit_everything("base");
  write_file(work / "keep.txt", "kept again");
  write_file(work / "a.txt", "alpha again");
  ASSERT_TRUE(backend_stage(work, "tester", {"keep.txt"}, LogScope{}).has_value());
  const auto staged_before = staged_paths();
  ASSERT_EQ(staged_before.size(), 1u);
  const std::string revision_before = status_now().revision;
  entries.on(MissingEngineOperation::FileUnstage, [](const EngineCallRecord& r, client::VosselEventCallback cb) {
    return client::file::unstage(r.globals, std::any_cast<change_engine::VosselFileUnstageArgs>(r.arguments),
                                 std::move(cb));
  });

  struct Case {
    const char* name;
    std::string_view call;  // the log name to cancel in
    int occurrence;         // which call of that name: the first status does not scan
  };
  const Case cases[] = {
      {"inside the stage call", "stage", 1},
      {"inside the scanning status", "status", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vcs::CancellationToken cancel;
    int seen = 0;
    bool cancelled_inside = false;
    install_engine_call_started_hook([&](std::string_view name) {
      if (name != c.call || ++seen != c.occurrence) return;
      cancel.cancel();
      cancelled_inside = true;
    });
    const std::size_t unstage_before = entries.count(MissingEngineOperation::FileUnstage);
    auto result = commit(request({"a.txt"}, cancel));
    install_engine_call_started_hook({});
    EXPECT_TRUE(cancelled_inside);
    ASSERT_FALSE(result.has_value()) << "reported as done: " << *result;
    EXPECT_TRUE(result.error().is<vcs::vcs_errors::Cancelled>()) << result.error().display();
    // The step's own unstage-all, then the restore's.
    EXPECT_EQ(entries.count(MissingEngineOperation::FileUnstage) - unstage_before, 2u);
    EXPECT_EQ(staged_paths(), staged_before);
    EXPECT_EQ(status_now().revision, revision_before) << "no revision was made";
    EXPECT_EQ(service.after_commit_revision, "");
    EXPECT_EQ(read_file(work / "a.txt"), "alpha again");
    EXPECT_EQ(read_file(work / "keep.txt"), "kept again");
    EXPECT_EQ(service.live_guards.load(), 0);
  }
}

}  // namespace
}  // namespace tw2::vossel::change_test
