/*
 * Checks how events from the server's notifications become changes in a service's state, and the
 * small helpers around them: identity, subscription key, log labels and reconnect delays. The
 * helper tests need no more than a temporary folder. The engine test commits to an offline working
 * copy and feeds events in directly, with a counting callback in place of the remote refresh, so
 * it can tell which events ask for a listing. A change listener collects the published bytes.
 */
#include "tw2/vossel_service/notification_handling.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "loads_fixture.hpp"
#include "tw2/vossel_service/engine_load_providers.hpp"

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
  // The first line starting with identity decides. Indentation and quotes are dropped, a bare
  // value is accepted, and a first line without an equals sign gives an empty identity even though
  // a well-formed one follows.
  const Case cases[] = {{"remote_url = \"x\"\n  identity = \"me@x\"\nidentity = \"later\"\n", "me@x"},
                        {"identity \"no equals\"\nidentity = \"later\"\n", ""},
                        {"identity=bare\n", "bare"},
                        {"other = 1\n", ""}};
  for (const Case& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read back. Opening it also truncates the previous case.
    std::ofstream(dir.path() / ".vossel" / "config.toml") << c.text;
    EXPECT_EQ(read_notification_identity(dir.path()), c.identity) << c.text;
  }
  // A folder in the id file's place cannot be read: the key falls back.
  fs::create_directories(dir.path() / ".vossel" / "id");
  EXPECT_EQ(notification_subscription_key(dir.path()), dir.path().string());
  // The folder has to go first, because a file cannot be created under the same name.
  fs::remove(dir.path() / ".vossel" / "id");
  // The key is the file's bytes in lowercase hex, two digits each: 0x01 and 0xab give "01ab".
  std::ofstream(dir.path() / ".vossel" / "id", std::ios::binary) << std::string("\x01\xab", 2);
  EXPECT_EQ(notification_subscription_key(dir.path()), "01ab");

  EXPECT_EQ(event_kind_label(SubscriptionStart{}, "me"), "subscription_start");
  // `self` compares the event's first field with the identity passed in: "me" against "me" is
  // true, "you" against "me" is false.
  EXPECT_EQ(event_kind_label(BranchPushed{"me", "b", "r", 7}, "me"), "branch_pushed (rev=7, self=true)");
  EXPECT_EQ(event_kind_label(BranchPushed{"you", "b", "r", 7}, "me"), "branch_pushed (rev=7, self=false)");
  EXPECT_EQ(event_kind_label(BranchCreated{"b1"}, ""), "branch_created (branch=b1)");
  EXPECT_EQ(event_kind_label(BranchDeleted{"b2"}, ""), "branch_deleted (branch=b2)");
  // The index counts from 0, so index 5 reaches 60 and index 6 shows the delay staying there.
  const int expected[] = {1, 2, 5, 15, 30, 60, 60};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(reconnect_backoff(i).count(), expected[i]);
}

TEST(NotificationHandling, AConfigThatIsANamedPipeGivesNoIdentity) {
  tw2::testing::TempDir dir;
  fs::create_directories(dir.path() / ".vossel");
  const fs::path config = dir.path() / ".vossel" / "config.toml";
  // Opening a pipe for reading blocks until a writer appears, and this one has none. The read
  // therefore runs on its own thread with a time limit.
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  std::promise<std::string> read;
  auto identity = read.get_future();
  std::thread reader([&] { read.set_value(read_notification_identity(dir.path())); });
  const bool returned = identity.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) {
    // A reader held in open() by the pipe is let go by a writer that leaves.
    const int fd = ::open(config.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  // Joined before the assertion, which leaves the test on failure; destroying a thread that is
  // still joinable would terminate the program.
  reader.join();
  ASSERT_TRUE(returned) << "the loop's start waits on nobody";
  EXPECT_EQ(identity.get(), "");
}

struct NotificationEngine : EngineServiceFixture {};

TEST_F(NotificationEngine, APushedBranchMovesItsRemoteHeadAndReloads) {
  write_file(work / "a.txt", "a");
  commit_all(work, "first");
  EngineLoadProviders providers(work, service->environment());
  BranchLoadGate gate;
  int refreshes = 0;
  // Reports success without contacting a server, and counts how often a handler asks for the
  // remote listing.
  NotificationReloads reloads{*service, providers, gate, [&]() -> asio::awaitable<std::expected<void, vcs::VcsError>> {
                                ++refreshes;
                                co_return std::expected<void, vcs::VcsError>{};
                              }};
  std::vector<std::vector<std::uint8_t>> published;
  // The span does not own its bytes, so they are copied for the checks that follow.
  service->state().set_change_listener(
      [&](std::span<const std::uint8_t> s) { published.emplace_back(s.begin(), s.end()); });
  const std::string revision(64, 'c');
  run_to_end(handle_notification_event(reloads, BranchPushed{"other", "B1", revision, 3}, "me"));
  EXPECT_EQ(service->state().remote_head_for("B1"), revision);
  EXPECT_EQ(refreshes, 0) << "a push names its head; no listing";
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.back(), (std::vector<std::uint8_t>{1, 0, 5, 2}));
  EXPECT_TRUE(service->state().changes.is_loaded() && service->state().history.is_loaded());

  // A created branch arrives with a name and no head revision, so the handler asks for one
  // refresh.
  run_to_end(handle_notification_event(reloads, BranchCreated{"B2"}, "me"));
  EXPECT_EQ(refreshes, 1);
  // Emptied so that the next check sees what the catch-up published, not what was left from the
  // push.
  published.clear();
  run_to_end(catch_up_after_reconnect(reloads));
  EXPECT_EQ(published.back(), (std::vector<std::uint8_t>{1, 0, 5, 2}));
  run_to_end(handle_notification_event(reloads, SubscriptionStart{}, "me"));
  EXPECT_EQ(service->connection_state(), ConnectionState::Online);
}

}  // namespace
}  // namespace tw2::vossel_service::test
