// The lock, admin and notification clients against the host.

#include "vossel/grpc/lock_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "host_fixture.hpp"
#include "storage_fixture.hpp"
#include "vossel/grpc/notification_client.hpp"
#include "vossel/grpc/repository_client.hpp"
#include "vossel/grpc/revision_client.hpp"

namespace vossel::grpc {
namespace {

using vossel::testing::run_await;

// The one repository id used across these tests. Clients of different services must name the same
// one, or a lock taken through one would not show on a subscription made through another.
storage::Id16 lock_repo() {
  storage::Id16 id{};
  id[0] = 0x51;
  return id;
}

ServiceClientOptions lock_options(const std::string& url, std::string service) {
  return ServiceClientOptions{url, lock_repo(), "server", std::move(service), false, {}};
}

// A failed connect is reported with EXPECT, because GoogleTest's ASSERT macros return without a
// value and do not compile in a function that has one. The caller then gets null.
std::shared_ptr<LockServiceClient> lock_client_for(const std::string& url) {
  auto client = run_await(connect_lock_client(lock_options(url, "lock")));
  EXPECT_TRUE(client) << client.error().display();
  return client ? *client : nullptr;
}

// The number fills the whole hash, so different numbers give different resources even with equal
// descriptions. Building one again from the same arguments gives an equal value, which later
// comparisons rely on.
LockResource resource(std::uint8_t n, std::string description) {
  LockResource r;
  r.description = std::move(description);
  r.branch[0] = 2;
  r.hash.fill(n);
  return r;
}

TEST(LockClient, LockInspectQueryAndRelease) {
  testing::HostFixture fixture;
  auto client = lock_client_for(fixture.host.grpcs_url());
  const std::vector<LockResource> both{resource(1, "a.txt"), resource(2, "")};
  testing::LogLines lines;
  // Code 8 is RESOURCE_EXHAUSTED. The first two sends are refused and the third goes through,
  // which makes the three recorded calls checked below, though the log line is written once.
  fixture.host.grpc_fault({{"method", "Lock"}, {"code", 8}, {"count", 2}});
  // Taken before the lock is asked for, so it is a lower bound for the time the host records.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto locked = run_await(client->lock(both, std::nullopt));
  ASSERT_TRUE(locked) << locked.error().display();
  ASSERT_EQ(locked->size(), 2u);
  EXPECT_EQ((*locked)[0].resource, both[0]);
  EXPECT_EQ((*locked)[1].resource, both[1]);
  EXPECT_EQ((*locked)[0].owner, "anonymous");
  // A second of slack lets the recorded time lie a little before the one taken here: with 5400
  // taken, a lock recorded at 5000 still passes, since 6000 is not below 5400.
  EXPECT_GE((*locked)[0].locked_at_ms + 1000, static_cast<std::uint64_t>(before));
  EXPECT_EQ(testing::calls_of(fixture.host, "Lock").size(), 3u);
  EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "Locking resources"), 1u);

  // An owner, even empty, takes the administrative path.
  auto admin = run_await(client->lock(std::vector<LockResource>{resource(3, "c")}, std::string("")));
  ASSERT_TRUE(admin);
  EXPECT_EQ(testing::calls_of(fixture.host, "AdminLock").size(), 1u);

  auto status = run_await(client->status(both));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size(), 2u);
  // Filters by description alone. Just one of the held locks carries this one, since the others
  // were made with "" and "c".
  auto named = run_await(client->query(std::nullopt, std::string("a.txt"), std::nullopt));
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].resource.description, "a.txt");
  auto everything = run_await(client->query(std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(everything);
  // The two locks of the first call and the one taken on the administrative path: with no filter,
  // a query gives both kinds.
  EXPECT_EQ(everything->size(), 3u);

  auto released = run_await(client->unlock(both));
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, both);
  auto after = run_await(client->status(both));
  ASSERT_TRUE(after);
  // The status lists the locks that are held and has no entry for a free resource, so releasing
  // both leaves an empty list and not two entries marked as free.
  EXPECT_TRUE(after->empty());
}

