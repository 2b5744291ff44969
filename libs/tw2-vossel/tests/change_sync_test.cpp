// Sync, unstage-all, the view filter change and the push on real
// repositories; stand-ins only for the calls the client does not offer yet.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "change_fixture.hpp"
#include "support_log_records.hpp"
#include "tw2/vossel/change_push.hpp"
#include "tw2/vossel/change_stage.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/change_view_filter.hpp"
#include "tw2/vossel/offline.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel::change_test {
namespace {

using ::vossel::testing::read_file;
using ::vossel::testing::write_file;

// The first summary's 1 and 2 give way to the second's 5 and 7, while the third value, 4, is the
// update's 3 realized files plus its 1 realized deletion. An empty event list yields the default
// outcome.
TEST(SyncOutcomeFromEvents, TheLastSummaryAndTheLastUpdateCount) {
  client::SyncTargetEvent first;
  first.current_number = 1;
  first.target_number = 2;
  client::SyncTargetEvent second;
  second.current_number = 5;
  second.target_number = 7;
  client::RealizeProgressEvent update;
  update.files_realized = 3;
  update.deletions_realized = 1;
  // The update stands between the two summaries on purpose: its count has to survive the summary
  // that follows it.
  const std::vector<client::VosselEvent> events = {{kSyncSummaryEventKind, first}, {kFilesUpdateEventKind, update},
                                                   {kSyncSummaryEventKind, second}};
  EXPECT_EQ(sync_outcome_from_events(events), (SyncOutcome{5, 7, 4}));
  EXPECT_EQ(sync_outcome_from_events({}), SyncOutcome{});
}

// b.txt exists only since the second commit, so going back has to delete it as well as restore the
// older text of a.txt.
TEST_F(ChangeRepository, SyncToAnOlderRevisionBringsItsFilesBack) {
  write_file(work / "a.txt", "first");
  const std::string first = commit_everything("first");
  write_file(work / "a.txt", "second");
  write_file(work / "b.txt", "added");
  commit_everything("second");
  SyncInput input;
  input.revision = first;
  auto synced = backend_sync(ChangeOpContext{work, "tester", LogScope{}}, input);
  ASSERT_TRUE(synced.has_value()) << synced.error().display();
  // The target's own number is reported; the first commit in this repository is revision 1.
  EXPECT_EQ(synced->second_number, 1u);
  EXPECT_EQ(read_file(work / "a.txt"), "first");
  EXPECT_FALSE(fs::exists(work / "b.txt"));
}

// There is one commit and it is also the target, so the refusal comes from the staged change alone
// and not from a step between two revisions.
TEST_F(ChangeRepository, SyncOverStagedChangesIsHintedWithPulling) {
  write_file(work / "a.txt", "first");
  const std::string first = commit_everything("first");
  write_file(work / "a.txt", "changed");
  ASSERT_TRUE(backend_stage(work, "tester", {"a.txt"}, LogScope{}).has_value());
  SyncInput input;
  input.revision = first;
  auto refused = backend_sync(ChangeOpContext{work, "tester", LogScope{}}, input);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().user_message(), "Commit or revert your changed files before pulling");
  EXPECT_EQ(refused.error().code(), "uncommitted_changes");
  // The refusal has to leave the working file alone; a sync that had gone ahead would have put
  // "first" back.
  EXPECT_EQ(read_file(work / "a.txt"), "changed");
}

TEST_F(ChangeRepository, UnstageAllNamesTheWholeWorkingCopyWithOneEmptyPath) {
  // The client's own unstage: nothing is staged, nothing to refuse.
  auto unstaged = backend_unstage_all(ChangeOpContext{work, "tester", LogScope{}});
  ASSERT_TRUE(unstaged.has_value()) << unstaged.error().display();
  StandInEntries entries;
  ASSERT_TRUE(backend_unstage_all(ChangeOpContext{work, "tester", LogScope{}}).has_value());
  const auto calls = entries.calls();
  // Stops the test before calls[0] is read if nothing was recorded. The any_cast that follows
  // throws when the arguments are of another type, so it also checks which operation was called.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::any_cast<change_engine::VosselFileUnstageArgs>(calls[0].arguments).paths,
            (std::vector<std::string>{""}));
  EXPECT_EQ(calls[0].globals.identity, "tester");
}

