// Copies between repositories through the copy stream worker, against the
// host's engine stores.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "channel_handle.hpp"
#include "copy_stream_worker.hpp"
#include "host_fixture.hpp"
#include "storage_fixture.hpp"

namespace vossel::grpc {
namespace {

using vossel::testing::run_await;

// Only the first byte differs between the contexts made here, so context_of(1) is 01 followed by
// fifteen zero bytes, and two calls with different n never name the same context.
storage::Id16 context_of(std::uint8_t n) {
  storage::Id16 c{};
  c[0] = n;
  return c;
}

// A source fragment stored in repository 1 and a session of repository 2.
struct CopySetup {
  // Members are initialised in this order: the client needs the host's URL and the target session
  // needs the client. Destruction runs the other way, so the client is released before the host
  // fixture goes.
  testing::HostFixture fixture;
  std::shared_ptr<transport::StorageTransport> client = testing::stream_client(fixture.host.grpcs_url());
  transport::SessionId target = *run_await(client->open_session(testing::repo(2), ""));
  storage::Address source = testing::address(21);
  transport::Payload payload = testing::bytes(40, 0x42);

  // Runs after the members are ready and stores the fragment through a second session, on
  // repository 1. The target session on repository 2 stays the only one the tests copy into.
  // EXPECT is used because a fatal ASSERT cannot return from a constructor.
  CopySetup() {
    const auto from = *run_await(client->open_session(testing::repo(1), ""));
    EXPECT_TRUE(run_await(client->put(from, source, testing::header_for(40), payload)));
  }
  // A copy keeps the hash of its source and takes the requested context in place of the source's
  // own, so this is the address to read it back from in the target repository.
  storage::Address filed(const storage::Id16& context) const { return storage::Address{source.hash, context}; }
};

TEST(StorageCopy, CopiesLandUnderTheirOwnTargetContexts) {
  CopySetup s;
  s.fixture.host.clear_record();
  // Back to back to two targets: the second is held back until the first
  // was answered, and each caller gets the answer for its own target.
  auto both = run_await([&]() -> asio::awaitable<std::pair<bool, bool>> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs both copies concurrently and waits for both. Errors come back as
    // values, not exceptions, so one failed copy does not cancel the other. The lambda's captures
    // stay valid because the temporary closure lives until run_await has returned.
    auto [a, b] = co_await (s.client->copy(s.target, testing::repo(1), s.source, context_of(1)) &&
                            s.client->copy(s.target, testing::repo(1), s.source, context_of(2)));
    co_return std::pair{a.has_value(), b.has_value()};
  }());
  EXPECT_TRUE(both.first && both.second);
  for (std::uint8_t n : {1, 2}) {
    // Reading each context separately shows that both copies were filed, which two successful
    // answers alone would not. The payload check then compares the bytes behind the pointers, not
    // the pointers.
    auto got = run_await(s.client->get(s.target, s.filed(context_of(n))));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got->payload, *s.payload);
  }
  const auto items = testing::calls_of(s.fixture.host, "Copy/item");
  // Fatal, because the first item is indexed right after.
  ASSERT_EQ(items.size(), 2u);
  // The source repository and a target context of zeros travel as 16 bytes.
  EXPECT_EQ(testing::metadata_of(items[0], "item").substr(0, 32), "00000001000000000000000000000000");
  auto zero = run_await(s.client->copy(s.target, testing::repo(1), s.source, storage::Id16{}));
  EXPECT_TRUE(zero) << zero.error().display();
  // The recorded item ends with the target context, two hexadecimal digits per byte. Thirty-two
  // zeros at the end therefore mean that all 16 zero bytes were sent and not dropped as if no
  // context had been given.
  const auto last = testing::metadata_of(testing::calls_of(s.fixture.host, "Copy/item").back(), "item");
  EXPECT_EQ(last.substr(last.size() - 32), std::string(32, '0'));
}

