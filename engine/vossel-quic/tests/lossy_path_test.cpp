#include <gtest/gtest.h>

#include <functional>

#include "quic_host_fixture.hpp"
#include "vossel/testing/lossy_relay.hpp"

namespace vossel::quic {
namespace {

using testing::address;
using testing::bytes;
using testing::repository;
using vossel::testing::LossyRelay;
using vossel::testing::run_await;

struct Through {
  std::shared_ptr<transport::StorageTransport> client;
  transport::SessionId session = 0;
};

Through open_through(testing::QuicHost& h, const LossyRelay& relay, QuicStorageOptions options) {
  options.storage_address = relay.url();
  Through t;
  t.client = h.connect(std::move(options));
  if (!t.client) return t;
  auto s = run_await(t.client->open_session(repository(1), "s"));
  EXPECT_TRUE(s) << s.error().display();
  if (s) t.session = *s;
  return t;
}

std::uint32_t size_of(int i) { return 50'000 + static_cast<std::uint32_t>(i) * 7; }

void put_and_read_back(Through& t, int fragments, const std::function<void(int)>& between = {}) {
  for (int i = 0; i < fragments; ++i) {
    if (between) between(i);
    const auto size = size_of(i);
    const auto content = bytes(size, static_cast<std::uint8_t>(i + 1));
    auto put = run_await(
        t.client->put(t.session, address(static_cast<std::uint8_t>(i), 2), storage::Fragment{0, size, size}, content));
    ASSERT_TRUE(put) << i << ": " << put.error().display();
  }
  for (int i = 0; i < fragments; ++i) {
    auto got = run_await(t.client->get(t.session, address(static_cast<std::uint8_t>(i), 2)));
    ASSERT_TRUE(got) << i << ": " << got.error().display();
    EXPECT_EQ(*got->payload, *bytes(size_of(i), static_cast<std::uint8_t>(i + 1))) << i;
  }
}

// One connection through a relay spoiled by `knobs` carries `fragments` puts,
// each sent once, and every one reads back byte for byte.
void carry_through(const LossyRelay::Knobs& knobs, int fragments) {
  testing::QuicHost h;
  LossyRelay relay(static_cast<std::uint16_t>(h.host.quic_port()), knobs);
  auto t = open_through(h, relay, h.options());
  ASSERT_TRUE(t.client);
  put_and_read_back(t, fragments);
  // Loss recovery alone carried it: one connection, every put sent once.
  EXPECT_EQ(h.calls("client_identify").size(), 1u);
  EXPECT_EQ(h.calls("put").size(), static_cast<std::size_t>(fragments));
}

// Dropped, duplicated, reordered and damaged datagrams, in the handshake or
// later, cost time only: every fragment is stored once and reads back byte
// for byte.
TEST(QuicLossyPath, TransfersSurviveASpoiledPath) {
  struct Case {
    const char* name;
    LossyRelay::Knobs knobs;
  } cases[] = {{"drop", {.drop_every = 9}},
               {"duplicate", {.duplicate_every = 3}},
               {"reorder", {.reorder_every = 4}},
               {"truncate", {.truncate_every = 11, .truncate_to = 40}},
               {"truncate-short", {.truncate_every = 6, .truncate_to = 3}},
               {"corrupt-header", {.corrupt_every = 6, .corrupt_at = 3}},
               {"corrupt-body", {.corrupt_every = 5, .corrupt_at = 500}},
               {"server-initial-form", {.corrupt_every = 2, .corrupt_at = 0, .corrupt_once = true}},
               {"server-initial-version", {.corrupt_every = 2, .corrupt_at = 1, .corrupt_once = true}},
               {"client-initial-version", {.corrupt_every = 1, .corrupt_at = 4, .corrupt_once = true}},
               {"second-server-datagram", {.corrupt_every = 3, .corrupt_at = 0, .corrupt_once = true}},
               {"late", {.delay_every = 3, .delay = std::chrono::milliseconds(30)}},
               {"half-late", {.delay_every = 2, .delay = std::chrono::milliseconds(80)}},
               {"first-initial-lost", {.blackout_from = 1, .blackout_to = 1}},
               {"gone-for-a-while", {.blackout_from = 400, .blackout_to = 460}},
               {"all", {.drop_every = 13, .duplicate_every = 5, .reorder_every = 7}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    carry_through(c.knobs, 40);
  }
}

// A slow but working path (long round trips, a low rate and a small queue
// that drops what overflows it) costs time only, even against the shortened
// idle and handshake time-outs: one connection carries every put once, and
// every fragment reads back byte for byte.
TEST(QuicLossyPath, ASlowPathThatKeepsMovingIsNeverFailed) {
  struct Case {
    const char* name;
    LossyRelay::Knobs knobs;
  } cases[] = {{"long-round-trips", {.one_way_delay = std::chrono::milliseconds(150)}},
               {"low-rate", {.bytes_per_second = 400'000}},
               {"both", {.one_way_delay = std::chrono::milliseconds(120), .bytes_per_second = 600'000}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    carry_through(c.knobs, 8);
  }
}

// A client whose source port changes mid-transfer (the host does not follow a
// connection to a new address) stalls until the idle time-out and reconnects,
// with its session issued anew; nothing is lost and no command fails.
TEST(QuicLossyPath, AChangingSourcePortDoesNotFailTheTransfer) {
  testing::QuicHost h;
  LossyRelay relay(static_cast<std::uint16_t>(h.host.quic_port()), {});
  auto t = open_through(h, relay, h.options());
  ASSERT_TRUE(t.client);
  put_and_read_back(t, 30, [&](int i) {
    if (i == 10 || i == 20) relay.switch_port();
  });
  EXPECT_EQ(relay.switches(), 2);
}

// A path that carries nothing ends in a clear loss of the connection within
// the time-outs, never a wait for ever, and a new connection works once the
// path is back.
TEST(QuicLossyPath, ABlackedOutPathFailsCleanlyAndRecovers) {
  testing::QuicHost h;
  LossyRelay relay(static_cast<std::uint16_t>(h.host.quic_port()), {});
  auto options = h.options();
  options.idle_timeout = std::chrono::milliseconds(1'000);
  options.handshake_timeout = std::chrono::milliseconds(500);
  options.reconnect_attempts = 2;
  auto t = open_through(h, relay, options);
  ASSERT_TRUE(t.client);
  relay.blackout(true);
  auto lost = run_await(t.client->get(t.session, address(1)));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is<error_set::Disconnected>()) << lost.error().display();
  EXPECT_EQ(lost.error().display(), "Disconnected from server");
  relay.blackout(false);
  auto again = open_through(h, relay, options);
  ASSERT_TRUE(again.client);
  put_and_read_back(again, 3);
}

}  // namespace
}  // namespace vossel::quic