// The frame records of the engine calls, as "start:cmd" / "end:cmd".
std::vector<std::string> sync_call_records(support_test::SupportLogScope& logs) {
  std::vector<std::string> out;
  // Records of other targets, and those without a "cmd" field, which read as "<absent>", are
  // dropped; the rest keep their order, because callers compare the whole list.
  for (const auto& record : logs.records())
    if (record.target == "vossel" && record.text("cmd") != "<absent>")
      out.push_back(record.text("ev") + ":" + record.text("cmd"));
  return out;
}

// Builds the full expected list for one changing call: for "sync" that is start:sync, end:sync and
// then a start and end pair each for storage-open, storage-flush and storage-close, eight records
// in all. An equality check against it also fixes that the flush comes after the call has ended.
std::vector<std::string> flushed_after(const std::string& cmd) {
  std::vector<std::string> out = {"start:" + cmd, "end:" + cmd};
  for (const char* step : {"storage-open", "storage-flush", "storage-close"}) {
    out.push_back(std::string("start:") + step);
    out.push_back(std::string("end:") + step);
  }
  return out;
}

// Offline, a sync without a target stops at the reachability gate before
// anything is logged or flushed; one with a target never asks the gate.
// Either changing operation flushes the store after its call, also when
// the call failed.
TEST_F(ChangeRepository, OnlyASyncWithoutATargetPassesTheGateAndEveryCallIsFlushed) {
  write_file(work / "a.txt", "first");
  const std::string first = commit_everything("first");
  StandInEntries entries;
  // Makes the unstage fail with status 5, which surfaces as "command failed (exit 5): unstage
  // refused". This gives the case where the flush must follow a failed call.
  entries.on(MissingEngineOperation::FileUnstage, [](const EngineCallRecord&, client::VosselEventCallback cb) {
    return resolved_call(cb, 5, {}, "unstage refused");
  });
  // A failure of nullopt means the call must succeed. An empty records list means that no engine
  // call at all may be logged.
  struct Case {
    const char* what;
    std::function<std::expected<void, vcs::VcsError>()> run;
    std::optional<std::string> failure;
    std::vector<std::string> records;
  };
  // The lambdas below capture context and targeted by reference, so both are declared ahead of the
  // cases and live as long as they do.
  const ChangeOpContext context{work, "tester", LogScope{}};
  SyncInput targeted;
  targeted.revision = first;
  // backend_sync returns an outcome while backend_unstage_all returns nothing, so the sync lambdas
  // discard the value to fit the one signature of run.
  const std::vector<Case> cases = {
      {"sync without a target",
       [&]() -> std::expected<void, vcs::VcsError> {
         auto synced = backend_sync(context, SyncInput{});
         if (!synced) return std::unexpected(synced.error());
         return {};
       },
       "command failed (exit 28): No network connection", {}},
      {"sync with a target",
       [&]() -> std::expected<void, vcs::VcsError> {
         auto synced = backend_sync(context, targeted);
         if (!synced) return std::unexpected(synced.error());
         return {};
       },
       std::nullopt, flushed_after("sync")},
      {"failed unstage-all", [&] { return backend_unstage_all(context); }, "command failed (exit 5): unstage refused",
       flushed_after("unstage-all")},
  };
  // The offline state is forced only after the commit above. The checks in the loop are EXPECT and
  // not ASSERT, so a failed case still reaches the reset at the end.
  set_machine_offline_for_testing(true);
  for (const Case& c : cases) {
    // A new scope for each case keeps the records of an earlier case out of the comparison.
    support_test::SupportLogScope logs;
    const auto result = c.run();
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().display()), c.failure) << c.what;
    EXPECT_EQ(sync_call_records(logs), c.records) << c.what;
  }
  // Takes the forced state away again, so that later tests in the same process do not run as if
  // offline.
  set_machine_offline_for_testing(std::nullopt);
}

