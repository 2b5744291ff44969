#include "tw2/vossel_service/notification_handling.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "loads_fixture.hpp"

namespace tw2::vossel_service::test {
namespace {

namespace fs = std::filesystem;
using namespace engine_notifications;

TEST(NotificationHandling, IdentityLabelsBackoffAndKey) {
  tw2::testing::TempDir dir;
  EXPECT_EQ(read_notification_identity(dir.path()), "");
  EXPECT_EQ(notification_subscription_key(dir.path()), dir.path().string());
  fs::create_directories(dir.path() / ".vossel");
  struct Case {
    std::string text;
    std::string identity;
  };
  const Case cases[] = {{"remote_url = \"x\"\n  identity = \"me@x\"\nidentity = \"later\"\n", "me@x"},
                        {"identity \"no equals\"\nidentity = \"later\"\n", ""},
                        {"identity=bare\n", "bare"},
                        {"other = 1\n", ""}};
  for (const Case& c : cases) {
    std::ofstream(dir.path() / ".vossel" / "config.toml") << c.text;
    EXPECT_EQ(read_notification_identity(dir.path()), c.identity) << c.text;
  }
  std::ofstream(dir.path() / ".vossel" / "id", std::ios::binary) << std::string("\x01\xab", 2);
  EXPECT_EQ(notification_subscription_key(dir.path()), "01ab");

  EXPECT_EQ(event_kind_label(SubscriptionStart{}, "me"), "subscription_start");
  EXPECT_EQ(event_kind_label(BranchPushed{"me", "b", "r", 7}, "me"), "branch_pushed (rev=7, self=true)");
  EXPECT_EQ(event_kind_label(BranchPushed{"you", "b", "r", 7}, "me"), "branch_pushed (rev=7, self=false)");
  EXPECT_EQ(event_kind_label(BranchCreated{"b1"}, ""), "branch_created (branch=b1)");
  EXPECT_EQ(event_kind_label(BranchDeleted{"b2"}, ""), "branch_deleted (branch=b2)");
  const int expected[] = {1, 2, 5, 15, 30, 60, 60};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(reconnect_backoff(i).count(), expected[i]);
}

TEST(NotificationHandling, APushedBranchMovesItsRemoteHeadAndReloads) {
  tw2::testing::TempDir dir;
  auto service = std::make_shared<VosselService>(std::make_shared<VosselState>(dir.path()), nullptr);
  auto provider = std::make_shared<FakeProvider>();
  provider->statuses = {VosselStatus{}};
  provider->walks[""] = {};
  VosselServiceBridge bridge(service, provider);
  std::vector<std::vector<std::uint8_t>> published;
  service->state().set_change_listener(
      [&](std::span<const std::uint8_t> s) { published.emplace_back(s.begin(), s.end()); });
  const std::string revision(64, 'c');
  handle_notification_event(bridge, BranchPushed{"other", "B1", revision, 3}, "me");
  EXPECT_EQ(service->state().remote_head_for("B1"), revision);
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), (std::vector<std::uint8_t>{1, 0, 5, 2}));

  provider->status_error = vcs::VcsError::internal("status broke");
  EXPECT_FALSE(process_notification(bridge).has_value());
  published.clear();
  catch_up_after_reconnect(bridge);
  EXPECT_EQ(published, (std::vector<std::vector<std::uint8_t>>{{0, 5}, {1, 0, 5, 2}}))
      << "the history load publishes its own slices, then the catch-up publishes all four";
}

}  // namespace
}  // namespace tw2::vossel_service::test
