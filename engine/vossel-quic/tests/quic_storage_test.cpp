/*
 * Runs the storage commands over QUIC against a real host and checks that what was stored comes
 * back intact. Each test connects, opens a session and passes its id to the commands that follow,
 * and later steps read what earlier ones wrote, so their order matters. Besides the returned
 * values, the tests look at the requests the host recorded and at the statistics the client logs
 * when its connection ends.
 */
#include "vossel/quic/quic_storage_service.hpp"

#include <gtest/gtest.h>

#include "quic_host_fixture.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::quic {
namespace {

using testing::address;
using testing::bytes;
using testing::repository;
using vossel::testing::run_await;

TEST(QuicStorage, IdentifiesOpensSessionsAndMovesFragments) {
  testing::QuicHost h;
  auto client = h.connect();
  ASSERT_TRUE(client);
  auto agent = h.calls("client_identify");
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_NE(testing::field(agent[0], "agent").find('/'), std::string::npos);

  auto first = run_await(client->open_session(repository(1), "corr-1"));
  ASSERT_TRUE(first) << first.error().display();
  // Session ids are given out in order from 1. An empty session key, as used for the second one,
  // is accepted too.
  EXPECT_EQ(*first, 1u);
  auto second = run_await(client->open_session(repository(2), ""));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2u);
  auto starts = h.calls("authorize");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(testing::field(starts[0], "key"), "corr-1");
  EXPECT_EQ(testing::field(starts[0], "token"), "token-1");
  // The context is recorded as hex digits, and repository(1) sets its first byte to 1, so the text
  // has to begin with "01".
  EXPECT_EQ(testing::field(starts[0], "context").substr(0, 2), "01");

  const storage::Fragment header{0, 1000, 1000};
  ASSERT_TRUE(run_await(client->put(*first, address(7), header, bytes(1000, 0x42))));
  auto got = run_await(client->get(*first, address(7)));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->header.size_payload, header.size_payload);
  EXPECT_EQ(got->header.size_content, header.size_content);
  // Payloads are shared pointers, so both sides are dereferenced to compare the bytes and not the
  // pointers.
  EXPECT_EQ(*got->payload, *bytes(1000, 0x42));
  auto alternate = run_await(client->get_alternate(*first, address(7)));
  ASSERT_TRUE(alternate);
  EXPECT_EQ(*alternate->payload, *got->payload);
  auto meta = run_await(client->get_metadata(*first, address(7)));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size_payload, header.size_payload);

  // Absent content is NotFound; a copy files content under another context.
  auto absent = run_await(client->get(*second, address(8)));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is<error_set::NotFound>()) << absent.error().display();
  std::vector<storage::Address> asked{address(7), address(8)};
  std::vector<storage::Address> copied{address(7, 9)};
  // The answers seen in this test are 0 for content held at the asked address, 1 for content held
  // only elsewhere, and 2 for content not found. Here hash 7 is stored in repository 1 with tail
  // 0, while the question is for tail 9 in repository 2, hence 1.
  auto before_copy = run_await(client->query(*second, copied));
  ASSERT_TRUE(before_copy);
  EXPECT_EQ(*before_copy, (std::vector<std::uint8_t>{1})) << "held under another repository: a copy links it";
  // The copy runs on the receiving session and names the source repository and address. Only a new
  // tail is passed, because the hash stays the same.
  ASSERT_TRUE(run_await(client->copy(*second, repository(1), address(7), address(7, 9).tail)));
  auto after = run_await(client->query(*second, copied));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (std::vector<std::uint8_t>{0}));
  auto both = run_await(client->query(*first, asked));
  ASSERT_TRUE(both);
  // The answers follow the order of the question: address 7 is held and address 8 was never
  // stored.
  EXPECT_EQ(*both, (std::vector<std::uint8_t>{0, 2}));
  auto verified = run_await(client->verify(*second, address(7, 9), true));
  ASSERT_TRUE(verified) << verified.error().display();
  EXPECT_FALSE(verified->corrupted);

  ASSERT_TRUE(run_await(client->close_session(*second)));
  // Closing an id that was never given out succeeds as well, so a caller need not know whether the
  // session is still open.
  ASSERT_TRUE(run_await(client->close_session(99)));
  // A closed session's key is not re-issued: its commands fail unsent.
  auto closed = run_await(client->get(*second, address(7, 9)));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "session " + std::to_string(*second) + " is not open");
  run_await(client->terminate());
}

