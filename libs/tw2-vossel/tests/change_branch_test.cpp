// Branch create, switch, checkout of a revision, merge start and deletion
// by archive on real repositories; stand-ins only for the calls the client
// interface does not offer yet (branch create, switch, reset, list).

#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "change_fixture.hpp"
#include "support_log_records.hpp"
#include "tw2/vcs/progress_channel.hpp"
#include "tw2/vossel/change_branch.hpp"
#include "tw2/vossel/change_branch_archive.hpp"
#include "tw2/vossel/change_stage.hpp"
#include "tw2/vossel/offline.hpp"
#include "vossel/client/branch.hpp"

namespace tw2::vossel::change_test {
namespace {

using ::vossel::testing::read_file;
using ::vossel::testing::write_file;

// Holds the two fakes these tests share. The initialiser of `service` reads `work` from the base
// as the fixture is constructed, so the base must have set the path by then and not only in SetUp.
struct BranchChange : ChangeRepository {
  FakeService service{work};
  StandInEntries entries;

  // Branch names of the recorded switch calls, in call order. The pointer form of any_cast gives
  // null for other argument types, so creates, resets and the rest drop out. A switch that its
  // handler refuses is listed too, which lets a test check what was asked for as well as what
  // succeeded.
  std::vector<std::string> switch_targets() const {
    std::vector<std::string> out;
    for (const auto& c : entries.calls()) {
      if (const auto* a = std::any_cast<change_engine::VosselBranchSwitchArgs>(&c.arguments)) out.push_back(a->branch);
    }
    return out;
  }
};

TEST_F(BranchChange, CreateEndsOnTheBranchAskedForAndRefreshesTheState) {
  write_file(work / "a.txt", "alpha");
  commit_everything("first");
  const std::string current = status_now().branch_name;

  // The engine's create leaves the working copy where it was: a checkout
  // switches to the new branch, no checkout switches nothing.
  ASSERT_TRUE(backend_branch_create(service, LogScope{}, "feature", true).has_value());
  EXPECT_EQ(switch_targets(), (std::vector<std::string>{"feature"}));
  ASSERT_TRUE(backend_branch_create(service, LogScope{}, "other", false).has_value());
  EXPECT_EQ(switch_targets(), (std::vector<std::string>{"feature"}));
  EXPECT_EQ(status_now().branch_name, current);
  const auto calls = entries.calls();
  ASSERT_FALSE(calls.empty());
  // The first recorded call has to be the create: the branch must exist before the switch to it is
  // sent. Category and id go out empty, as the caller supplies nothing but a name.
  const auto* created = std::any_cast<change_engine::VosselBranchCreateArgs>(&calls.front().arguments);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->branch, "feature");
  EXPECT_TRUE(created->category.empty() && created->id.empty());
  // One guard for each create. The first call creates and switches under a single guard, so a
  // switch that took its own would make this 3.
  EXPECT_EQ(service.guards_taken, 2);
  EXPECT_EQ(service.live_guards.load(), 0);
  // Both creates refresh history and branches, with or without a checkout: 1 + 1 = 2 for each
  // journal entry.
  EXPECT_EQ(std::count(service.journal.begin(), service.journal.end(), "reload_history"), 2);
  EXPECT_EQ(std::count(service.journal.begin(), service.journal.end(), "update_branches"), 2);
}

TEST_F(BranchChange, CreateFailuresAndTheOneTolerated) {
  // Replaces the default answer for the create with status 3 and a message. The message must
  // survive into display(), and the steps after the create must not run.
  entries.on(MissingEngineOperation::BranchCreate, [](const EngineCallRecord&, client::VosselEventCallback cb) {
    return resolved_call(cb, 3, {}, "Branch feature already exists, use switch instead");
  });
  auto refused = backend_branch_create(service, LogScope{}, "feature", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display().find("already exists") != std::string::npos, true);
  // Checkout was requested, so an empty list shows that the failed create stopped the operation
  // before the switch. The missing "reload_state" shows the same for the refreshes.
  EXPECT_TRUE(switch_targets().empty());
  EXPECT_TRUE(std::find(service.journal.begin(), service.journal.end(), "reload_state") == service.journal.end());
  EXPECT_EQ(service.live_guards.load(), 0);

  // A failed branch list reload only reaches the standard error stream.
  entries.on(MissingEngineOperation::BranchCreate, nullptr);
  // Status 29 for the list call. The null handler set just before puts the default create back, so
  // the list reload is the one step that fails here.
  install_branch_list_entry([](client::VosselGlobals, VosselBranchListArgs, client::VosselEventCallback cb) {
    return resolved_call(cb, 29, {}, "");
  });
  ::testing::internal::CaptureStderr();
  auto tolerated = backend_branch_create(service, LogScope{}, "feature", false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tolerated.has_value()) << tolerated.error().display();
  EXPECT_NE(err.find("vossel: load_branches after branch op failed: "), std::string::npos) << err;

  // The other refreshes are not tolerated: the first failure in order.
  service.history_result = std::unexpected(vcs::VcsError::internal("history gone"));
  service.changes_result = std::unexpected(vcs::VcsError::internal("changes gone"));
  auto failed = backend_branch_create(service, LogScope{}, "feature", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "changes gone");
}

TEST_F(BranchChange, SwitchBlockedByChangedFilesIsHintedAndAnEmptyTargetIsNoText) {
  entries.on(MissingEngineOperation::BranchSwitch, [](const EngineCallRecord&, client::VosselEventCallback cb) {
    return resolved_call(cb, 44, {}, "");
  });
  // The empty target reaches the engine call unchanged and is recorded as "". Status 44 comes with
  // no message, so the hint text has to be derived from the status alone.
  auto refused = backend_branch_switch(service, work, "", LogScope{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().user_message(), "Commit or revert your changed files before switching branches");
  EXPECT_EQ(switch_targets(), (std::vector<std::string>{""}));
}

TEST(CheckoutUnstageList, StagedNewEntriesOnly) {
  BackendStatus status;
  // Fills just the three fields given; the others keep their defaults.
  auto entry = [](std::string path, std::uint8_t state, bool staged) {
    BackendStatusEntry e;
    e.path = std::move(path);
    e.state = state;
    e.staged = staged;
    return e;
  };
  // Both states used for new entries, 2 and 6, are kept when staged. "new-unstaged" drops out for
  // its flag, "changed" (1) and "deleted" (3) for their state although they are staged. The two
  // that remain keep the order of the status list.
  status.entries = {entry("new-staged", 2, true), entry("new-unstaged", 6, false), entry("changed", 1, true),
                    entry("deleted", 3, true), entry("also-new", 6, true)};
  EXPECT_EQ(checkout_unstage_list(status), (std::vector<std::string>{"new-staged", "also-new"}));
  EXPECT_TRUE(checkout_unstage_list(BackendStatus{}).empty());
}

TEST_F(BranchChange, CheckoutOfAnOlderRevisionKeepsNewFilesAndPublishesTheSlices) {
  write_file(work / "a.txt", "first");
  const std::string first = commit_everything("first");
  write_file(work / "a.txt", "second");
  commit_everything("second");
  // Written after the last commit and never committed, so no revision could bring it back if the
  // checkout removed it.
  write_file(work / "mine.txt", "only copy");

  // Supplies the executor the channel is built on. The context is never run; the updates are
  // drained below with try_receive, after the operation has returned.
  asio::io_context io;
  vcs::ProgressChannel channel = vcs::make_progress_channel(io.get_executor());
  const LogScope scope{vcs::CancellationToken(), channel.sender};
  auto checked_out = backend_branch_reset(service, scope, first);
  ASSERT_TRUE(checked_out.has_value()) << checked_out.error().display();
  EXPECT_EQ(read_file(work / "a.txt"), "first");
  EXPECT_EQ(read_file(work / "mine.txt"), "only copy");
  // One publication carrying four slices, not four publications. The vectors are compared element
  // by element, so the order of the slices counts too.
  ASSERT_EQ(service.published.size(), 1u);
  EXPECT_EQ(service.published[0], (std::vector<StateSlice>{StateSlice::History, StateSlice::Changes,
                                                            StateSlice::Tree, StateSlice::Branches}));
  const auto calls = entries.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto* reset = std::any_cast<change_engine::VosselBranchResetArgs>(&calls[0].arguments);
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->revision, first);
  EXPECT_TRUE(reset->branch.empty());
  // The service's preparation comes first in the journal, ahead of the refreshes. The failing
  // `checkout_result` further down relies on this order to stop the checkout early.
  EXPECT_EQ(service.journal.front(), "checkout_action");
  bool saw_cancelable = false, saw_text = false;
  while (auto update = channel.receiver.try_receive()) {
    // Overwritten by each Cancelable update, so the last one decides: true then false ends as
    // true, false then true ends as false. The checkout must finish on "not cancelable".
    // `saw_text` below is sticky instead, as one matching message is enough.
    if (const auto* c = std::get_if<vcs::progress_updates::Cancelable>(&*update)) saw_cancelable = !c->value;
    if (const auto* m = std::get_if<vcs::progress_updates::Message>(&*update)) {
      saw_text = saw_text || m->text == "Updating workspace\u2026";
    }
  }
  EXPECT_TRUE(saw_cancelable);
  EXPECT_TRUE(saw_text);
  EXPECT_EQ(service.live_guards.load(), 0);

  // A failed preparation ends the checkout before anything moves.
  service.published.clear();
  // `published` was cleared above, so the empty check after this call covers the second checkout
  // alone.
  service.checkout_result = std::unexpected(vcs::VcsError::internal("not now"));
  EXPECT_FALSE(backend_branch_reset(service, LogScope{}, first).has_value());
  EXPECT_TRUE(service.published.empty());
}

TEST_F(BranchChange, AFailedCheckoutResetPublishesNothingAndOnlyTheBranchReloadIsTolerated) {
  write_file(work / "a.txt", "first");
  const std::string first = commit_everything("first");
  write_file(work / "a.txt", "second");
  commit_everything("second");

  // The reset refused after the sync: the working copy stays where the sync
  // took it, nothing is refreshed or published, the guard is gone.
  entries.on(MissingEngineOperation::BranchReset, [](const EngineCallRecord&, client::VosselEventCallback cb) {
    return resolved_call(cb, 3, {}, "Given revision is not on the same branch");
  });
  auto refused = backend_branch_reset(service, LogScope{}, first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("not on the same branch"), std::string::npos) << refused.error().display();
  // The file holds "first" although the checkout failed: the sync had already run when the reset
  // was refused, and it is not undone.
  EXPECT_EQ(read_file(work / "a.txt"), "first");
  EXPECT_TRUE(service.published.empty());
  EXPECT_EQ(std::count(service.journal.begin(), service.journal.end(), "reload_state"), 0);
  // Unstaging comes after the reset, so a refused reset must not lead to it.
  EXPECT_EQ(entries.count(MissingEngineOperation::FileUnstage), 0u);
  EXPECT_EQ(service.live_guards.load(), 0);

  // A failed branch list reload after a good reset: success, one line.
  entries.on(MissingEngineOperation::BranchReset, nullptr);
  install_branch_list_entry([](client::VosselGlobals, VosselBranchListArgs, client::VosselEventCallback cb) {
    return resolved_call(cb, 29, {}, "");
  });
  ::testing::internal::CaptureStderr();
  // Repeats the checkout with the working copy already at `first`, where the refused run left it.
  // It must still go through to the publication; the earlier run published nothing, so the count
  // below is 1.
  auto tolerated = backend_branch_reset(service, LogScope{}, first);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tolerated.has_value()) << tolerated.error().display();
  EXPECT_NE(err.find("vossel: load_branches after checkout failed: "), std::string::npos) << err;
  EXPECT_EQ(service.published.size(), 1u);
}

