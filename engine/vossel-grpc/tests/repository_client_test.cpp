// The repository client against the host's catalog.

#include "vossel/grpc/repository_client.hpp"

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "repository.pb.h"
#include "storage_fixture.hpp"

namespace vossel::grpc {
namespace {

using vossel::testing::run_await;

// The options name no repository, since these calls pass the id they mean as an argument. Callers
// go on after a failed connect with a null pointer, as EXPECT does not end the test.
std::shared_ptr<RepositoryServiceClient> repository_client_for(const std::string& url, std::string server = "server",
                                                               ObtainAuthorization obtain = {}) {
  auto client = run_await(
      connect_repository_client(ServiceClientOptions{url, {}, std::move(server), "repository", false, std::move(obtain)}));
  EXPECT_TRUE(client) << client.error().display();
  return client ? *client : nullptr;
}

storage::Id16 id16(std::uint8_t n) {
  storage::Id16 id{};
  id[0] = n;
  return id;
}

TEST(RepositoryClient, CreateFindListAndSwapMetadataSurviveARestart) {
  auto fixture = std::make_unique<testing::HostFixture>();
  {
    // The client lives in this block so that it is gone before its host is stopped.
    auto client = repository_client_for(fixture->host.grpcs_url());
    auto made = run_await(client->repository_create(id16(1), "alpha", "first", id16(2), "main", ""));
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->id, id16(1));
    ASSERT_TRUE(run_await(client->repository_create(id16(3), "beta", "", {}, "", "me")));
    // The id is new but the name is in use, so names too must be unique within the host.
    auto twice = run_await(client->repository_create(id16(4), "alpha", "", {}, "", ""));
    EXPECT_FALSE(twice);
    // By id the name is ignored; by name alone.
    auto by_id = run_await(client->repository_get(id16(1), std::string("beta")));
    ASSERT_TRUE(by_id) << by_id.error().display();
    EXPECT_EQ(by_id->name, "alpha");
    auto by_name = run_await(client->repository_get(std::nullopt, std::string("beta")));
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->id, id16(3));
    auto missing = run_await(client->repository_get(std::nullopt, std::string("gamma")));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<error_set::NotFound>()) << missing.error().display();
    storage::Hash32 first{};
    first[0] = 1;
    // The second argument is the value the caller believes is stored, the third the one to store.
    // Nothing has been set yet, so the empty hash matches and the swap goes through.
    auto set = run_await(client->repository_metadata_set(id16(1), {}, first));
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->applied);
    storage::Hash32 stale{};
    stale[0] = 9;
    // The expected value is wrong here. The call itself succeeds, and its answer says that nothing
    // was applied and gives the value held, from which a caller can try again.
    auto lost = run_await(client->repository_metadata_set(id16(1), stale, stale));
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->applied);
    EXPECT_EQ(lost->metadata, first);
  }
  // The path is copied out and the fixture kept, so the folder outlives the first host and the
  // second can read the catalog from it.
  const auto folder = fixture->folder.path();
  fixture->host.stop();
  vossel::host::HostProcess again(VOSSEL_HOST_PROGRAM, folder);
  set_grpc_extra_ca_file(again.ca_file());
  auto client = repository_client_for(again.grpcs_url());
  auto listed = run_await(client->repository_list());
  ASSERT_TRUE(listed) << listed.error().display();
  // Two and not three: the refused second "alpha" has left no record behind.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "alpha");
  EXPECT_EQ((*listed)[1].name, "beta");
  auto metadata = run_await(client->repository_metadata_get(id16(1)));
  ASSERT_TRUE(metadata);
  // The value of the swap that was applied, not the 9 of the one that was turned down, is what the
  // restart brought back.
  EXPECT_EQ((*metadata)[0], 1);
  ASSERT_TRUE(run_await(client->repository_delete(id16(3))));
  auto gone = run_await(client->repository_get(id16(3), std::nullopt));
  EXPECT_FALSE(gone);
}