// To the loopback host the client writes datagrams far larger than the
// 1452 bytes of other paths: 1.6 MB up and down are sent in a small share of
// the 1,100 datagrams that size would need, and arrive whole both ways.
TEST(QuicStorage, ALoopbackPeerGetsLargeDatagrams) {
  // The capture is created before the client and has to live past its end, since the line it waits
  // for is written only when the connection closes.
  vossel::testing::LogCapture log(base::kLogInfo);
  testing::QuicHost h;
  auto client = h.connect();
  ASSERT_TRUE(client);
  auto session = run_await(client->open_session(repository(3), "large"));
  ASSERT_TRUE(session) << session.error().display();
  constexpr std::size_t kSize = 200'000;
  const storage::Fragment header{0, kSize, kSize};
  for (std::uint8_t i = 0; i < 8; ++i)
    ASSERT_TRUE(run_await(client->put(*session, address(20 + i), header, bytes(kSize, i))));
  for (std::uint8_t i = 0; i < 8; ++i) {
    auto got = run_await(client->get(*session, address(20 + i)));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got->payload, *bytes(kSize, i));
  }
  // Must come before the search of the log, because terminate is what ends the connection and
  // brings out its statistics.
  run_await(client->terminate());
  const int at = log.find("datagrams_sent: ");
  ASSERT_GE(at, 0) << "the connection's statistics are logged at its end";
  const std::string line = log.lines()[static_cast<std::size_t>(at)].message;
  // 16 is the length of "datagrams_sent: " with its blank, so the text starts at the number;
  // stoull stops at the first character that is not a digit.
  const auto sent = std::stoull(line.substr(line.find("datagrams_sent: ") + 16));
  EXPECT_GT(sent, 0u) << line;
  // In whole numbers, 1,600,000 / 1452 is 1101 and a quarter of that is 275. Staying below it
  // means that the client packed more than 5,800 payload bytes into a datagram on average.
  EXPECT_LT(sent, 8 * kSize / 1452 / 4) << line;
}

TEST(QuicStorage, MutableAndResolvedValues) {
  testing::QuicHost h;
  auto client = h.connect();
  ASSERT_TRUE(client);
  auto session = run_await(client->open_session(repository(3), "m"));
  ASSERT_TRUE(session);
  transport::MutableKey key{};
  key[0] = 9;
  transport::MutableValue value{};
  value.fill(0x11);
  auto none = run_await(client->mutable_load(*session, key, 1));
  ASSERT_TRUE(none) << none.error().display();
  // A key without a value is no error: the call succeeds and the optional inside the result is
  // empty.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(run_await(client->mutable_store(*session, key, value, 1)));
  auto loaded = run_await(client->mutable_load(*session, key, 1));
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, value);
  transport::MutableValue next{};
  next.fill(0x22);
  auto swapped = run_await(client->mutable_cas(*session, key, value, next, 1));
  // The error may be read only if the call failed. The message therefore checks the result first,
  // since the assertion also fails on a success that holds no value.
  ASSERT_TRUE(swapped && swapped->has_value()) << (swapped ? "" : swapped.error().display());

  transport::ResolvedValue resolved{};
  resolved.fill(0x77);
  const storage::Fragment header{0, 64, 64};
  ASSERT_TRUE(run_await(client->put_resolved(*session, resolved, address(5), header, bytes(64, 3))));
  // The lookup takes the hash and tail of the address as separate arguments, and a single answer
  // brings the resolved value, the header and the payload together.
  auto back = run_await(client->get_resolved(*session, address(5).hash, address(5).tail, 0));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->resolved, resolved);
  EXPECT_EQ(back->header.size_payload, header.size_payload);
  EXPECT_EQ(back->payload->size(), 64u);
}

}  // namespace
}  // namespace vossel::quic