TEST_F(BranchChange, MergeStartIsUpToDateWithoutAnEngineCall) {
  write_file(work / "a.txt", "first");
  const std::string head = commit_everything("first");
  // Commit step that fails the test when called. It returns success, so an unwanted call is
  // reported as such and not as a failed merge.
  auto no_commit = [](VosselServiceHooks&, const LogScope&) -> std::expected<void, vcs::VcsError> {
    ADD_FAILURE() << "no merge commit expected";
    return {};
  };
  // First way to be up to date: the source branch's latest is the revision already checked out.
  service.source_head = head;
  auto same = backend_merge_start(service, LogScope{}, "feature", no_commit);
  ASSERT_TRUE(same.has_value()) << same.error().display();
  EXPECT_EQ(*same, MergeStartOutcome::UpToDate);
  // Second way: the source head differs from ours, but the merge base equals it, so the source is
  // an ancestor and has nothing to add. The 64 equal letters are an invented revision.
  service.source_head = std::string(64, 'a');
  service.merge_base = std::string(64, 'a');
  auto ancestor = backend_merge_start(service, LogScope{}, "feature", no_commit);
  ASSERT_TRUE(ancestor.has_value());
  EXPECT_EQ(*ancestor, MergeStartOutcome::UpToDate);
  EXPECT_EQ(std::count(service.journal.begin(), service.journal.end(), "set_active"), 0);
  // The answer comes before the operation is marked active and before a guard is taken, so there
  // is nothing to clear afterwards.
  EXPECT_EQ(service.guards_taken, 0);
}

