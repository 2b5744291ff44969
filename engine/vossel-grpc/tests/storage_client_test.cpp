#include "vossel/grpc/storage_client.hpp"

#include <gtest/gtest.h>

#include <future>

#include "host_fixture.hpp"
#include "storage.pb.h"
#include "storage_fixture.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::grpc {
namespace {

using vossel::testing::run_await;

std::shared_ptr<transport::StorageTransport> connect(const std::string& url, ObtainAuthorization obtain = {}) {
  auto client = run_await(connect_grpc_storage_client(
      StorageClientOptions{url, "server", "storage", false, std::move(obtain), true}));
  EXPECT_TRUE(client) << client.error().display();
  return client ? *client : nullptr;
}

transport::RepositoryId repository(std::uint8_t first) {
  transport::RepositoryId id{};
  id[0] = first;
  return id;
}

transport::MutableKey key(std::uint8_t first) {
  transport::MutableKey k{};
  k[0] = first;
  return k;
}

TEST(StorageClient, SessionIdsCountUpAndUnknownIdsSendNothing) {
  testing::HostFixture fixture;
  auto client = connect(fixture.host.grpcs_url());
  EXPECT_EQ(*run_await(client->open_session(repository(1), "")), 1u);
  EXPECT_EQ(*run_await(client->open_session(repository(1), "")), 2u);
  EXPECT_TRUE(run_await(client->close_session(1)));
  EXPECT_EQ(*run_await(client->open_session(repository(1), "")), 3u);
  EXPECT_TRUE(run_await(client->close_session(77)));
  EXPECT_TRUE(run_await(client->close_session(77)));

  auto answer = run_await(client->mutable_load(0, key(1), 0));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "gRPC session not found");
  auto closed = run_await(client->query(1, {}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "gRPC session not found");
  EXPECT_TRUE(testing::calls_of(fixture.host, "MutableLoad").empty());
  EXPECT_TRUE(testing::calls_of(fixture.host, "Query").empty());
}

TEST(StorageClient, SessionMetadataTravelsWithEveryCall) {
  testing::HostFixture fixture;
  auto token = std::make_shared<std::string>("first");
  auto client = connect(fixture.host.grpcs_url(), [token]() -> asio::awaitable<TransportResult<Authorization>> {
    co_return Authorization{"m", *token, {}};
  });
  const auto zero_session = *run_await(client->open_session(transport::RepositoryId{}, ""));
  const auto named = *run_await(client->open_session(repository(0xcd), "corr-7"));
  const auto broken = *run_await(client->open_session(repository(2), "line\nbreak"));
  ASSERT_TRUE(run_await(client->query(zero_session, {})));
  ASSERT_TRUE(run_await(client->query(named, {})));
  ASSERT_TRUE(run_await(client->query(broken, {})));
  auto calls = testing::calls_of(fixture.host, "Query");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(testing::metadata_of(calls[0], "vossel-partition-bin"), std::string(32, '0'));
  EXPECT_EQ(testing::metadata_of(calls[0], "kvt-repository-id-bin"), std::string(32, '0'));
  EXPECT_EQ(testing::metadata_of(calls[0], "x-morrane-correlation-id"), "");
  EXPECT_EQ(testing::metadata_of(calls[1], "vossel-partition-bin"), "cd" + std::string(30, '0'));
  EXPECT_EQ(testing::metadata_of(calls[1], "x-morrane-correlation-id"), "corr-7");
  EXPECT_EQ(testing::metadata_of(calls[2], "x-morrane-correlation-id"), "");
  EXPECT_EQ(calls[1].at("authorization"), "Bearer first");

}

// A token obtained afresh reaches a session opened before it: at the refresh
// task's interval, or at once when new credentials are announced (a sign-in)
// while the interval is 60 seconds.
TEST(StorageClient, ARefreshedTokenReachesSessionsOpenedBeforeIt) {
  for (const bool announced : {false, true}) {
    testing::HostFixture fixture;
    if (!announced) AuthorizationContext::set_refresh_interval_for_tests(std::chrono::milliseconds(20));
    auto token = std::make_shared<std::string>("first");
    auto guard = std::make_shared<std::mutex>();
    auto client = connect(fixture.host.grpcs_url(), [token, guard]() -> asio::awaitable<TransportResult<Authorization>> {
      std::lock_guard lock(*guard);
      co_return Authorization{"m", *token, {}};
    });
    const auto session = *run_await(client->open_session(repository(announced ? 0xed : 0xee), ""));
    AuthorizationContext::set_refresh_interval_for_tests(std::chrono::milliseconds(60000));
    {
      std::lock_guard lock(*guard);
      *token = "second";
    }
    if (announced) notify_credentials_replaced_everywhere();
    // Each query is a round trip; the refresh runs meanwhile.
    std::string seen;
    for (int i = 0; i < 2000 && seen != "Bearer second"; ++i) {
      fixture.host.clear_record();
      ASSERT_TRUE(run_await(client->query(session, {})));
      seen = testing::calls_of(fixture.host, "Query").at(0).at("authorization").get<std::string>();
    }
    EXPECT_EQ(seen, "Bearer second") << (announced ? "announced" : "at the interval");
  }
}

TEST(StorageClient, MutableValuesLiveInTheHostsStoresAcrossRestarts) {
  auto fixture = std::make_unique<testing::HostFixture>();
  const auto folder = fixture->folder.path();
  {
    auto client = connect(fixture->host.grpcs_url());
    const auto session = *run_await(client->open_session(repository(5), "c"));
    auto absent = run_await(client->mutable_load(session, key(1), 3));
    ASSERT_TRUE(absent) << absent.error().display();
    EXPECT_FALSE(*absent);
    transport::MutableValue value{};
    value[31] = 9;
    ASSERT_TRUE(run_await(client->mutable_store(session, key(1), value, 3)));
    auto loaded = run_await(client->mutable_load(session, key(1), 3));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, value);
    transport::MutableValue next{};
    next[0] = 1;
    auto swapped = run_await(client->mutable_cas(session, key(1), value, next, 3));
    ASSERT_TRUE(swapped && *swapped);
    EXPECT_EQ(**swapped, value);  // this host reports the value before the swap
  }
  fixture->host.stop();
  vossel::host::HostProcess again(VOSSEL_HOST_PROGRAM, folder);
  set_grpc_extra_ca_file(again.ca_file());
  auto client = connect(again.grpcs_url());
  const auto session = *run_await(client->open_session(repository(5), "c"));
  auto loaded = run_await(client->mutable_load(session, key(1), 3));
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "no value" : loaded.error().display());
  EXPECT_EQ((**loaded)[0], 1);
}

