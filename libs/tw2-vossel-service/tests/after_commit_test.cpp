/*
 * Runs the work that follows a commit with a tree listing and a hook that both fail, and checks
 * that the failures come back as warnings while the other steps still run. The hooks and the
 * change listener write into vectors of the test, which are compared afterwards along with the
 * progress updates.
 */
#include "tw2/vossel_service/after_commit.hpp"

#include <gtest/gtest.h>

#include "loads_fixture.hpp"
#include "tw2/vossel_service/service_bridge.hpp"
#include "tw2/vossel_service/sync_action.hpp"
#include "tw2/vcs/progress_channel.hpp"

namespace tw2::vossel_service::test {
namespace {

// Notes its call before it fails, so the list shows which hooks were reached and not just which
// succeeded. It holds a reference to the list, which must outlive it.
class RecordingHook : public vossel::CommitHook {
 public:
  explicit RecordingHook(std::vector<std::string>& calls, std::string name, bool fails)
      : calls_(calls), name_(std::move(name)), fails_(fails) {}
  std::expected<void, vcs::VcsError> before_commit(const vossel::CommitHookContext&) override { return {}; }
  std::expected<void, std::string> after_commit(const vossel::CommitHookContext&, const std::string& revision,
                                                const std::vector<std::string>&) override {
    calls_.push_back(name_ + ":" + revision);
    if (fails_) return std::unexpected(name_ + " broke");
    return {};
  }

 private:
  std::vector<std::string>& calls_;
  std::string name_;
  bool fails_;
};

TEST(AfterCommit, RefreshFailuresAreWarningsAndTheCommitStaysDone) {
  tw2::testing::TempDir dir;
  auto service = std::make_shared<VosselService>(std::make_shared<VosselState>(dir.path()), nullptr);
  auto provider = std::make_shared<FakeProvider>();
  provider->statuses = {VosselStatus{}};
  provider->listing_error = vcs::VcsError::internal("listing broke");
  std::vector<std::string> calls;
  // The failing hook is added first, so that the second one's absence from the calls shows that
  // the chain stopped.
  service->add_commit_hook(std::make_shared<RecordingHook>(calls, "first", true));
  service->add_commit_hook(std::make_shared<RecordingHook>(calls, "second", false));
  std::vector<std::vector<std::uint8_t>> published;
  // The span is copied because it is only lent for the length of the call.
  service->state().set_change_listener(
      [&](std::span<const std::uint8_t> s) { published.emplace_back(s.begin(), s.end()); });
  VosselServiceBridge bridge(service, provider);

  asio::io_context io;
  vcs::ProgressChannel channel = vcs::make_progress_channel(io.get_executor());
  const vossel::LogScope scope{vcs::CancellationToken(), channel.sender};
  const AfterCommitReport report = run_after_commit_report(bridge, {dir.path(), "msg"}, "rev1", {"a.txt"}, scope);
  // The warnings stand in the order of the steps. The history warning after the hook's shows that
  // a failed hook stops later hooks but not the later refresh.
  EXPECT_EQ(report.refresh_warnings,
            (std::vector<std::string>{"tree refresh: listing broke", "after_commit hook: first broke",
                                      "history refresh: no such branch"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"first:rev1"})) << "a failing hook stops the later ones";
  EXPECT_TRUE(service->state().changes.is_loaded());
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), (std::vector<std::uint8_t>{1, 3}));
  // The order matters: the operation's cancelable state is announced before the message about the
  // workspace.
  auto first = channel.receiver.try_receive();
  auto second = channel.receiver.try_receive();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<vcs::progress_updates::Cancelable>(*first));
  EXPECT_EQ(std::get<vcs::progress_updates::Message>(*second).text, kUpdatingWorkspace);
  // The bridge's entry point still reports success with the failing hook registered.
  EXPECT_TRUE(bridge.run_after_commit_work({dir.path(), "msg"}, "rev1", {}, scope).has_value());
}

}  // namespace
}  // namespace tw2::vossel_service::test