TEST_F(BranchChange, AFailedMergeBaseWalkEndsTheMergeStartBeforeItBegins) {
  write_file(work / "a.txt", "first");
  commit_everything("first");
  // Differs from the checked-out revision, so the shortcut for equal heads does not apply and the
  // merge base has to be asked for.
  service.source_head = std::string(64, 'c');
  service.merge_base = std::unexpected(vcs::VcsError::internal("ancestor walk failed"));
  auto failed = backend_merge_start(service, LogScope{}, "feature",
                                    [](VosselServiceHooks&, const LogScope&) -> std::expected<void, vcs::VcsError> {
                                      ADD_FAILURE() << "no merge commit expected";
                                      return {};
                                    });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("ancestor walk failed"), std::string::npos) << failed.error().display();
  EXPECT_EQ(std::count(service.journal.begin(), service.journal.end(), "set_active"), 0);
  EXPECT_EQ(service.guards_taken, 0);
}

TEST_F(BranchChange, AFailedMergeStartClearsTheActiveOperation) {
  write_file(work / "a.txt", "first");
  commit_everything("first");
  // An invented head unlike our own gets the call past the up-to-date checks, so the failure comes
  // after the start. The commit step passed below returns success and cannot be its source.
  service.source_head = std::string(64, 'b');
  auto failed = backend_merge_start(service, LogScope{}, "no-such-branch",
                                    [](VosselServiceHooks&, const LogScope&) -> std::expected<void, vcs::VcsError> {
                                      return {};
                                    });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(std::find(service.journal.begin(), service.journal.end(), "set_active"), service.journal.end());
  // Clearing must be the last journal entry: an operation left active would outlive the failed
  // merge.
  EXPECT_EQ(service.journal.back(), "clear_active");
  EXPECT_FALSE(service.active.has_value());
  EXPECT_EQ(service.live_guards.load(), 0);
}

