// The client's stream pool on a live connection: growth by one stream per
// command up to eight, stream choice, and a reconnect that leaves the epoch
// and generation moved.

#include <gtest/gtest.h>

#include "quic_client.hpp"
#include "quic_host_fixture.hpp"

namespace vossel::quic {
namespace {

using vossel::testing::run_await;

std::shared_ptr<QuicStorageClient> raw_client(testing::QuicHost& h) {
  auto options = h.options();
  auto params = parse_storage_address(options.storage_address);
  EXPECT_TRUE(params);
  params->idle_timeout = options.idle_timeout;
  auto conn = run_await(connect_quic_client(*params));
  EXPECT_TRUE(conn) << conn.error().display();
  if (!conn) return nullptr;
  auto client = std::make_shared<QuicStorageClient>(*params, options, *conn);
  auto opened = run_await(client->open_initial_stream());
  EXPECT_TRUE(opened);
  return client;
}

asio::awaitable<CommandResult> identify_once(std::shared_ptr<QuicStorageClient> client) {
  std::vector<Payload> parts{std::make_shared<const std::vector<std::uint8_t>>(3, 'x')};
  co_return co_await client->exchange(static_cast<std::uint8_t>(Command::ClientIdentify), SessionBinding{},
                                      std::move(parts), false);
}

TEST(QuicStreamPool, GrowsByOneStreamPerCommandUpToEight) {
  testing::QuicHost h;
  auto client = raw_client(h);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->pool_size(), 1u);
  ASSERT_TRUE(run_await(identify_once(client)));  // counter 0: the pool of one serves it
  EXPECT_EQ(client->pool_size(), 1u);
  ASSERT_TRUE(run_await(identify_once(client)));  // counter 1: a second stream first
  EXPECT_EQ(client->pool_size(), 2u);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(run_await(identify_once(client)));
  EXPECT_EQ(client->pool_size(), 8u);
  EXPECT_EQ(h.calls("client_identify").size(), 22u);
}

TEST(QuicStreamPool, AReconnectMovesEpochAndGeneration) {
  testing::QuicHost h;
  auto client = raw_client(h);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->generation(), 1u);
  EXPECT_EQ(client->epoch(), 0u);
  auto again = run_await(client->reconnect(1));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(client->generation(), 2u);
  EXPECT_EQ(client->epoch(), 1u);
  // A caller that saw the old generation returns at once.
  ASSERT_TRUE(run_await(client->reconnect(1)));
  EXPECT_EQ(client->generation(), 2u);
  ASSERT_TRUE(run_await(identify_once(client)));
}

}  // namespace
}  // namespace vossel::quic
