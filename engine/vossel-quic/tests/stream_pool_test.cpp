// The client's stream pool on a live connection: growth by one stream per
// command up to eight, stream choice, and a reconnect that leaves the epoch
// and generation moved.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include "quic_client.hpp"
#include "quic_host_fixture.hpp"

namespace vossel::quic {
namespace {

using vossel::testing::run_await;

std::shared_ptr<QuicStorageClient> raw_client(testing::QuicHost& h, bool classic_congestion = false) {
  auto options = h.options();
  auto params = parse_storage_address(options.storage_address);
  EXPECT_TRUE(params);
  params->idle_timeout = options.idle_timeout;
  params->classic_congestion = classic_congestion;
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

// A command that stops waiting while its frame is still being written leaves
// the frame queued whole; the server answers it, and the stream's reader must
// drop that answer and read on rather than end as if it were unknown.
TEST(QuicStreamPool, AnAnswerToACommandThatStoppedWaitingMidWriteIsDropped) {
  testing::QuicHost h;
  // CUBIC's small first window: a silent peer acknowledges nothing, so a
  // frame of the largest payload stays partly written until it answers again.
  auto client = raw_client(h, true);
  ASSERT_TRUE(client);
  h.host.quic_silent(true);
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<CommandResult> first;
  std::vector<Payload> parts{std::make_shared<const std::vector<std::uint8_t>>(kMaxPayload, 'x')};
  asio::co_spawn(io,
                 client->exchange(static_cast<std::uint8_t>(Command::ClientIdentify), SessionBinding{},
                                  std::move(parts), false),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, CommandResult r) { first = std::move(r); }));
  // Nothing marks the moment the write starts waiting; with the peer silent
  // it cannot finish, so any moment after the command began will do.
  asio::steady_timer later(io, std::chrono::milliseconds(200));
  later.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().kind, QuicErrorKind::WriteChunks);
  // The next command shares the stream; the host answers it late, so the
  // answer to the dropped command reaches the reader first. A get outside
  // any session is refused, which shows the answer arrived.
  h.host.quic_fault({{"cmd", 1}, {"delay_ms", 200}});
  h.host.quic_silent(false);
  std::vector<Payload> get{std::make_shared<const std::vector<std::uint8_t>>(48, 1)};
  auto second = run_await(
      client->exchange(static_cast<std::uint8_t>(Command::Get), SessionBinding{}, std::move(get), false));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, QuicErrorKind::NotAuthorized) << second.error().display();
  EXPECT_EQ(h.calls("client_identify").size(), 1u);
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