TEST(StorageCopy, IdenticalCopiesInFlightShareOneItem) {
  CopySetup s;
  s.fixture.host.grpc_fault({{"method", "Copy"}, {"item_delay_ms", 300}, {"count", 1}});
  // This copy goes through before the pair and uses context 7, so it cannot be taken for the same
  // request as the two copies into context 8 below.
  ASSERT_TRUE(run_await(s.client->copy(s.target, testing::repo(1), s.source, context_of(7))));
  // Without this the copy into context 7 would be counted too, and the expected single item would
  // be two.
  s.fixture.host.clear_record();
  auto both = run_await([&]() -> asio::awaitable<std::pair<bool, bool>> {
    using namespace asio::experimental::awaitable_operators;
    // Source repository, source address and target context are all equal here. In the test above
    // only the context differs, and there two items reach the host.
    auto [a, b] = co_await (s.client->copy(s.target, testing::repo(1), s.source, context_of(8)) &&
                            s.client->copy(s.target, testing::repo(1), s.source, context_of(8)));
    co_return std::pair{a.has_value(), b.has_value()};
  }());
  EXPECT_TRUE(both.first && both.second);
  // Both callers were told of success although the host saw a single item, so one answer served
  // the two of them.
  EXPECT_EQ(testing::calls_of(s.fixture.host, "Copy/item").size(), 1u);
}

TEST(StorageCopy, AFailedCopyStillLetsTheHeldBackOneOut) {
  CopySetup s;
  // The setup stores only address 21, so nothing exists in repository 1 under this one.
  const auto absent = testing::address(99);
  // Whole results are returned instead of flags, since the kind of each error is examined below.
  auto both = run_await([&]() -> asio::awaitable<std::pair<TransportResult<void>, TransportResult<void>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (s.client->copy(s.target, testing::repo(1), absent, context_of(1)) &&
                            s.client->copy(s.target, testing::repo(1), absent, context_of(2)));
    co_return std::pair{std::move(a), std::move(b)};
  }());
  ASSERT_FALSE(both.first);
  ASSERT_FALSE(both.second);
  EXPECT_TRUE(both.first.error().is<error_set::NotFound>()) << both.first.error().display();
  EXPECT_TRUE(both.second.error().is<error_set::NotFound>()) << both.second.error().display();
  // Two items mean the second copy was really sent after the first had failed, and did not merely
  // inherit the first one's error.
  EXPECT_EQ(testing::calls_of(s.fixture.host, "Copy/item").size(), 2u);
}

TEST(StorageCopy, PutAndCopyWriteTheirInformationLineOnce) {
  CopySetup s;
  // Created after the setup, so the setup's own put of this same address is not part of the
  // capture and cannot disturb the counts of one.
  testing::LogLines lines;
  // Address 21 spelled out: 21 is 0x15, then 30 zero bytes and 0x77 make the 32-byte hash; after
  // the dash, 0x10 and 15 zero bytes make the context.
  const std::string source = "15" + std::string(60, '0') + "77-10" + std::string(30, '0');
  ASSERT_TRUE(run_await(s.client->put(s.target, s.source, testing::header_for(40), s.payload)));
  EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "Put fragment: " + source), 1u);
  ASSERT_TRUE(run_await(s.client->copy(s.target, testing::repo(1), s.source, context_of(5))));
  // The match is on the whole line. Repository 1 has its 1 in the fourth byte, hence 00000001 and
  // 24 more zeros, while context 5 has it in the first byte, hence 05 and 30 zeros.
  EXPECT_EQ(testing::LogLines::count(base::kLogInfo, "gRPC copy fragment: " + source + " from partition 00000001" +
                                                         std::string(24, '0') + " (target context 05" +
                                                         std::string(30, '0') + ")"),
            1u);
}

// The worker itself, for what the transport interface cannot express (an
// absent or short target context) and for its end.
struct CopyWorkerSetup {
  testing::HostFixture fixture;
  std::shared_ptr<SharedChannel> channel;
  std::shared_ptr<CopyStreamWorker> worker;