TEST_F(BranchChange, AnUnreachableServerArchivesLocallyAndKeepsTheServersFailure) {
  struct Case {
    std::int32_t first_status;
    std::optional<std::int32_t> local_status;  // none: no local archive expected
    bool succeeds;
    bool listed_here = true;  // the local store lists the branch before the archive
  };
  // A local archive that no longer finds the branch (87): the first call had
  // archived it here before it failed at the server, unless the branch was
  // the server's alone (then it is archived nowhere).
  const Case cases[] = {{28, 0, true},          {29, 0, true},   {111, 0, true},
                        {28, 28, false},        {28, 87, true},  {111, 87, true},
                        {28, 87, false, false}, {30, std::nullopt, false}, {87, std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_status << " then " << c.local_status.value_or(-1)
                                    << (c.listed_here ? "" : ", the server's branch alone"));
    // Answers with one "feature" row or with an empty list. It must be able to tell the two apart
    // for {28, 87}: listed here, the branch counts as archived by the first call and the result is
    // a success; not listed, the same statuses are a failure.
    install_branch_list_entry([&](client::VosselGlobals, VosselBranchListArgs, client::VosselEventCallback cb) {
      client::BranchListEntry row;
      row.name = "feature";
      if (!c.listed_here) return resolved_call(cb, 0);
      return resolved_call(cb, 0, {client::VosselEvent{kBranchEntryKind, row}});
    });
    std::vector<client::VosselGlobals> seen;
    // Scripts the engine's answers and keeps the globals of each call. The push comes before the
    // size is read, so size 1 means the first call. The -1 would answer a second call in a row
    // that expects none, which the size check then reports.
    const BranchArchiveCall archive = [&](client::VosselGlobals g, client::branch::VosselBranchArchiveArgs a,
                                          client::VosselEventCallback cb) {
      EXPECT_EQ(a.branch, "feature");
      seen.push_back(g);
      return resolved_call(cb, seen.size() == 1 ? c.first_status : c.local_status.value_or(-1), {}, "");
    };
    service.published.clear();
    support_test::SupportLogScope logs;
    auto result = backend_branch_archive(service, "feature", LogScope{}, archive);
    ASSERT_EQ(seen.size(), c.local_status ? 2u : 1u);
    const auto records = logs.records();
    const auto warnings = std::count_if(records.begin(), records.end(), [](const support_test::SupportLogRecord& r) {
      return r.level == logging::Level::Warn && r.target == "app" &&
             r.text("message") == "vossel branch archive could not reach the server; confirming the local archive";
    });
    // The warning belongs to the fallback itself and not to its outcome, so {28, 28} logs it once
    // although the local archive fails too.
    EXPECT_EQ(warnings, c.local_status ? 1 : 0);
    EXPECT_EQ(seen[0].local, 0);
    if (c.local_status) {
      EXPECT_EQ(seen[1].local, 1);
    }
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (c.succeeds) {
      ASSERT_TRUE(result->remote_error.has_value());
      // The first call's status is kept, not the second's: for {111, 87} the outcome is a success
      // that carries 111. The caller can thus tell that the branch is archived locally but not on
      // the server.
      EXPECT_EQ(result->remote_error->get_if<vcs::vcs_errors::CommandFailed>()->exit_code, c.first_status);
      EXPECT_EQ(service.published, (std::vector<std::vector<StateSlice>>{{StateSlice::Branches}}));
    } else {
      EXPECT_TRUE(service.published.empty());
    }
  }
}

