#include "tw2/vossel_service/sync_action.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/progress_channel.hpp"

namespace tw2::vossel_service::test {
namespace {

class WarnRecorder : public logging::Collector {
 public:
  std::mutex mutex;
  std::vector<std::string> messages;
  void collect(const logging::Event& event) override {
    if (event.level != logging::Level::Warn || event.fields.empty()) return;
    if (auto* t = std::get_if<logging::DebugText>(&event.fields[0].value)) {
      std::lock_guard lock(mutex);
      messages.push_back(t->text);
    }
  }
};

struct SyncActionFake : ::testing::Test {
  tw2::testing::TempDir dir;
  VosselService service{std::make_shared<VosselState>(dir.path()), nullptr};
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  int pulls = 0;
  std::size_t guards_during_pull = 0;
  SyncSteps steps;

  void SetUp() override {
    VosselStatus clean;
    clean.branch_name = "main";
    provider->statuses = {clean};
    provider->walks[""] = {};
    steps.provider = provider;
    steps.pull = [this](const vossel::ChangeOpContext&) -> std::expected<SyncResult, vcs::VcsError> {
      ++pulls;
      guards_during_pull = service.guard_provider().alive();
      return SyncResult{1, 2, 3};
    };
    steps.retry.server_check = [](const std::filesystem::path&) { return std::expected<void, vcs::VcsError>{}; };
    steps.retry.machine_offline = [] { return false; };
  }
  std::expected<SyncResult, vcs::VcsError> sync(vossel::LogScope scope = {}) {
    return run_to_end(service_sync_action(service, steps, std::move(scope)));
  }
};

TEST_F(SyncActionFake, MergeFlagOrConflictedEntryRefusesWithoutPulling) {
  VosselStatus merging;
  merging.merge_in_progress = true;
  VosselStatus conflicted;
  conflicted.entries.push_back({"a.txt", std::nullopt, false, {}, VosselNodeKind::File, VosselFileStatus::Conflicted});
  for (const VosselStatus& s : {merging, conflicted}) {
    provider->statuses = {s};
    auto r = sync();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<vcs::vcs_errors::MergeInProgress>());
  }
  EXPECT_EQ(pulls, 0);
}

TEST_F(SyncActionFake, PullUnderOneGuardThenProgressActiveOpAndLoads) {
  asio::io_context io;
  vcs::ProgressChannel channel = vcs::make_progress_channel(io.get_executor());
  service.set_active_op(ActiveOp{ActiveOp::Kind::Merge, "a", "b"});
  auto r = sync(vossel::LogScope{vcs::CancellationToken(), channel.sender});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (SyncResult{1, 2, 3}));
  EXPECT_EQ(guards_during_pull, 1u);
  EXPECT_EQ(service.guard_provider().alive(), 0u);
  EXPECT_FALSE(service.read_service_active_op().has_value()) << "a pull without conflicts clears it";
  auto first = channel.receiver.try_receive();
  auto second = channel.receiver.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<vcs::progress_updates::Cancelable>(*first).value, false);
  EXPECT_EQ(std::get<vcs::progress_updates::Message>(*second).text, "Updating workspace\u2026");
  EXPECT_TRUE(service.state().tree.is_loaded() && service.state().changes.is_loaded() &&
              service.state().history.is_loaded());
}

TEST_F(SyncActionFake, ConflictsLeftByThePullAreTheSyncActiveOp) {
  VosselStatus clean;
  VosselStatus after;
  after.entries.push_back({"a.txt", std::nullopt, false, {}, VosselNodeKind::File, VosselFileStatus::Conflicted});
  provider->statuses = {clean, after};
  auto r = sync();
  // The loads after the pull see the conflicted status too, which is no failure.
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(service.read_service_active_op().has_value());
  EXPECT_EQ(service.read_service_active_op()->kind, ActiveOp::Kind::Sync);
}

TEST_F(SyncActionFake, FailedPullAndFailedRefreshAndFailedLoads) {
  steps.pull = [](const vossel::ChangeOpContext&) -> std::expected<SyncResult, vcs::VcsError> {
    return std::unexpected(vcs::VcsError::internal("pull failed"));
  };
  auto r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "pull failed");
  EXPECT_EQ(service.guard_provider().alive(), 0u);

  SetUp();
  auto recorder = std::make_shared<WarnRecorder>();
  ASSERT_TRUE(logging::install_collector(recorder));
  provider->branches = std::unexpected(vcs::VcsError::internal("server gone"));
  r = sync();
  logging::uninstall_collector(recorder.get());
  EXPECT_TRUE(r.has_value()) << "a failed remote-heads refresh does not fail the sync";
  EXPECT_NE(std::find(recorder->messages.begin(), recorder->messages.end(),
                      "vossel: refresh_remote_heads after pull failed"),
            recorder->messages.end());

  provider->walks.clear();
  r = sync();
  ASSERT_FALSE(r.has_value()) << "the history walk fails";
  EXPECT_EQ(r.error().display(), "no such branch");
}

}  // namespace
}  // namespace tw2::vossel_service::test