  // A short-lived client stores the source fragment in repository 1; afterwards only the channel
  // is kept. The worker is not started here, so that a test can first set a fault on the host.
  CopyWorkerSetup() {
    auto client = testing::stream_client(fixture.host.grpcs_url());
    const auto from = *run_await(client->open_session(testing::repo(1), ""));
    EXPECT_TRUE(run_await(client->put(from, testing::address(21), testing::header_for(40), testing::bytes(40, 1))));
    auto connected = run_await(get_or_connect_channel(fixture.host.grpcs_url(), false));
    EXPECT_TRUE(connected);
    channel = *connected;
  }
  void start() {
    worker = CopyStreamWorker::start(channel->current(), [](::grpc::ClientContext& context) {
      // The target repository is fixed for the whole stream through call metadata, whereas each
      // queued item names its own source repository. The -bin suffix is what lets gRPC carry raw
      // bytes in a metadata value.
      context.AddMetadata("vossel-partition-bin", streams::raw_bytes(testing::repo(2)));
    });
  }
  // Needs start() to have been called. The context is a plain string and the source is optional so
  // that tests can pass an empty or short context, or no source at all.
  TransportResult<void> copy(std::string target_context, std::optional<storage::Address> source) {
    auto slot = worker->queue(CopyQueued{streams::raw_bytes(testing::repo(1)), source, std::move(target_context)});
    auto reply = run_await(CopyStreamWorker::Slot::wait(std::move(slot)));
    // The outer result tells whether the slot was answered at all, the inner one how the copy
    // went. A slot closed without an answer is turned into an error, so callers check a single
    // result.
    if (!reply) return std::unexpected(other_error("slot closed"));
    return *reply;
  }
};

TEST(CopyStreamWorker, EmptyTargetContextFilesUnderTheSourceContext) {
  CopyWorkerSetup s;
  s.start();
  EXPECT_TRUE(s.copy("", testing::address(21)));
  auto client = testing::stream_client(s.fixture.host.grpcs_url());
  const auto target = *run_await(client->open_session(testing::repo(2), ""));
  // Looks in repository 2 under the complete source address, context included, which finds the
  // fragment only if the empty context was replaced by the source's.
  auto got = run_await(client->get(target, testing::address(21)));
  EXPECT_TRUE(got) << got.error().display();
}

TEST(CopyStreamWorker, InvalidRequestsAreRefusedWithoutTraffic) {
  CopyWorkerSetup s;
  s.start();
  s.fixture.host.clear_record();
  // The first context has 15 bytes, one short of 16. The second case leaves the context empty,
  // which is valid by itself, so the absent source alone must cause the refusal.
  for (auto [context, source] : {std::pair{std::string(15, '\1'), std::optional(testing::address(21))},
                                 std::pair{std::string(), std::optional<storage::Address>()}}) {
    auto refused = s.copy(context, source);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "copy: invalid request");
  }
  EXPECT_TRUE(testing::calls_of(s.fixture.host, "Copy/item").empty());
}

TEST(CopyStreamWorker, AStreamEndFailsTheHeldBackCopyToo) {
  CopyWorkerSetup s;
  // Set before start(), so that the fault is in place whenever the worker opens its stream.
  s.fixture.host.grpc_fault({{"method", "Copy"}, {"drop_after", 0}, {"count", 1}});
  s.start();
  // The two contexts differ on purpose: identical requests would share one item, and there would
  // be no second copy to hold back.
  auto first = s.worker->queue(CopyQueued{"", testing::address(21), std::string(16, '\1')});
  auto held = s.worker->queue(CopyQueued{"", testing::address(21), std::string(16, '\2')});
  auto first_reply = run_await(CopyStreamWorker::Slot::wait(std::move(first)));
  // Two checks on purpose: the first slot must have received an answer, and that answer must be a
  // failure.
  ASSERT_TRUE(first_reply);
  ASSERT_FALSE(*first_reply);
  EXPECT_TRUE(first_reply->error().is<error_set::Disconnected>()) << first_reply->error().display();
  // The second copy was held back behind the first, unless the stream had
  // already ended when it was queued: then its slot is closed at once, which
  // callers take as a disconnection too. Either way it is never left waiting.
  auto held_reply = run_await(CopyStreamWorker::Slot::wait(std::move(held)));
  if (held_reply) {
    ASSERT_FALSE(*held_reply);
    EXPECT_TRUE(held_reply->error().is<error_set::Disconnected>()) << held_reply->error().display();
  }
  // Only the first copy reached the host; the held back one was ended without being sent.
  EXPECT_EQ(testing::calls_of(s.fixture.host, "Copy/item").size(), 1u);
}

}  // namespace
}  // namespace vossel::grpc