// A project with a server that is known to be out of reach before the
// archive starts: the server is not asked, the archive runs in the local
// store, and the outcome says why the server's branch stays.
TEST(BranchArchiveKnownUnreachable, TheLocalArchiveRunsAtOnceAndCarriesTheReason) {
  ::vossel::testing::TempDir folder;
  const fs::path root = folder.path();
  // The .invalid domain is reserved and never resolves. The same string goes into the config and
  // into the unreachable mark, so the mark applies to this project's remote.
  const std::string url = "grpcs://archive-road.invalid:9/project";
  fs::create_directories(root / ".vossel");
  write_file(root / ".vossel" / "config.toml", "remote_url = \"" + url + "\"\n");
  StandInEntries entries;
  struct Case {
    const char* name;
    bool offline;
    bool marked;
    std::int32_t local_status;
    std::optional<std::string> reason;  // none: the server is asked first
  };
  const Case cases[] = {
      {"offline", true, false, 0, "No network connection"},
      {"marked unreachable", false, true, 0, "Could not reach the Vossel server at " + url + "."},
      {"marked, and the local archive fails", false, true, 87, std::nullopt},
      {"reachable", false, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_machine_offline_for_testing(c.offline);
    if (c.marked) mark_remote_unreachable(url);
    FakeService service{root};
    std::vector<client::VosselGlobals> seen;
    const BranchArchiveCall archive = [&](client::VosselGlobals g, client::branch::VosselBranchArchiveArgs,
                                          client::VosselEventCallback cb) {
      seen.push_back(g);
      // The row's status answers a local call; a call to the server gets 0, which only the
      // "reachable" row should use.
      return resolved_call(cb, g.local ? c.local_status : 0, {}, "");
    };
    auto result = backend_branch_archive(service, "feature", LogScope{}, archive);
    // Both settings are undone before the first ASSERT, because a failing ASSERT leaves the test
    // at once and would carry them into later tests.
    mark_remote_reachable(url);
    set_machine_offline_for_testing(std::nullopt);
    // Exactly one call in each row: a known unreachable server is not tried, not even after the
    // local archive has failed.
    ASSERT_EQ(seen.size(), 1u);
    const bool known = c.offline || c.marked;
    EXPECT_EQ(seen[0].local, known ? 1 : 0);
    // Here 87 is a plain failure: no earlier call to the server was made that could have archived
    // the branch. The row leaves through `continue`, so its `reason` is not looked at.
    if (c.local_status != 0) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().get_if<vcs::vcs_errors::CommandFailed>()->exit_code, c.local_status);
      EXPECT_TRUE(service.published.empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(service.published, (std::vector<std::vector<StateSlice>>{{StateSlice::Branches}}));
    if (!c.reason) {
      EXPECT_FALSE(result->remote_error.has_value());
      continue;
    }
    ASSERT_TRUE(result->remote_error.has_value());
    // No call in these rows returned 28. The back end builds this error itself, with a status that
    // also counts as a server failure in the fallback, and puts the reason into the user message.
    EXPECT_EQ(result->remote_error->get_if<vcs::vcs_errors::CommandFailed>()->exit_code, 28);
    EXPECT_EQ(result->remote_error->user_message(), *c.reason);
  }
}

TEST(BranchArchiveFallback, OnlyTheServerStatusesFallBack) {
  for (std::int32_t status : {28, 29, 111}) EXPECT_TRUE(is_branch_archive_fallback_status(status)) << status;
  // 30 and 112 lie right next to accepted values, so the rule is a list of statuses and not a
  // range. 87 has to stay out, or a branch refused by the engine would be retried locally.
  for (std::int32_t status : {0, 16, 30, 41, 79, 87, 112}) EXPECT_FALSE(is_branch_archive_fallback_status(status)) << status;
}

TEST_F(BranchChange, ArchivingTheCurrentBranchFailsWithoutAFallback) {
  write_file(work / "a.txt", "first");
  commit_everything("first");
  // No archive call is passed, so the default one runs against the real repository instead of a
  // scripted answer.
  auto refused = backend_branch_archive(service, status_now().branch_name, LogScope{});
  ASSERT_FALSE(refused.has_value());
  const auto* failed = refused.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit_code, 87);
  EXPECT_FALSE(is_branch_archive_fallback_status(failed->exit_code));
  EXPECT_EQ(branch_deletion_error_text(refused.error()), refused.error().user_message());
  EXPECT_TRUE(service.published.empty());
}

