// A storage stream whose server sends an item that does not decode: the
// stream ends with the decode failure, so the requests waiting on it fail
// instead of waiting for a server that waits for more requests.

#include <gtest/gtest.h>

#include <functional>

#include "scripted_server.hpp"
#include "storage_fixture.hpp"
#include "vossel/testing/await.hpp"

namespace vossel::grpc {
namespace {

using vossel::testing::run_await;

struct UndecodableCase {
  const char* name;
  // The failure the operation ends with (its display), given the client.
  std::function<std::string(transport::StorageTransport&, transport::SessionId)> run;
  std::string expected;
  // Streams opened: a broken address stream is replaced (8 tries in each of
  // 3 attempts); a resolved request is not sent again.
  int streams;
};

void PrintTo(const UndecodableCase& c, std::ostream* os) { *os << c.name; }

template <class Result>
std::string failure_of(const Result& result) {
  return result ? std::string("succeeded") : result.error().display();
}

class UndecodableItems : public ::testing::TestWithParam<UndecodableCase> {};

TEST_P(UndecodableItems, EndTheStreamAndFailItsRequests) {
  const auto& c = GetParam();
  testing::ScriptedServer server(testing::ScriptMode::kEach, {testing::undecodable_bytes()});
  auto client = testing::stream_client(server.url());
  ASSERT_TRUE(client);
  const auto session = *run_await(client->open_session(testing::repo(), ""));
  EXPECT_EQ(c.run(*client, session), c.expected);
  EXPECT_EQ(server.service.calls.load(), c.streams);
}

const storage::Address kAddress = testing::address(9);

INSTANTIATE_TEST_SUITE_P(
    Kinds, UndecodableItems,
    ::testing::Values(
        UndecodableCase{"Get",
                        [](auto& client, auto session) { return failure_of(run_await(client.get(session, kAddress))); },
                        "Disconnected from server", 24},
        UndecodableCase{"Put",
                        [](auto& client, auto session) {
                          return failure_of(run_await(
                              client.put(session, kAddress, testing::header_for(4), testing::bytes(4, 1))));
                        },
                        "Disconnected from server", 24},
        UndecodableCase{"Copy",
                        [](auto& client, auto session) {
                          return failure_of(run_await(client.copy(session, testing::repo(1), kAddress, {})));
                        },
                        "Disconnected from server", 24},
        UndecodableCase{"GetResolved",
                        [](auto& client, auto session) {
                          return failure_of(run_await(client.get_resolved(session, kAddress.hash, kAddress.tail, 0)));
                        },
                        "status: INTERNAL, message: \"failed to decode Protobuf message: GetResolvedResponse: invalid encoding\"", 1},
        UndecodableCase{"PutResolved",
                        [](auto& client, auto session) {
                          return failure_of(run_await(client.put_resolved(session, {}, kAddress, testing::header_for(4),
                                                                          testing::bytes(4, 1))));
                        },
                        "status: INTERNAL, message: \"failed to decode Protobuf message: PutResolvedResponse: invalid encoding\"", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vossel::grpc