// A rule becomes "/" plus its escaped path, with "!" in front when its flag is true, and each line
// ends in a line feed. For "art/x*y" with true the star gains a backslash while the slash between
// folders stays, giving "!/art/x\*y".
TEST(RenderViewFilter, RawLinesRulesAndEscapes) {
  struct Case {
    std::vector<ViewFilterLine> lines;
    std::string text;
  };
  // The two "!bang" cases show that a "!" belonging to the path is escaped, so it cannot be
  // mistaken for the negating "!" in front of the slash. A raw line is passed on unchanged, with
  // neither slash nor escapes.
  const Case cases[] = {
      {{}, ""},
      {{ViewFilterRule{"art/x*y", true}}, "!/art/x\\*y\n"},
      {{ViewFilterRule{"!bang", false}}, "/\\!bang\n"},
      {{ViewFilterRule{"!bang", true}}, "!/\\!bang\n"},
      {{ViewFilterRule{"a\\b?c[d{e", false}}, "/a\\\\b\\?c\\[d\\{e\n"},
      {{ViewFilterRawLine{"# keep"}, ViewFilterRule{"src", false}}, "# keep\n/src\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_view_filter(c.lines), c.text);
}

// The view filter's working files in the temporary folder. Other test
// processes make and remove theirs there too, so a leak is a name that was
// not there before and stays.
std::set<std::string> view_working_files() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with("tw-view-")) names.insert(e.path().filename().string());
  return names;
}
// Looks up to 100 times, 50 ms apart, so for about five seconds at most. A name that another
// process made after the snapshot has time to vanish, and the wait ends at the first round with
// nothing left. The set is rebuilt each round, so the result holds only names still present in the
// last one.
std::set<std::string> view_working_files_left(const std::set<std::string>& before) {
  std::set<std::string> left;
  for (int round = 0; round < 100; ++round) {
    left.clear();
    for (const auto& name : view_working_files())
      if (!before.contains(name)) left.insert(name);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return left;
}

// Base classes are constructed before members, which is what lets service take work from
// ChangeRepository in its initializer. The tests read its guard counters to see that the guard was
// taken and given back.
struct ViewFilter : ChangeRepository {
  FakeService service{work};
};

// Nothing is committed here, so there is no revision to sync to: the filter file itself is
// replaced and the outcome stays at its default.
TEST_F(ViewFilter, WithoutARevisionTheFilterFileIsReplacedUnderTheGuard) {
  // Has to be taken before the change; otherwise a leaked file would count as one that was already
  // there.
  const auto before = view_working_files();
  const std::vector<ViewFilterLine> lines = {ViewFilterRule{"art", true}};
  auto changed = change_view_filter(service, work, lines, LogScope{}, std::string("Changing the view"));
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_EQ(*changed, SyncOutcome{});
  EXPECT_EQ(read_file(work / ".vossel" / "view"), "!/art\n");
  EXPECT_FALSE(fs::exists(work / ".vossel" / "view.~vosseltemp"));
  // One guard covers the whole change, and none may still be held when the call returns.
  EXPECT_EQ(service.guards_taken, 1);
  EXPECT_EQ(service.live_guards.load(), 0);
  EXPECT_EQ(view_working_files_left(before), std::set<std::string>{});
}

// Covers a pattern that the filter reader refuses, lines that are refused for their form, and a
// folder without metadata. In the first two the old filter must survive byte for byte.
TEST_F(ViewFilter, ARejectedFilterOrAMissingMetadataFolderChangesNothing) {
  write_file(work / ".vossel" / "view", "old\n");  // the metadata folder exists
  // A raw line is not escaped, so this pattern reaches the reader as written. Only the start of
  // the message is compared here.
  auto rejected = change_view_filter(service, work, {ViewFilterRawLine{"!**/a/b"}}, LogScope{});
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(rejected.error().display().starts_with("The view filter cannot be read: ")) << rejected.error().display();
  EXPECT_EQ(read_file(work / ".vossel" / "view"), "old\n");
  // A line break inside one entry would turn it into two filter lines, as "/a\n!/b" shows for raw
  // lines too. That message prints the break as a visible \n, while the white space message quotes
  // the path with its tab or carriage return unchanged.
  const struct {
    ViewFilterLine line;
    std::string text;
  } broken[] = {
      {ViewFilterRule{"a\nb", false}, "A view filter line cannot hold a line break: a\\nb"},
      {ViewFilterRawLine{"/a\n!/b"}, "A view filter line cannot hold a line break: /a\\n!/b"},
      {ViewFilterRule{"docs ", false}, "A view filter path cannot end with white space: 'docs '"},
      {ViewFilterRule{"art/x\t", true}, "A view filter path cannot end with white space: 'art/x\t'"},
      {ViewFilterRule{"a\r", false}, "A view filter path cannot end with white space: 'a\r'"},
  };
  for (const auto& c : broken) {
    // The broken line follows a valid rule, so the check also shows that one bad entry refuses the
    // whole list and the good rule is not written alone.
    auto refused = change_view_filter(service, work, {ViewFilterRule{"art", false}, c.line}, LogScope{});
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().display(), c.text);
    EXPECT_EQ(read_file(work / ".vossel" / "view"), "old\n");
  }

  // A folder with no metadata folder: the engine's status fails first, or
  // the metadata folder is missing; either way nothing is written.
  const fs::path bare = dir / "bare";
  fs::create_directories(bare);
  auto missing = change_view_filter(service, bare, {ViewFilterRule{"a", false}}, LogScope{});
  ASSERT_FALSE(missing.has_value());
  // The call must not create the metadata folder itself, since that would make a plain folder look
  // like a repository.
  EXPECT_FALSE(fs::exists(bare / ".vossel"));
}