// Runs git with `args` in `folder`; its exit status.
int run_git(const fs::path& folder, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The directory changes in the child alone, so the test process keeps its own. The child
    // leaves through _exit, which skips the exit handlers and buffered output copied from the
    // parent.
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    // The pointers refer to the strings in `args`, which outlive the exec. execvp needs the null
    // at the end and does not write to the strings, hence the const_cast.
    std::vector<char*> argv{const_cast<char*>("git")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("git", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit; a git ended by a signal gives -1, which no
  // exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GitBranchDeletionArgs, EndOptionsBeforeTheNameAndRefuseOptionLikeNames) {
  ::vossel::testing::TempDir dir;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(run_git(repo, {"init", "-q", "-b", "main"}), 0);
  // A branch needs a commit to point to, and --allow-empty makes one without files. The -c options
  // supply an identity, so the test does not depend on the machine's git configuration.
  ASSERT_EQ(run_git(repo, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "x"}), 0);
  ASSERT_EQ(run_git(repo, {"branch", "feature"}), 0);
  auto local = git_local_branch_deletion_args("feature", false);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, (std::vector<std::string>{"branch", "-d", "--", "feature"}));
  // Runs the built arguments for real, to show that git accepts "--" in this place. The -d form
  // deletes merged branches only; "feature" points to the same commit as main, so it qualifies.
  EXPECT_EQ(run_git(repo, *local), 0);
  EXPECT_NE(run_git(repo, {"rev-parse", "--verify", "-q", "refs/heads/feature"}), 0);
  EXPECT_EQ(*git_local_branch_deletion_args("x", true), (std::vector<std::string>{"branch", "-D", "--", "x"}));
  // Compared as text and not run, since this repository has no "origin".
  EXPECT_EQ(*git_remote_branch_deletion_args("feature"),
            (std::vector<std::string>{"push", "origin", "--delete", "--", "feature"}));
  // A leading dash or an empty name is refused even though "--" already ends the options, in the
  // local and the remote form alike.
  for (const char* name : {"-D", "--force", ""}) {
    EXPECT_FALSE(git_local_branch_deletion_args(name, false).has_value()) << name;
    EXPECT_FALSE(git_remote_branch_deletion_args(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace tw2::vossel::change_test