TEST(LockClient, LocksSurviveAHostRestart) {
  // The fixture stays alive to the end of the test although its host is stopped halfway, as it
  // owns the folder that the second host opens.
  auto fixture = std::make_unique<testing::HostFixture>();
  const std::vector<LockResource> one{resource(4, "kept")};
  ASSERT_TRUE(run_await(lock_client_for(fixture->host.grpcs_url())->lock(one, std::nullopt)));
  const auto folder = fixture->folder.path();
  // The first host must have let go of the folder before another process is started on it.
  fixture->host.stop();
  vossel::host::HostProcess again(VOSSEL_HOST_PROGRAM, folder);
  // Set before the next client connects, because its TLS handshake is with the new host and has to
  // be checked against that host's certificate authority.
  set_grpc_extra_ca_file(again.ca_file());
  auto status = run_await(lock_client_for(again.grpcs_url())->status(one));
  ASSERT_TRUE(status) << status.error().display();
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0].resource, one[0]);
}

TEST(LockClient, AnUnavailableServerIsTriedThreeTimes) {
  testing::HostFixture fixture;
  // The delays are static and hold for the whole process. One and two milliseconds keep the
  // reconnects between attempts from slowing the test; the last line sets them back for the tests
  // that follow.
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  auto client = lock_client_for(fixture.host.grpcs_url());
  testing::LogLines lines;
  // Code 14 is UNAVAILABLE. A count of -1 keeps the fault in force for all the attempts, until
  // grpc_reset() lifts it.
  fixture.host.grpc_fault({{"method", "Status"}, {"code", 14}, {"count", -1}});
  auto failed = run_await(client->status(std::vector<LockResource>{resource(1, "")}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error_set::Disconnected>()) << failed.error().display();
  // An attempt that follows a lost connection logs its line again, so three lines mean three
  // attempts. The resends after code 8 in the first test stay within one attempt and log once.
  EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "Fetching resource lock status"), 3u);
  fixture.host.grpc_reset();
  fixture.host.grpc_fault({{"method", "Unlock"}, {"code", 14}, {"count", 1}});
  EXPECT_TRUE(run_await(client->unlock(std::vector<LockResource>{resource(1, "")})));
  // One failed attempt and the one that succeeded. The call as a whole succeeds, so the caller
  // sees nothing of the first.
  EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "Releasing resources"), 2u);
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

// The address travels whole (an all-zero one too: the host refuses one of
// the wrong length) and is logged once per attempt, not once per resend.
TEST(AdminClient, ObliterateRemovesTheStoredPayload) {
  testing::HostFixture fixture;
  auto storage_client = testing::stream_client(fixture.host.grpcs_url());
  const auto session = *run_await(storage_client->open_session(lock_repo(), ""));
  auto admin = run_await(connect_admin_client(lock_options(fixture.host.grpcs_url(), "admin")));
  ASSERT_TRUE(admin) << admin.error().display();
  const struct {
    const char* name;
    storage::Address address;
    // The address as the log writes it: 64 hex digits, a dash and 32 more. The plain row starts
    // with 3d, which is 61 in hex, and 2 + 60 + 2 digits fill the first part.
    std::string shown;
    int slow_downs;
  } cases[] = {
      {"plain", testing::address(61), "3d" + std::string(60, '0') + "77-10" + std::string(30, '0'), 0},
      {"all_zero_after_two_slow_downs", storage::Address{}, std::string(64, '0') + "-" + std::string(32, '0'), 2},
  };
  // The host's record is not cleared between rows, so the expected number of calls adds up: 1
  // after the first row, then 1 + 3 = 4 after the second with its two refusals.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // The payload has to be stored first. Otherwise the failing get at the end of the row would
    // hold even if the obliterate had done nothing.
    ASSERT_TRUE(run_await(storage_client->put(session, c.address, testing::header_for(16), testing::bytes(16, 6))))
        << c.name;
    if (c.slow_downs > 0)
      fixture.host.grpc_fault({{"method", "Obliterate"}, {"code", 8}, {"count", c.slow_downs}});
    testing::LogLines lines;
    auto done = run_await((*admin)->obliterate(c.address));
    ASSERT_TRUE(done) << c.name << ": " << done.error().display();
    EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "Initiating remote obliterate for address " + c.shown), 1u)
        << c.name;
    sent += static_cast<std::size_t>(c.slow_downs) + 1;
    EXPECT_EQ(testing::calls_of(fixture.host, "Obliterate").size(), sent) << c.name;
    EXPECT_FALSE(run_await(storage_client->get(session, c.address))) << c.name;
  }
}

