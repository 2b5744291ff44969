/*
 * Runs sync_vossel_project against scripted collaborators and checks what a sync leaves in the
 * service state, which loads it repeats and what it reports. A test scripts the pull results
 * first; run() then carries the coroutine to its end. The fakes live as long as the test, so pull
 * indexes and load counters carry on from one run to the next. Two tests spawn the coroutine
 * themselves, one to pass a progress channel and one to swap in loads that must overlap.
 */
#include "tw2/vossel_service/sync_action.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "tw2/logging/event.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel/offline.hpp"

namespace tw2::vossel_service {
namespace {

class SyncLoads : public VosselLoadProviders {
 public:
  // Raised by listing() and history() and not reset between runs, so a test that syncs twice has
  // to check them after the first run or allow for both.
  int trees = 0, histories = 0;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override { co_return VosselStatus{}; }
  asio::awaitable<std::expected<std::vector<RecordedFile>, vcs::VcsError>> dump() override {
    co_return std::vector<RecordedFile>{};
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> hash(std::vector<std::string>) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(std::optional<std::string>) override {
    ++trees;
    co_return std::vector<vossel::DumpEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> history(
      std::optional<std::string>, std::map<std::string, std::string>, std::uint32_t) override {
    ++histories;
    co_return std::vector<VosselRevisionEntry>{};
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> branch_list() override {
    co_return std::vector<VosselBranchSummary>{};
  }
  asio::awaitable<std::expected<void, vcs::VcsError>> reload_branches(VosselService& service) override {
    service.state().branches.update_if_changed({});
    co_return std::expected<void, vcs::VcsError>{};
  }
};

class FakePull : public SyncProvider {
 public:
  VosselStatus status;
  std::vector<std::expected<VosselSyncResult, vcs::VcsError>> results;
  int pulls = 0;
  // Guards alive while the pull ran. Compared with the count after the sync, it shows that the
  // guard spans the pull and is then released.
  std::size_t guards_seen = 0;
  VosselService* service = nullptr;
  std::optional<vcs::VcsError> listing_error;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> working_copy_status() override { co_return status; }
  asio::awaitable<std::expected<VosselSyncResult, vcs::VcsError>> sync() override {
    guards_seen = service->guard_provider().alive();
    // The call count is also the index into results, so the first pull takes results[0] and a
    // retry results[1]. at() throws on a pull beyond the script, so an unexpected extra pull does
    // not pass unnoticed.
    auto r = results.at(static_cast<std::size_t>(pulls++));
    co_return r;
  }
  asio::awaitable<std::expected<std::vector<VosselBranchSummary>, vcs::VcsError>> remote_branches() override {
    if (listing_error) co_return std::unexpected(*listing_error);
    co_return std::vector<VosselBranchSummary>{{"B", "main", std::string(64, 'h'), true}};
  }
};

class NoStoredSignIn : public SignInQueries {
  asio::awaitable<std::optional<std::string>> stored_sign_in(std::string) override { co_return std::nullopt; }
  asio::awaitable<std::expected<bool, std::string>> probe_server_sign_in(std::string) override { co_return true; }
};

class SyncAction : public ::testing::Test {
 protected:
  // The offline setting lives outside the fixture, so it is forced off here and handed back in
  // TearDown; otherwise it would reach later tests.
  void SetUp() override {
    vossel::set_machine_offline_for_testing(false);
    pull.service = &service;
  }
  void TearDown() override { vossel::set_machine_offline_for_testing(std::nullopt); }
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  FakePull pull;
  SyncLoads loads;
  NoStoredSignIn queries;
  // io.run() returns once the coroutine and the work it started are finished, so get() finds the
  // result ready. A context that ran out of work is stopped, hence a new one for each call.
  std::expected<VosselSyncResult, vcs::VcsError> run() {
    asio::io_context io;
    auto f = asio::co_spawn(io, sync_vossel_project({service, pull, loads, queries, std::nullopt}), asio::use_future);
    io.run();
    return f.get();
  }
};

TEST_F(SyncAction, APullWithConflictsIsRecordedAndEverythingRefreshed) {
  pull.results = {VosselSyncResult{1, 2, 3}};
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, (VosselSyncResult{1, 2, 3}));
  EXPECT_EQ(pull.guards_seen, 1u);
  EXPECT_EQ(service.guard_provider().alive(), 0u);
  EXPECT_EQ(service.read_service_active_op()->kind, ActiveOp::Kind::Sync);
  EXPECT_EQ(service.state().remote_head_for("B"), std::string(64, 'h'));
  EXPECT_EQ(loads.trees, 1);
  EXPECT_EQ(loads.histories, 1);
  // pulls is 1 by now, so the second run takes this entry. Its third number is 0 where the first
  // had 3, and that clears the recorded Sync operation.
  pull.results.push_back(VosselSyncResult{1, 2, 0});
  ASSERT_TRUE(run().has_value());
  EXPECT_FALSE(service.read_service_active_op().has_value());
}

TEST_F(SyncAction, AMergeInProgressIsRefusedBeforeAnyPull) {
  // results stays empty, so a pull attempted in spite of the conflict would throw from at(0)
  // inside the sync.
  pull.status.entries = {{"a.txt", std::nullopt, false, {}, VosselNodeKind::File, VosselFileStatus::Conflicted}};
  EXPECT_TRUE(run().error().is<vcs::vcs_errors::MergeInProgress>());
  EXPECT_EQ(pull.pulls, 0);
}

TEST_F(SyncAction, AnExpiredSignInIsRenewedOnceAndTheSyncRepeated) {
  int mints = 0;
  service.set_auth_hook([&](bool) -> asio::awaitable<std::expected<bool, vcs::VcsError>> {
    ++mints;
    co_return true;
  });
  // Pull one takes the failure, pull two the success. The pull count is checked exactly, while the
  // lower bound on mints leaves room for further hook calls.
  pull.results = {std::unexpected(vossel::last_event_message_or_code({}, 16)), VosselSyncResult{0, 0, 0}};
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(pull.pulls, 2);
  EXPECT_GE(mints, 2);
  EXPECT_EQ(loads.histories, 1) << "the failed attempt refreshed nothing";
}

// Turns each warning into one string that a test can compare whole, its parts joined by bars.
// Target app with the text t and a string field error holding e gives app|t|error=e. Fields of
// other types add nothing.
class PullWarnings : public logging::Collector {
 public:
  std::mutex mutex;
  std::vector<std::string> lines;  // target, texts and named text fields
  void collect(const logging::Event& event) override {
    if (event.level != logging::Level::Warn) return;
    std::string line(event.target);
    for (const auto& f : event.fields) {
      if (const auto* t = std::get_if<logging::DebugText>(&f.value)) line += "|" + t->text;
      if (const auto* s = std::get_if<std::string>(&f.value)) line += "|" + f.name + "=" + *s;
    }
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
};

// The server gone after the pull: the sync still succeeds, with one warning,
// and the front end is told "no cancel" before the workspace text.
TEST_F(SyncAction, AFailedRemoteHeadRefreshIsOneWarningAndProgressEndsCancelling) {
  pull.results = {VosselSyncResult{0, 0, 0}};
  pull.listing_error = vcs::VcsError::internal("server gone");
  asio::io_context io;
  auto channel = vcs::make_progress_channel(io.get_executor());
  auto warnings = std::make_shared<PullWarnings>();
  ASSERT_TRUE(logging::install_collector(warnings));
  auto f = asio::co_spawn(io, sync_vossel_project({service, pull, loads, queries, channel.sender}), asio::use_future);
  io.run();
  // Taken out before the first assertion on the result: a failing ASSERT returns from the test
  // body at once and would leave the collector installed for later tests.
  logging::uninstall_collector(warnings.get());
  auto r = f.get();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(loads.histories, 1);
  EXPECT_EQ(warnings->lines,
            std::vector<std::string>{"app|vossel: refresh_remote_heads after pull failed|error=server gone"});
  // The updates were buffered during io.run(), so they can be read without waiting. The empty
  // third receive at the end proves that there were exactly two.
  auto first = channel.receiver.try_receive();
  auto second = channel.receiver.try_receive();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(std::holds_alternative<vcs::progress_updates::Cancelable>(*first));
  EXPECT_FALSE(std::get<vcs::progress_updates::Cancelable>(*first).value);
  ASSERT_TRUE(std::holds_alternative<vcs::progress_updates::Message>(*second));
  EXPECT_EQ(std::get<vcs::progress_updates::Message>(*second).text, "Updating workspace\u2026");
  EXPECT_FALSE(channel.receiver.try_receive().has_value());
}

// Each of the two loads waits, inside its engine call, for the other's to
// have begun: they meet only when they run side by side. The wait is
// bounded so that loads run one after the other fail rather than hang.
class MeetingLoads : public SyncLoads {
 public:
  std::optional<vcs::VcsError> tree_error, changes_error;
  asio::awaitable<std::expected<VosselStatus, vcs::VcsError>> status(bool) override {
    if (!meet(status_begun_, listing_begun_))
      co_return std::unexpected(vcs::VcsError::internal("the tree load did not run beside the changes load"));
    if (changes_error) co_return std::unexpected(*changes_error);
    co_return VosselStatus{};
  }
  asio::awaitable<std::expected<std::vector<vossel::DumpEntry>, vcs::VcsError>> listing(std::optional<std::string>) override {
    ++trees;
    if (!meet(listing_begun_, status_begun_))
      co_return std::unexpected(vcs::VcsError::internal("the changes load did not run beside the tree load"));
    if (tree_error) co_return std::unexpected(*tree_error);
    co_return std::vector<vossel::DumpEntry>{};
  }

 private:
  // Blocks the calling thread, not just the coroutine, so the two loads can meet only on different
  // threads; on a single one the first would wait out the 20 seconds and return false. The
  // predicate is tested before sleeping, so the load that arrives second returns at once. Both
  // flags stay set afterwards, so each sync needs a fresh object.
  bool meet(bool& mine, const bool& other) {
    std::unique_lock lock(mutex_);
    mine = true;
    met_.notify_all();
    return met_.wait_for(lock, std::chrono::seconds(20), [&] { return other; });
  }
  std::mutex mutex_;
  std::condition_variable met_;
  bool listing_begun_ = false, status_begun_ = false;
};

TEST_F(SyncAction, TheTreeAndChangesLoadsRunSideBySideAndTheTreeErrorComesFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> tree_error, changes_error, expected_error;
  };
  const Case cases[] = {
      {"both load", std::nullopt, std::nullopt, std::nullopt},
      {"both fail", "tree failed", "changes failed", "tree failed"},
      {"the changes load fails", std::nullopt, "changes failed", "changes failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeetingLoads meeting;
    if (c.tree_error) meeting.tree_error = vcs::VcsError::internal(*c.tree_error);
    if (c.changes_error) meeting.changes_error = vcs::VcsError::internal(*c.changes_error);
    pull.results = {VosselSyncResult{0, 0, 0}};
    // results is replaced by a one-entry list, so the index has to go back too; left at 1 it would
    // make at() throw in the second case.
    pull.pulls = 0;
    asio::io_context io;
    auto f = asio::co_spawn(io, sync_vossel_project({service, pull, meeting, queries, std::nullopt}), asio::use_future);
    io.run();
    auto r = f.get();
    if (!c.expected_error) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(meeting.histories, 1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find(*c.expected_error), std::string::npos) << r.error().display();
      EXPECT_EQ(meeting.histories, 0) << "the history is not loaded after a failed load";
    }
    EXPECT_EQ(meeting.trees, 1);
  }
}

}  // namespace
}  // namespace tw2::vossel_service