// A received value of at least 32 bytes gives its first 32; a shorter one,
// or none, gives no value and is no error.
TEST(StorageClient, ReceivedMutableValuesAreCutOrAbsent) {
  testing::HostFixture fixture;
  auto client = connect(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repository(4), ""));
  std::string sent;
  for (int i = 1; i <= 40; ++i) sent.push_back(static_cast<char>(i));
  transport::MutableValue first32{};
  std::copy_n(sent.begin(), 32, first32.begin());
  for (const std::size_t size : {0u, 31u, 32u, 40u}) {
    ::vossel::storage::v1::MutableLoadResponse load;
    ::vossel::storage::v1::MutableCompareAndSwapResponse cas;
    if (size > 0) {
      load.set_value(sent.substr(0, size));
      cas.set_current_value(sent.substr(0, size));
    }
    fixture.host.grpc_fault({{"method", "MutableLoad"}, {"answer_hex", testing::hex_of(load.SerializeAsString())}});
    fixture.host.grpc_fault({{"method", "MutableCompareAndSwap"}, {"answer_hex", testing::hex_of(cas.SerializeAsString())}});
    const auto loaded = run_await(client->mutable_load(session, key(1), 0));
    const auto swapped = run_await(client->mutable_cas(session, key(1), {}, {}, 0));
    for (const auto* got : {&loaded, &swapped}) {
      ASSERT_TRUE(*got) << size << " bytes: " << got->error().display();
      if (size < 32) {
        EXPECT_FALSE(**got) << size << " bytes";
      } else {
        ASSERT_TRUE(**got) << size << " bytes";
        EXPECT_EQ(***got, first32) << size << " bytes";
      }
    }
  }
}

// A server that went away answers its storage calls as overloaded at once:
// the client does not first wait out the channel's reconnects (minutes).
TEST(StorageClient, ACallToAStoppedServerAnswersWithoutWaitingOutTheReconnects) {
  SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
  testing::HostFixture fixture;
  auto client = connect(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repository(5), "c"));
  ASSERT_TRUE(run_await(client->mutable_load(session, key(1), 3)));
  fixture.host.stop();
  auto load = std::async(std::launch::async, [&] { return run_await(client->mutable_load(session, key(1), 3)); });
  ASSERT_EQ(load.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the load waited out the reconnects of a stopped server";
  auto answer = load.get();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is<error_set::SlowDown>() || answer.error().is<error_set::Disconnected>())
      << answer.error().display();
}

TEST(StorageClient, QueryAndVerifyOfAbsentContent) {
  testing::HostFixture fixture;
  auto client = connect(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repository(6), ""));
  std::vector<storage::Address> addresses(3);
  addresses[1].hash[0] = 1;
  auto answer = run_await(client->query(session, addresses));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, (std::vector<std::uint8_t>{2, 2, 2}));
  auto verified = run_await(client->verify(session, addresses[1], true));
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().is<error_set::NotFound>());
}