TEST(NotificationClient, PushesAndLocksArriveOnTheSubscription) {
  testing::HostFixture fixture;
  const auto url = fixture.host.grpcs_url();
  auto repositories = run_await(connect_repository_client(lock_options(url, "repository")));
  ASSERT_TRUE(repositories);
  storage::Id16 main_branch{};
  main_branch[0] = 2;
  // The push below goes to this branch, so the repository must exist with it as its default
  // branch. The id is also the one that resource() puts in a lock.
  ASSERT_TRUE(run_await((*repositories)->repository_create(lock_repo(), "n", "", main_branch, "main", "")));
  auto notifications = run_await(connect_notification_client(lock_options(url, "notification")));
  ASSERT_TRUE(notifications);
  // Opened before the push and the lock are made, so that both happen while the subscription is
  // there to receive them.
  auto stream = run_await((*notifications)->subscribe(lock_repo()));
  ASSERT_TRUE(stream) << stream.error().message;

  auto revisions = run_await(connect_revision_client(lock_options(url, "revision")));
  ASSERT_TRUE(revisions);
  storage::Hash32 revision{};
  revision.fill(4);
  ASSERT_TRUE(run_await((*revisions)->branch_push(main_branch, revision, false, false)));
  ASSERT_TRUE(run_await(lock_client_for(url)->lock(std::vector<LockResource>{resource(1, "x")}, std::nullopt)));

  auto pushed = run_await((*stream)->next());
  ASSERT_TRUE(pushed && *pushed);
  // get_if gives null when the event is of another kind, so a wrong order of events fails the next
  // check instead of throwing.
  const auto* push = std::get_if<BranchPushedEvent>(&(*pushed)->kind);
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->revision, revision);
  EXPECT_EQ(push->revision_number, 1u);
  EXPECT_EQ(push->branch, main_branch);
  EXPECT_EQ((*pushed)->repository, lock_repo());
  EXPECT_TRUE((*pushed)->time_ms);
  auto locked = run_await((*stream)->next());
  ASSERT_TRUE(locked && *locked);
  const auto* lock = std::get_if<ResourcesLockedEvent>(&(*locked)->kind);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->resources, std::vector<LockResource>{resource(1, "x")});
}

TEST(NotificationClient, ARefusedSubscriptionAndAStreamThatFails) {
  testing::HostFixture fixture;
  const auto url = fixture.host.grpcs_url();
  auto notifications = run_await(connect_notification_client(lock_options(url, "notification")));
  ASSERT_TRUE(notifications);
  // Code 7 is PERMISSION_DENIED. A refusal at the start fails subscribe() itself with the server's
  // code and message, and no stream is handed out. The count of 1 leaves the next subscription
  // free of this fault.
  fixture.host.grpc_fault({{"method", "Subscribe"}, {"code", 7}, {"message", "not yours"}, {"count", 1}});
  auto refused = run_await((*notifications)->subscribe(lock_repo()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 7);
  EXPECT_EQ(refused.error().message, "not yours");

  // This time the subscription opens, lets one event through and then breaks with code 13. The
  // lock taken below supplies that event.
  fixture.host.grpc_fault({{"method", "Subscribe"}, {"code", 13}, {"drop_after", 1}, {"count", 1}});
  auto stream = run_await((*notifications)->subscribe(lock_repo()));
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(run_await(lock_client_for(url)->lock(std::vector<LockResource>{resource(2, "")}, std::nullopt)));
  auto first = run_await((*stream)->next());
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first) << first->error().code << " " << first->error().message;
  // The break arrives as an item holding a failure, which differs from the end of the stream. The
  // read after it gives the end, so the failure is reported once and not on each further read.
  auto failure = run_await((*stream)->next());
  ASSERT_TRUE(failure);
  ASSERT_FALSE(*failure);
  EXPECT_EQ(failure->error().code, 13);
  EXPECT_FALSE(run_await((*stream)->next()));
}