// A failed replacement names the system's reason, not only the file.
TEST_F(ViewFilter, AFailedReplacementGivesTheSystemsReason) {
  write_file(work / ".vossel" / "view", "old\n");
  // A folder that occupies the temporary's name cannot be opened for writing, so the system
  // reports EISDIR. The filter file is untouched because the failure comes before there is
  // anything to replace it with.
  fs::create_directories(work / ".vossel" / "view.~vosseltemp");
  auto refused = change_view_filter(service, work, {ViewFilterRule{"art", false}}, LogScope{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "cannot create " + (work / ".vossel" / "view.~vosseltemp").string() + ": " + std::strerror(EISDIR));
  EXPECT_EQ(read_file(work / ".vossel" / "view"), "old\n");
}

TEST_F(ViewFilter, AFailedReplacementLeavesNoTemporaryInTheMetadataFolder) {
  // The temporary's name links to a device that refuses every write, so the
  // write fails after the temporary was opened.
  write_file(work / ".vossel" / "view", "old\n");
  const fs::path temporary = work / ".vossel" / "view.~vosseltemp";
  // /dev/full can be opened, but writes to it fail for lack of space. The failure thus falls after
  // the open, when there is already a temporary to clean up.
  fs::create_symlink("/dev/full", temporary);
  auto refused = change_view_filter(service, work, {ViewFilterRule{"art", false}}, LogScope{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().find("cannot write") != std::string::npos) << refused.error().display();
  EXPECT_EQ(read_file(work / ".vossel" / "view"), "old\n");
  // symlink_status looks at the link itself and not at the device behind it, so the check is about
  // the name in the metadata folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_EQ(service.live_guards.load(), 0);
}

// With a commit present the change goes through an engine sync and not a plain file replacement.
// The view file must then hold the rendered rule, and src/b.txt, which the rule does not name,
// must keep its content.
TEST_F(ViewFilter, OnARevisionTheEngineSyncsToTheCurrentRevisionWithTheNewViewFile) {
  fs::create_directories(work / "art");
  fs::create_directories(work / "src");
  write_file(work / "art" / "a.png", "picture");
  write_file(work / "src" / "b.txt", "source");
  commit_everything("first");
  auto changed = change_view_filter(service, work, {ViewFilterRule{"art", false}}, LogScope{});
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  // The engine took the new filter as the working copy's view.
  EXPECT_EQ(read_file(work / ".vossel" / "view"), "/art\n");
  EXPECT_EQ(read_file(work / "src" / "b.txt"), "source");
  EXPECT_EQ(service.live_guards.load(), 0);
}

// The error code is the one a refused sync gives, but the hint speaks of changing the view filter
// where the sync test expects "before pulling".
TEST_F(ViewFilter, OnARevisionAStagedStateAsksToCommitOrRevertFirst) {
  write_file(work / "a.txt", "first");
  commit_everything("first");
  write_file(work / "a.txt", "changed");
  ASSERT_TRUE(backend_stage(work, "tester", {"a.txt"}, LogScope{}).has_value());
  // Whether a view file exists after a commit is not assumed. With nullopt for a missing file, the
  // later comparison catches a file that was created, removed or altered.
  const std::optional<std::string> view_before =
      fs::exists(work / ".vossel" / "view") ? std::optional(read_file(work / ".vossel" / "view")) : std::nullopt;
  auto refused = change_view_filter(service, work, {ViewFilterRule{"a.txt", false}}, LogScope{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().user_message(), "Commit or revert your changed files before changing the view filter");
  EXPECT_EQ(refused.error().code(), "uncommitted_changes");
  const std::optional<std::string> view_after =
      fs::exists(work / ".vossel" / "view") ? std::optional(read_file(work / ".vossel" / "view")) : std::nullopt;
  EXPECT_EQ(view_after, view_before);
  EXPECT_EQ(read_file(work / "a.txt"), "changed");
  EXPECT_EQ(service.live_guards.load(), 0);
}

// A repository laid out under the older ".kvt" name keeps its filter there.
TEST_F(ViewFilter, WithoutARevisionTheOlderMetadataFolderIsReplacedInPlace) {
  // Renaming the whole folder leaves a repository that is known only by the older name. The filter
  // has to be written there, and no second metadata folder may appear beside it.
  fs::rename(work / ".vossel", work / ".kvt");
  auto changed = change_view_filter(service, work, {ViewFilterRule{"art", true}}, LogScope{});
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_EQ(read_file(work / ".kvt" / "view"), "!/art\n");
  EXPECT_FALSE(fs::exists(work / ".kvt" / "view.~vosseltemp"));
  EXPECT_FALSE(fs::exists(work / ".vossel"));
}

// With an identifier only events of that repository count; with nullopt both are taken. The
// foreign event comes first in the list, so picking simply the first event would fail.
TEST(PushOutcomeFromEvents, TheRepositorysOwnEventsOrEveryOneWithoutAnIdentifier) {
  ::vossel::client::PushedRevisionEvent own;
  own.repository[0] = 1;
  // Only the last of the 32 bytes is set, so the identifier in hexadecimal is 62 zeros followed by
  // "ab", 64 digits in all.
  own.revision[31] = 0xab;
  own.revision_number = 4;
  ::vossel::client::PushedRevisionEvent linked = own;
  linked.repository[0] = 2;
  linked.revision_number = 9;
  // Only the linked event carries this mark. The flag must therefore be false for the own
  // repository and true once both events are counted.
  linked.server_merged = 1;
  const std::vector<client::VosselEvent> events = {{kBranchPushedEventKind, linked}, {kBranchPushedEventKind, own}};
  const PushOutcome mine = push_outcome_from_events(events, own.repository);
  ASSERT_EQ(mine.pushed.size(), 1u);
  EXPECT_EQ(mine.pushed[0].number, 4u);
  EXPECT_EQ(mine.pushed[0].id, std::string(62, '0') + "ab");
  EXPECT_FALSE(mine.flag);
  const PushOutcome all = push_outcome_from_events(events, std::nullopt);
  EXPECT_EQ(all.pushed.size(), 2u);
  EXPECT_TRUE(all.flag);
}

TEST_F(ChangeRepository, PushNeedsAPullStateAndAServer) {
  FakeService service{work};
  // Without a pull state the push ends before the guard is requested, which the zero guard count
  // below confirms.
  service.pull_state = false;
  auto unloaded = push_and_refresh(service, PushRequest{});
  ASSERT_FALSE(unloaded.has_value());
  EXPECT_EQ(unloaded.error().display(), "pull_state not loaded after load_changes");
  EXPECT_EQ(service.guards_taken, 0);

  // A repository without a server: the engine's refusal ends the routine
  // after the store flush, with the guard released and no refresh.
  service.pull_state = true;
  // Drops what the first attempt recorded, so an empty journal at the end proves that the refused
  // push started no refresh.
  service.journal.clear();
  auto refused = push_and_refresh(service, PushRequest{});
  ASSERT_FALSE(refused.has_value());
  // The pointer is checked before use because the error may hold another kind. Exit code 111 is
  // the one expected to read "No remote configured" to the user.
  const auto* failed = refused.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit_code, 111);
  EXPECT_EQ(refused.error().user_message(), "No remote configured");
  EXPECT_EQ(service.live_guards.load(), 0);
  EXPECT_TRUE(service.journal.empty()) << ::testing::PrintToString(service.journal);
}

}  // namespace
}  // namespace tw2::vossel::change_test