// Each unary storage call writes its own information line once, naming the
// key or address, never a value; the call frame adds no line of its own.
TEST(StorageClient, UnaryCallsLogTheirOwnLineOnce) {
  testing::HostFixture fixture;
  auto client = connect(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repository(8), ""));
  testing::LogLines lines;
  transport::MutableValue value{};
  value.fill(0xee);
  ASSERT_TRUE(run_await(client->mutable_store(session, key(0xab), value, 1)));
  ASSERT_TRUE(run_await(client->mutable_load(session, key(0xab), 1)));
  ASSERT_TRUE(run_await(client->mutable_cas(session, key(0xab), value, value, 1)));
  std::vector<storage::Address> addresses(2);
  ASSERT_TRUE(run_await(client->query(session, addresses)));
  EXPECT_FALSE(run_await(client->verify(session, addresses[0], false)));
  const std::string hex_key = "ab" + std::string(62, '0');
  const std::string hex_address = std::string(64, '0') + "-" + std::string(32, '0');
  for (const std::string& line : {"gRPC mutable_store: " + hex_key, "gRPC mutable_load: " + hex_key,
                                 "gRPC mutable_cas: " + hex_key, std::string("Query 2 fragments"),
                                 "Verify fragment: " + hex_address})
    EXPECT_EQ(testing::LogLines::count(base::kLogInfo, line), 1u) << line;
  for (const char* frame_line : {"MutableStore attempt 1", "MutableLoad attempt 1", "MutableCompareAndSwap attempt 1",
                                 "Query attempt 1", "Verify attempt 1"})
    EXPECT_FALSE(testing::LogLines::has(base::kLogInfo, frame_line)) << frame_line;
  EXPECT_FALSE(testing::LogLines::has(base::kLogInfo, "gRPC mutable_store: " + std::string(64, 'e')));
}

// A session whose sign-in holds no valid token sends nothing: its streamed
// calls fail with NotAuthenticated as its unary ones do, instead of opening a
// stream without the token.
TEST(StorageClient, WithoutAValidTokenNoStreamIsOpened) {
  testing::HostFixture fixture;
  auto client = connect(fixture.host.grpcs_url(), []() -> asio::awaitable<TransportResult<Authorization>> {
    co_return std::unexpected(TransportError::make(error_set::NotAuthenticated{}));
  });
  const auto session = *run_await(client->open_session(repository(9), ""));
  const storage::Address address{};
  const auto payload = testing::bytes(8, 1);
  const auto header = testing::header_for(8);
  auto failure = [](const auto& result) {
    if (!result) return result.error().template is<error_set::NotAuthenticated>() ? "NotAuthenticated" : result.error().display();
    return std::string("succeeded");
  };
  const std::vector<std::pair<std::string, std::function<std::string()>>> calls{
      {"Get", [&] { return failure(run_await(client->get(session, address))); }},
      {"GetMetadata", [&] { return failure(run_await(client->get_metadata(session, address))); }},
      {"Put", [&] { return failure(run_await(client->put(session, address, header, payload))); }},
      {"Copy", [&] { return failure(run_await(client->copy(session, repository(1), address, {}))); }},
      {"GetResolved", [&] { return failure(run_await(client->get_resolved(session, {}, {}, 0))); }},
      {"PutResolved", [&] { return failure(run_await(client->put_resolved(session, {}, address, header, payload))); }},
      {"Query", [&] { return failure(run_await(client->query(session, {}))); }},
  };
  for (const auto& [method, call] : calls) {
    EXPECT_EQ(call(), "NotAuthenticated") << method;
    EXPECT_TRUE(testing::calls_of(fixture.host, method).empty()) << method;
  }
}

struct StatusCase {
  const char* name;
  const char* method;
  int code;
  std::string display;
};

class StorageStatuses : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StorageStatuses, MapByTheStorageTable) {
  const auto& c = GetParam();
  testing::HostFixture fixture;
  auto client = connect(fixture.host.grpcs_url());
  const auto session = *run_await(client->open_session(repository(7), ""));
  fixture.host.grpc_fault({{"method", c.method}, {"code", c.code}, {"message", "m"}, {"count", -1}});
  TransportResult<void> result;
  const std::string method = c.method;
  if (method == "MutableCompareAndSwap") {
    auto r = run_await(client->mutable_cas(session, key(1), {}, {}, 0));
    if (!r) result = std::unexpected(r.error());
  } else if (method == "MutableStore") {
    result = run_await(client->mutable_store(session, key(1), {}, 0));
  } else if (method == "MutableLoad") {
    auto r = run_await(client->mutable_load(session, key(1), 0));
    if (!r) result = std::unexpected(r.error());
  } else {
    auto r = run_await(client->query(session, {}));
    if (!r) result = std::unexpected(r.error());
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), c.display);
  EXPECT_EQ(testing::calls_of(fixture.host, c.method).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StorageStatuses,
    ::testing::Values(StatusCase{"cas_unavailable", "MutableCompareAndSwap", 14, "Store overloaded, slow down"},
                      StatusCase{"cas_unimplemented", "MutableCompareAndSwap", 12, "unsupported: mutable_cas"},
                      StatusCase{"store_not_found", "MutableStore", 5,
                                 "mutable_store: status: NOT_FOUND, message: \"m\""},
                      StatusCase{"load_not_found", "MutableLoad", 5, "Not found"},
                      StatusCase{"load_exhausted", "MutableLoad", 8,
                                 "mutable_load: status: RESOURCE_EXHAUSTED, message: \"m\""},
                      StatusCase{"query_denied", "Query", 7, "Not authorized to access repository"},
                      StatusCase{"query_unknown", "Query", 2, "query: status: UNKNOWN, message: \"m\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vossel::grpc