// A server that went away and came back on its address: the channel sits in
// gRPC's own reconnect back-off, where a new call fails at once; the next
// subscribe connects afresh and opens its stream at the first attempt.
TEST(NotificationClient, ASubscribeAfterTheServerCameBackOpensAtOnce) {
  vossel::testing::TempDir folder;
  // Held in an optional so that the process can be ended and a new one started in its place while
  // the client lives on.
  std::optional<host::HostProcess> server{std::in_place, VOSSEL_HOST_PROGRAM, folder.path()};
  set_grpc_extra_ca_file(server->ca_file());
  // Read while the first server still runs. The client keeps the address it was connected with, so
  // the second server has to listen on the same ports to be found by it.
  const auto ports = server->ports();
  auto notifications = run_await(connect_notification_client(lock_options(server->grpcs_url(), "notification")));
  ASSERT_TRUE(notifications);
  {
    // The inner scope drops this stream before the server goes, so what follows is about new
    // subscriptions and not about an open one breaking.
    auto first = run_await((*notifications)->subscribe(lock_repo()));
    ASSERT_TRUE(first) << first.error().message;
  }
  server.reset();
  // Several failures in a row bring the channel into its reconnect back-off. Each one reports code
  // 14, UNAVAILABLE, to the caller.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto away = run_await((*notifications)->subscribe(lock_repo()));
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().code, 14) << away.error().message;
  }
  server.emplace(VOSSEL_HOST_PROGRAM, folder.path(), ports);
  auto back = run_await((*notifications)->subscribe(lock_repo()));
  ASSERT_TRUE(back) << back.error().code << " " << back.error().message;
  // The record belongs to the new process, so the subscriptions made to the earlier one do not
  // count. A single entry shows that no failed attempt reached the new server first.
  EXPECT_EQ(testing::calls_of(*server, "Subscribe").size(), 1u);
  ASSERT_TRUE(run_await(lock_client_for(server->grpcs_url())->lock(std::vector<LockResource>{resource(3, "y")},
                                                                  std::nullopt)));
  auto locked = run_await((*back)->next());
  ASSERT_TRUE(locked && *locked) << "the stream on the new connection carries events";
  // The extra CA file is a setting of the whole process and would otherwise still point to this
  // test's host in later tests.
  set_grpc_extra_ca_file({});
}

// The reader's own cancel ends its stream: a read waiting then, or one after,
// answers the end, neither the CANCELLED status gRPC ends the call with (no
// failure of the server's) nor an event that was still queued.
TEST(NotificationClient, AStreamItsReaderCancelledEnds) {
  testing::HostFixture fixture;
  const auto url = fixture.host.grpcs_url();
  auto notifications = run_await(connect_notification_client(lock_options(url, "notification")));
  ASSERT_TRUE(notifications);
  auto locks = lock_client_for(url);
  for (const bool read_waiting : {true, false}) {
    auto stream = run_await((*notifications)->subscribe(lock_repo()));
    ASSERT_TRUE(stream) << stream.error().message;
    // A resource of its own for each round, since the round with the waiting read leaves its lock
    // held. Locking the same one again would not be a fresh lock.
    const std::uint8_t n = read_waiting ? 4 : 5;
    ASSERT_TRUE(run_await(locks->lock(std::vector<LockResource>{resource(n, "")}, std::nullopt)));
    // Reading this event also empties the queue, so the waiting read of the first round has
    // nothing to return until the cancel.
    auto first = run_await((*stream)->next());
    ASSERT_TRUE(first && *first) << "the stream is live before the cancel";
    // Three outcomes can be told apart here: empty for the end, an event, or a failure with its
    // status. The test accepts the first alone.
    std::optional<std::expected<NotificationEvent, RemoteStatus>> after;
    if (read_waiting) {
      // The read blocks its thread, so it runs on another one while this one cancels. Nothing
      // makes sure that the read has begun by then; if the cancel comes first, the answer must be
      // the same.
      auto waiting = std::async(std::launch::async, [&] { return run_await((*stream)->next()); });
      (*stream)->cancel();
      after = waiting.get();
    } else {
      // Releasing the lock makes a second event, which nobody reads before the cancel. The read
      // that follows must give the end and not this event.
      ASSERT_TRUE(run_await(locks->unlock(std::vector<LockResource>{resource(n, "")})));
      (*stream)->cancel();
      after = run_await((*stream)->next());
    }
    EXPECT_FALSE(after) << (read_waiting ? "waiting read: " : "later read: ")
                        << (after && !*after ? after->error().message : "an event");
    // The end is lasting: reading once more gives it again.
    EXPECT_FALSE(run_await((*stream)->next()));
  }
}

}  // namespace
}  // namespace vossel::grpc
