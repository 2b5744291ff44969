/*
 * Runs a UdsConnection over one end of a socket pair while the test reads its frames and writes
 * the replies by hand on the other end. Requests run as coroutines on the network runtime and hand
 * their outcome back through futures, so the blocking reads and writes stay on the test thread.
 * The cases follow a command id from request to reply, watch how a slot is given back, and check
 * what closes a connection: the stream's end, an oversized frame or a failed write.
 */
#include "../src/uds_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <cstring>
#include <gtest/gtest.h>

#include "link_fixture.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::service_link {
namespace {

using detail::UdsConnection;
using detail::UdsOutcome;
using detail::UdsOutgoingMessage;

// A connection over one end of a socket pair; the test plays the server on
// the other end with plain blocking calls.
struct Pair {
  // The asio socket takes over fds[0]; fds[1] stays with the Pair, which closes it itself. No
  // handshake takes place, so the welcome that would carry the agreed limits is filled in here.
  explicit Pair(std::uint32_t max_message = 1000, std::uint32_t credits = 2) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    peer = fds[1];
    detail::UdsSocket socket(asio::make_strand(base::net_runtime_handle().executor()));
    socket.assign(asio::local::stream_protocol(), fds[0]);
    UdsWelcome w;
    std::memcpy(w.magic.data(), kUdsMagic.data(), 8);
    w.version = 1;
    w.max_message_bytes = max_message;
    w.credits = credits;
    connection = std::make_shared<UdsConnection>(std::move(socket), "/pair", w, 1, std::chrono::milliseconds(1000));
    connection->start();
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
    connection->close_from_outside();
  }
  void send(const std::vector<std::uint8_t>& bytes) const {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Blocks until n bytes have come, since one read on a stream may return fewer. The end of the
  // stream throws instead of giving a short vector.
  std::vector<std::uint8_t> receive(std::size_t n) const {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      const auto r = ::read(peer, out.data() + got, n - got);
      if (r <= 0) throw std::runtime_error("peer read");
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  void end() {
    ::close(peer);
    // The -1 keeps the destructor from closing the same descriptor number a second time.
    peer = -1;
  }
  std::future<UdsOutcome> request(UdsOutgoingMessage m) const {
    // The lambda holds its own reference, so the connection lives at least as long as the request.
    auto c = connection;
    return asio::co_spawn(
        base::net_runtime_handle().executor(),
        [c, m = std::move(m)]() mutable -> asio::awaitable<UdsOutcome> { co_return co_await c->request(std::move(m)); },
        asio::use_future);
  }
  int peer = -1;
  std::shared_ptr<UdsConnection> connection;
};

// The size field is taken from h and not from body, which lets a case announce 1001 bytes and send
// none.
std::vector<std::uint8_t> frame(UdsFrameHeader h, std::vector<std::uint8_t> body = {}) {
  const auto head = encode_uds_header(h);
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(UdsConnection, TheStreamsEndIsLoggedOnlyInsideAFrame) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string logged;  // empty: no read failure is logged
  };
  const auto reply = frame(UdsFrameHeader{1, 2, false, 0x1'0000, 0}, {7, 7});
  // The reply is a header and two body bytes: 5 bytes stop within the header, and dropping the
  // last byte leaves one of the two. The last case goes one byte over the Pair's default limit of
  // 1000.
  const std::vector<Case> cases = {
      {"between frames", reply, ""},
      {"inside a header", std::vector<std::uint8_t>(reply.begin(), reply.begin() + 5), "Socket read failed: "},
      {"inside a body", std::vector<std::uint8_t>(reply.begin(), reply.end() - 1), "Socket read failed: "},
      {"oversized", frame(UdsFrameHeader{1, 1001, false, 0x1'0000, 0}),
       "Socket read failed: message of 1001 bytes exceeds 1000"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs(base::kLogTrace, std::string(kUdsLogTarget));
    Pair pair;
    pair.send(c.bytes);
    // The oversized case keeps its end open, so the connection has to close by itself and not
    // because the stream ended.
    if (c.name != "oversized") pair.end();
    ASSERT_TRUE(testing::poll_until([&] { return pair.connection->closed(); })) << c.name;
    if (c.logged.empty())
      EXPECT_FALSE(logs.contains("Socket read failed")) << c.name;
    else
      EXPECT_TRUE(logs.contains(base::kLogInfo, c.logged)) << c.name;
  }
}

TEST(UdsConnection, SmallPartsAreCopiedLargeOnesWrittenInPlaceInOrder) {
  // The body of 100 + 512 + 513 + 10 = 1135 bytes would not fit the default limit of 1000.
  Pair pair(4000);
  UdsOutgoingMessage m;
  m.header.cmd = 2;
  m.header.session_id = 9;
  std::vector<std::uint8_t> args(100, 1);
  m.append_bytes(args);
  m.append_buffer(std::make_shared<const std::vector<std::uint8_t>>(512, 2));
  m.append_buffer(std::make_shared<const std::vector<std::uint8_t>>(513, 3));
  m.append_buffer(std::make_shared<const std::vector<std::uint8_t>>(10, 4));
  auto pending = pair.request(std::move(m));
  const auto head = pair.receive(kUdsHeaderBytes);
  const auto h = parse_uds_header(std::span<const std::uint8_t, kUdsHeaderBytes>(head.data(), kUdsHeaderBytes));
  EXPECT_EQ(h.cmd, 2);
  EXPECT_EQ(h.session_id, 9u);
  EXPECT_FALSE(h.error);
  ASSERT_EQ(h.size_or_status, 100u + 512 + 513 + 10);
  const auto body = pair.receive(h.size_or_status);
  std::vector<std::uint8_t> expected(100, 1);
  expected.insert(expected.end(), 512, 2);
  expected.insert(expected.end(), 513, 3);
  expected.insert(expected.end(), 10, 4);
  EXPECT_EQ(body, expected);
  // With the error flag set the size field carries a status, here 100, and no body follows.
  pair.send(frame(UdsFrameHeader{2, 100, true, h.command_id, 0}));
  const auto got = pending.get();
  ASSERT_TRUE(std::holds_alternative<error_set::QuicStatus>(got));
  EXPECT_EQ(std::get<error_set::QuicStatus>(got).code, error_set::QuicStatusCode::SlowDown);
}

TEST(UdsConnection, AnAbandonedSlotIsReleasedByItsLateReply) {
  // One credit gives one slot, so the second request has to go out through slot 0 again.
  Pair pair(1000, 1);
  asio::cancellation_signal cancel;
  auto c = pair.connection;
  UdsOutgoingMessage first;
  first.header.cmd = 1;
  auto dropped = asio::co_spawn(
      base::net_runtime_handle().executor(),
      [c, m = std::move(first)]() mutable -> asio::awaitable<UdsOutcome> { co_return co_await c->request(std::move(m)); },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Once the header has been read, the request is known to be on the wire before it is cancelled.
  const auto head = pair.receive(kUdsHeaderBytes);
  const auto h = parse_uds_header(std::span<const std::uint8_t, kUdsHeaderBytes>(head.data(), kUdsHeaderBytes));
  asio::post(base::net_runtime_handle().executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    (void)dropped.get();
  } catch (const std::exception&) {
  }
  EXPECT_EQ(pair.connection->slot_state(0), 4) << "abandoned while its request is in flight";
  pair.send(frame(UdsFrameHeader{1, 1, false, h.command_id, 0}, {5}));
  ASSERT_TRUE(testing::poll_until([&] { return pair.connection->slot_state(0) == 0; }));
  UdsOutgoingMessage second;
  second.header.cmd = 1;
  auto next = pair.request(std::move(second));
  const auto head2 = pair.receive(kUdsHeaderBytes);
  const auto h2 = parse_uds_header(std::span<const std::uint8_t, kUdsHeaderBytes>(head2.data(), kUdsHeaderBytes));
  // Adding 1 << 16 leaves the low 16 bits alone, so both requests use one slot and still carry
  // different ids.
  EXPECT_EQ(h2.command_id, h.command_id + (1u << 16)) << "the next generation of the same slot";
  pair.send(frame(UdsFrameHeader{1, 1, false, h2.command_id, 0}, {6}));
  const auto got = next.get();
  ASSERT_TRUE(std::holds_alternative<detail::UdsPayload>(got));
  EXPECT_EQ(*std::get<detail::UdsPayload>(got), std::vector<std::uint8_t>{6});
}

TEST(UdsConnection, AFailedWriteClosesTheConnectionAndEndsItsRequests) {
  Pair pair;
  // The connection's writes now fail while its reading side sees no end of stream, so the write
  // alone must bring about the close.
  ASSERT_EQ(::shutdown(pair.peer, SHUT_RD), 0);
  UdsOutgoingMessage m;
  m.header.cmd = 1;
  const auto got = pair.request(std::move(m)).get();
  ASSERT_TRUE(std::holds_alternative<error_set::QuicStatus>(got));
  EXPECT_EQ(std::get<error_set::QuicStatus>(got).code, error_set::QuicStatusCode::Terminated);
  ASSERT_TRUE(testing::poll_until([&] { return pair.connection->closed(); }));
  // A request on a closed connection ends with the same status and leaves slot 0 free.
  const auto after = pair.request(UdsOutgoingMessage{}).get();
  EXPECT_EQ(std::get<error_set::QuicStatus>(after).code, error_set::QuicStatusCode::Terminated);
  EXPECT_EQ(pair.connection->slot_state(0), 0);
}

}  // namespace
}  // namespace vossel::service_link
