/*
 * Runs the working copy sync against scripted providers and checks which outcome it reports and
 * which steps it takes. The sync reads the status, compares the local entries with the paths
 * changed on the server, and pulls only if none collide, clearing staged entries around the pull.
 * WcProvider answers from fields the tests set and logs its calls by name, so a test can also
 * prove that a step was left out. The fixture's run drives the whole coroutine to its end on the
 * calling thread.
 */
#include "tw2/vossel_service/working_copy_sync.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel/offline.hpp"

namespace tw2::vossel_service {
namespace {

// Load providers that succeed with empty results, so the loads a sync triggers cannot fail and do
// not influence its outcome.
class WcLoads : public VosselLoadProviders {
 public:
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override { co_return VosselStatus{}; }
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
      std::optional<std::string>, std::map<std::string, std::string>, std::uint32_t) override {
    co_return std::vector<VosselRevisionEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override {
    co_return std::vector<VosselBranchSummary>{};
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) override {
    // Stores an empty list, so the reload counts as done without asking any server.
    service.state().branches.update_if_changed({});
    co_return std::expected<void, vcs::VcsError>{};
  }
};

class WcProvider : public WorkingCopySyncProvider {
 public:
  std::vector<VosselStatus> statuses;  // answered in order, the last one repeated
  std::vector<std::string> server_changes;
  VosselSyncResult pulled;
  std::vector<std::string> calls;
  int refused_diffs = 0;  // the next diffs the server refuses for the sign-in
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> working_copy_status() override {
    calls.push_back("status");
    // front needs at least one element, so a test must fill statuses before it calls run. Given
    // two answers, the first call consumes the first and later calls keep getting the second.
    VosselStatus s = statuses.front();
    if (statuses.size() > 1) statuses.erase(statuses.begin());
    co_return s;
  }
  asio::awaitable<std::expected<VosselSyncResult, vcs::VcsError>> sync() override {
    calls.push_back("sync");
    co_return pulled;
  }
  // Lists the branch that behind() is on, with a head, so by default the server check has a listed
  // head to diff to. Calls to remote_branches are not logged in calls.
  std::vector<VosselBranchSummary> listed{{"B", "main", std::string(64, 's'), true}};
  std::string diffed_to;
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> remote_branches() override {
    co_return listed;
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> diff_paths(std::string, std::string to) override {
    calls.push_back("diff");
    diffed_to = to;
    // The call is logged before this point, so a refused diff counts too. The error text is what
    // lets the sign-in retry recognise the refusal; with refused_diffs at 1 the second diff
    // succeeds.
    if (refused_diffs > 0) {
      --refused_diffs;
      co_return std::unexpected(vcs::VcsError::internal("server said: NotAuthenticated"));
    }
    co_return server_changes;
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> unstage_all() override {
    calls.push_back("unstage");
    co_return std::expected<void, vcs::VcsError>{};
  }
};

class NoSignInStored : public SignInQueries {
  asio::awaitable<std::optional<std::string>> stored_sign_in(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::expected<bool, std::string>> probe_server_sign_in(std::string) override { co_return true; }
};

class WorkingCopySync : public ::testing::Test {
 protected:
  // Pins the machine to online so that the result does not depend on the host. The setting
  // outlives the fixture object, which is why TearDown takes it back with nullopt.
  void SetUp() override { vossel::set_machine_offline_for_testing(false); }
  void TearDown() override { vossel::set_machine_offline_for_testing(std::nullopt); }
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  WcProvider provider;
  WcLoads loads;
  NoSignInStored queries;
  // A status on branch B that trails the server and has one staged, modified file. That file can
  // collide with server_changes and gives the sync something to unstage.
  VosselStatus behind() {
    VosselStatus s;
    s.branch_id = "B";
    s.revision = std::string(64, 'c');
    s.divergence = VosselDivergence::RemoteAhead;
    s.entries = {{"a.txt", std::nullopt, true, {}, VosselNodeKind::File, VosselFileStatus::Modified}};
    return s;
  }
  // Each call uses a new io_context. io.run returns once the coroutine has finished, so get has
  // its result ready and does not block; an exception from the coroutine is rethrown there.
  std::expected<WorkingCopySyncOutcome, vcs::VcsError> run(bool force = false) {
    asio::io_context io;
    auto f = asio::co_spawn(io, service_sync_state_action(service, provider, loads, queries, std::nullopt, force),
                            asio::use_future);
    io.run();
    return f.get();
  }
};

TEST_F(WorkingCopySync, AlreadyCurrentAndServerConflicts) {
  VosselStatus current;
  current.divergence = VosselDivergence::InSync;
  provider.statuses = {current};
  EXPECT_EQ(run()->type, WorkingCopySyncOutcome::Type::AlreadyCurrent);
  provider.statuses = {behind()};
  // a.txt is changed on both sides and b.txt on the server alone, so the conflict list is just
  // a.txt.
  provider.server_changes = {"a.txt", "b.txt"};
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (WorkingCopySyncOutcome{WorkingCopySyncOutcome::Type::Conflicts, {"a.txt"}}));
  // A sync that stops on conflicts must leave the staged state as it was.
  EXPECT_EQ(std::count(provider.calls.begin(), provider.calls.end(), "unstage"), 0);
}

// The three candidate revisions differ in their letter: 's' for the listed head, 'd' for
// revision_local and 'c' for revision from behind(). The recorded target therefore tells which one
// was used.
TEST_F(WorkingCopySync, TheServerCheckDiffsToTheListedHeadOrElseTheStatusHead) {
  const std::string listed_head(64, 's');
  const std::string status_head(64, 'd');
  struct Case {
    const char* name;
    std::vector<VosselBranchSummary> listed;
    std::string diffed_to;
  };
  // In the last case branch B is listed twice; the search stops at the first entry and falls back
  // to the status head, although the second entry has a usable one.
  const Case cases[] = {
      {"listed with a head", {{"B", "main", listed_head, true}}, listed_head},
      {"listed with the all-zero head", {{"B", "main", std::string(64, '0'), true}}, status_head},
      {"listed without a head", {{"B", "main", "", true}}, status_head},
      {"only other branches listed", {{"O", "other", listed_head, false}}, status_head},
      {"the first match decides", {{"B", "main", std::string(64, '0'), true}, {"B", "main", listed_head, true}},
       status_head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VosselStatus s = behind();
    s.revision_local = status_head;
    provider.statuses = {s};
    provider.listed = c.listed;
    // A collision with a.txt ends the run right after the diff, so no case goes on to pull.
    provider.server_changes = {"a.txt"};
    // Without this a case that made no diff could pass on the value left by the one before.
    provider.diffed_to.clear();
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->type, WorkingCopySyncOutcome::Type::Conflicts);
    EXPECT_EQ(provider.diffed_to, c.diffed_to);
  }
}

TEST_F(WorkingCopySync, PullsAndTidiesTheStagedState) {
  VosselStatus after = behind();  // the pull left a staged entry
  // Three answers, for the status reads before and after the pull. The two unstage calls expected
  // below are one for the entry staged beforehand and one for the entry the pull left.
  provider.statuses = {behind(), behind(), after};
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->type, WorkingCopySyncOutcome::Type::Synced);
  EXPECT_EQ(std::count(provider.calls.begin(), provider.calls.end(), "unstage"), 2);
  // The log is emptied so that the count of diffs below covers the forced run alone.
  provider.calls.clear();
  // Conflicts reported by the pull do not make the sync fail; they change the outcome from Synced
  // to SyncedWithConflicts.
  provider.pulled.conflicts = 2;
  provider.statuses = {behind()};
  EXPECT_EQ(run(true)->type, WorkingCopySyncOutcome::Type::SyncedWithConflicts);
  EXPECT_EQ(std::count(provider.calls.begin(), provider.calls.end(), "diff"), 0) << "force skips the server check";
  EXPECT_EQ(working_copy_sync_type_text(WorkingCopySyncOutcome::Type::SyncedWithConflicts), "syncedWithConflicts");
}

// The status is also behind the server, so the unfinished merge alone stops the sync. The log
// holding nothing but "status" shows that it is refused before any diff, unstage or pull.
TEST_F(WorkingCopySync, AnUnfinishedMergeIsRefused) {
  VosselStatus s = behind();
  s.merge_in_progress = true;
  provider.statuses = {s};
  EXPECT_TRUE(run().error().is<vcs::vcs_errors::MergeInProgress>());
  EXPECT_EQ(provider.calls, std::vector<std::string>{"status"});
}

// The check against the server runs under the sign-in retry: a refusal for
// the sign-in renews it and checks again, and the sync goes on.
TEST_F(WorkingCopySync, AServerCheckRefusedForTheSignInRenewsItAndChecksAgain) {
  // One element per call of the hook, in order: false asks for a sign-in that is fresh enough,
  // true for a renewal.
  std::vector<bool> forced;
  service.set_auth_hook([&](bool force) -> asio::awaitable<std::expected<bool, vcs::VcsError>> {
    forced.push_back(force);
    co_return true;
  });
  provider.statuses = {behind()};
  // server_changes stays empty, so the repeated diff finds no collision and the sync goes on to
  // the pull.
  provider.refused_diffs = 1;
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->type, WorkingCopySyncOutcome::Type::Synced);
  EXPECT_EQ(std::count(provider.calls.begin(), provider.calls.end(), "diff"), 2);
  // Fresh before the check, renewed after its refusal, fresh before the pull
  // and before the remote-heads refresh.
  EXPECT_EQ(forced, (std::vector<bool>{false, true, false, false}));
}

}  // namespace
}  // namespace tw2::vossel_service