TEST(RepositoryClient, AGetWithoutQueryIsRefusedWithoutTraffic) {
  testing::HostFixture fixture;
  auto client = repository_client_for(fixture.host.grpcs_url());
  auto refused = run_await(client->repository_get(std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "query: No query parameters specified");
  // The client itself refuses the call, before anything is sent: the host has no record of it.
  EXPECT_TRUE(testing::calls_of(fixture.host, "RepositoryGet").empty());
}

TEST(RepositoryClient, AnswersAreReadByTheByteFieldRules) {
  testing::HostFixture fixture;
  auto client = repository_client_for(fixture.host.grpcs_url());
  ::vossel::repository::v1::RepositoryGetResponse answer;
  answer.mutable_repository()->set_name("short");
  // One byte short of the 16 an id needs. Such a field is not filled up or taken in part; it reads
  // as the empty id, and the call still succeeds.
  answer.mutable_repository()->set_id(std::string(15, '\7'));
  // Eight bytes more than a hash holds. The first 32 are kept and the rest dropped, which gives
  // the hash of fives expected below.
  answer.mutable_repository()->set_metadata(std::string(40, '\5'));
  // The host sends these bytes as its answer in place of its own, so the client can be shown
  // fields of a wrong length.
  fixture.host.grpc_fault({{"method", "RepositoryGet"}, {"answer_hex", testing::hex_of(answer.SerializeAsString())}});
  auto got = run_await(client->repository_get(id16(1), std::nullopt));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->id, storage::Id16{});
  storage::Hash32 fives;
  fives.fill(5);
  EXPECT_EQ(got->metadata, fives);
  // Empty answers: get finds nothing, create has no record, a swap is not applied.
  fixture.host.grpc_fault({{"method", "RepositoryGet"}, {"answer_hex", ""}});
  auto none = run_await(client->repository_get(id16(1), std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<error_set::NotFound>());
  fixture.host.grpc_fault({{"method", "RepositoryCreate"}, {"answer_hex", ""}});
  auto made = run_await(client->repository_create(id16(1), "x", "", {}, "", ""));
  ASSERT_FALSE(made);
  // An answer without a repository is a failure for create, with a text of its own, whereas get
  // reports the same lack as NotFound.
  EXPECT_EQ(made.error().display(), "RepositoryCreate response missing repository");
  fixture.host.grpc_fault({{"method", "RepositoryMetadataSet"}, {"answer_hex", ""}});
  auto swap = run_await(client->repository_metadata_set(id16(1), {}, {}));
  ASSERT_TRUE(swap) << swap.error().display();
  // The empty answer decodes with its fields at their defaults, so the swap counts as not applied,
  // and not as a failed call.
  EXPECT_FALSE(swap->applied);
}

// An answer that does not decode is told apart from one that never came:
// a text that is not UTF-8, or a field in another wire type than its own,
// at the top or nested.
TEST(RepositoryClient, AnUndecodableAnswerIsADecodeFailureNotAMissingMessage) {
  ::vossel::repository::v1::RepositoryGetResponse named;
  named.mutable_repository()->set_name("name");
  struct Case {
    const char* name;
    std::string answer_hex;
    // Set for the row whose hex comes from a well-formed message, which would decode without it.
    // The other two rows are wrong in their bytes already.
    bool bad_text;
  };
  const Case cases[] = {
      {"name not UTF-8", testing::hex_of(named.SerializeAsString()), true},
      {"repository as a varint", "0805", false},
      {"name as a varint", "0a021005", false},
  };
  for (const auto& c : cases) {
    // A new host for each row starts its record at zero, so the count of one call below holds for
    // each row by itself.
    testing::HostFixture fixture;
    auto client = repository_client_for(fixture.host.grpcs_url());
    fixture.host.grpc_fault({{"method", "RepositoryGet"}, {"answer_hex", c.answer_hex}, {"bad_text", c.bad_text}});
    auto got = run_await(client->repository_get(id16(1), std::nullopt));
    ASSERT_FALSE(got) << c.name;
    // Looks for the text within the display and does not compare the whole, so what surrounds it
    // may differ.
    EXPECT_NE(got.error().display().find("failed to decode Protobuf message: RepositoryGetResponse: invalid encoding"),
              std::string::npos)
        << c.name << ": " << got.error().display();
    EXPECT_EQ(testing::calls_of(fixture.host, "RepositoryGet").size(), 1u) << c.name << ": not sent again";
  }
}

// An "oidc+" server's per-repository calls carry that repository's routing
// keys and a token obtained for it, whatever repository the options name.
TEST(RepositoryClient, OnlyPerRepositoryCallsOfAnOidcServerCarryRoutingKeys) {
  testing::HostFixture fixture;
  auto obtain = []() -> asio::awaitable<TransportResult<Authorization>> { co_return Authorization{"", "tok", {}}; };
  auto obtain_for = [](const storage::Id16& repository) -> ObtainAuthorization {
    // Takes the id's first byte by value. The callable is run later, when the reference passed to
    // obtain_for may no longer be valid. Repository 7 gets "tok-7", which tells its token from the
    // shared "tok".
    return [n = repository[0]]() -> asio::awaitable<TransportResult<Authorization>> {
      co_return Authorization{"", "tok-" + std::to_string(n), {}};
    };
  };
  struct Case {
    std::string server;
    storage::Id16 options_repository;
  };
  // The plain "oidc" lacks the plus sign and is treated like any other server. The last row names
  // repository 7 in its options, the one the calls use, and its create must still go without
  // routing keys.
  const Case cases[] = {{"oidc+https://issuer", {}}, {"oidc", {}}, {"oidc+https://other", id16(7)}};
  for (const auto& [server, options_repository] : cases) {
    // Without this, the first recorded call looked up below would be the one from an earlier row.
    fixture.host.clear_record();
    ServiceClientOptions options{fixture.host.grpcs_url(), options_repository, server, "repository", false, obtain};
    options.obtain_for = obtain_for;
    auto connected = run_await(connect_repository_client(std::move(options)));
    ASSERT_TRUE(connected) << connected.error().display();
    auto client = *connected;
    // Repository 7 can be made anew in each row because the row ends by deleting it.
    ASSERT_TRUE(run_await(client->repository_create(id16(7), "r-" + server, "", {}, "", "")));
    (void)run_await(client->repository_metadata_get(id16(7)));
    ASSERT_TRUE(run_await(client->repository_delete(id16(7))));
    const bool oidc = server.starts_with("oidc+");
    for (const char* method : {"RepositoryCreate", "RepositoryMetadataGet", "RepositoryDelete"}) {
      const auto call = testing::calls_of(fixture.host, method).at(0);
      const bool per_repository = std::string(method) != "RepositoryCreate";
      // The id as 32 hex digits, which is 16 bytes: 07 for its first byte and 30 zeros for the
      // other 15. An empty string stands for a key that was not sent.
      const std::string expected = oidc && per_repository ? "07" + std::string(30, '0') : "";
      EXPECT_EQ(testing::metadata_of(call, "vossel-partition-bin"), expected) << server << " " << method;
      EXPECT_EQ(testing::metadata_of(call, "kvt-repository-id-bin"), expected) << server << " " << method;
      EXPECT_EQ(call.at("authorization"), oidc && per_repository ? "Bearer tok-7" : "Bearer tok") << server << " " << method;
    }
  }
}

TEST(RepositoryClient, ADroppedConnectionIsReconnectedAndRetried) {
  testing::HostFixture fixture;
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  auto client = repository_client_for(fixture.host.grpcs_url());
  ASSERT_TRUE(run_await(client->repository_create(id16(8), "r", "", {}, "", "")));
  // The first two sends fail with UNAVAILABLE and the third is answered, so the caller sees a
  // success after three recorded calls.
  fixture.host.grpc_fault({{"method", "RepositoryMetadataGet"}, {"code", 14}, {"message", "gone"}, {"count", 2}});
  auto got = run_await(client->repository_metadata_get(id16(8)));
  EXPECT_TRUE(got) << got.error().display();
  EXPECT_EQ(testing::calls_of(fixture.host, "RepositoryMetadataGet").size(), 3u);
  // Create may have been applied when the answer is UNKNOWN: never resent.
  fixture.host.grpc_fault({{"method", "RepositoryCreate"}, {"code", 2}, {"message", "lost"}, {"count", 1}});
  auto made = run_await(client->repository_create(id16(9), "s", "", {}, "", ""));
  EXPECT_FALSE(made);
  // The create at the start of the test and the one that failed. A resend would make it three.
  EXPECT_EQ(testing::calls_of(fixture.host, "RepositoryCreate").size(), 2u);
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

// The channel a per-repository call of an "oidc+" client reconnects is the
// one the client's shared calls use from then on (each channel is a
// connection of its own, seen by the host as a peer of its own).
TEST(RepositoryClient, APerRepositoryReconnectMovesTheSharedCallsToTheNewChannel) {
  testing::HostFixture fixture;
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  auto obtain = []() -> asio::awaitable<TransportResult<Authorization>> { co_return Authorization{"", "tok", {}}; };
  ServiceClientOptions options{fixture.host.grpcs_url(), {}, "oidc+https://issuer", "repository", false, obtain};
  options.obtain_for = [](const storage::Id16&) -> ObtainAuthorization {
    return []() -> asio::awaitable<TransportResult<Authorization>> { co_return Authorization{"", "tok-r", {}}; };
  };
  auto connected = run_await(connect_repository_client(std::move(options)));
  ASSERT_TRUE(connected) << connected.error().display();
  auto client = *connected;
  // Made on the first connection, so its peer gives the value the later calls are compared with.
  ASSERT_TRUE(run_await(client->repository_create(id16(5), "shared", "", {}, "", "")));
  // Fails the first send alone. The client then reconnects and sends again, which puts the two
  // sends of one call on two different connections.
  fixture.host.grpc_fault({{"method", "RepositoryMetadataGet"}, {"code", 14}, {"message", "gone"}, {"count", 1}});
  auto metadata = run_await(client->repository_metadata_get(id16(5)));
  ASSERT_TRUE(metadata) << metadata.error().display();
  // A shared call made after the reconnect. Its peer shows which of the two channels the client
  // now uses.
  ASSERT_TRUE(run_await(client->repository_get(id16(5), std::nullopt)));
  const auto before = testing::calls_of(fixture.host, "RepositoryCreate").at(0).at("peer").get<std::string>();
  const auto sends = testing::calls_of(fixture.host, "RepositoryMetadataGet");
  ASSERT_EQ(sends.size(), 2u);
  const auto after = sends.at(1).at("peer").get<std::string>();
  // The per-repository call starts on the same connection as the create before it, so the change
  // of peer comes from the reconnect and not from a channel kept for that repository.
  EXPECT_EQ(sends.at(0).at("peer").get<std::string>(), before);
  EXPECT_NE(after, before) << "the reconnect made a new connection";
  EXPECT_EQ(testing::calls_of(fixture.host, "RepositoryGet").at(0).at("peer").get<std::string>(), after);
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

// An "oidc+" client's per-repository token lives for one attempt: the
// attempt after a reconnect obtains that repository's token afresh.
TEST(RepositoryClient, EachPerRepositoryAttemptObtainsItsTokenAfresh) {
  testing::HostFixture fixture;
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
  auto obtain = []() -> asio::awaitable<TransportResult<Authorization>> { co_return Authorization{"", "tok", {}}; };
  ServiceClientOptions options{fixture.host.grpcs_url(), {}, "oidc+https://issuer", "repository", false, obtain};
  // Shared between the test and the callables, as the options that hold them are moved into the
  // client. The test can so still read the count at the end.
  auto obtained = std::make_shared<int>(0);
  options.obtain_for = [obtained](const storage::Id16&) -> ObtainAuthorization {
    return [obtained]() -> asio::awaitable<TransportResult<Authorization>> {
      // Counts up before the token is built, so the first is "tok-r1" and each later one can be
      // told from those before it.
      co_return Authorization{"", "tok-r" + std::to_string(++*obtained), {}};
    };
  };
  auto connected = run_await(connect_repository_client(std::move(options)));
  ASSERT_TRUE(connected) << connected.error().display();
  auto client = *connected;
  ASSERT_TRUE(run_await(client->repository_create(id16(6), "fresh", "", {}, "", "")));
  fixture.host.grpc_fault({{"method", "RepositoryMetadataGet"}, {"code", 14}, {"message", "gone"}, {"count", 1}});
  auto metadata = run_await(client->repository_metadata_get(id16(6)));
  ASSERT_TRUE(metadata) << metadata.error().display();
  const auto sends = testing::calls_of(fixture.host, "RepositoryMetadataGet");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends.at(0).at("authorization"), "Bearer tok-r1");
  EXPECT_EQ(sends.at(1).at("authorization"), "Bearer tok-r2");
  // One token for each of the two sends. The create took its token from the shared source and does
  // not count here.
  EXPECT_EQ(*obtained, 2);
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

}  // namespace
}  // namespace vossel::grpc
