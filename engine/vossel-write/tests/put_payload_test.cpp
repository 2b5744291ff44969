// Storing single fragments: the checks, the local presence check, uploads,
// server-side copies, remote failures and merging of concurrent puts.

#include "vossel/write/put_payload.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "vossel/content/fragment_store.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/testing/cancel_during.hpp"
#include "vossel/testing/log_capture.hpp"
#include "write_test_support.hpp"

namespace vossel::write {
namespace {

using test::FakeSession;
using test::ForwardingStore;
using vossel::testing::run_await;

constexpr storage::Partition kPutPartition{1, 2, 3};
constexpr storage::Id16 kPutTail{9, 9};

// The targets it hands out share one store, one session and one set of statistics, so counts add
// up over all puts made through the same fixture. Table-driven tests build a new fixture per case
// so that each starts from zero.
struct PutPayloadFixture {
  std::shared_ptr<ForwardingStore> store = std::make_shared<ForwardingStore>(test::open_memory_store());
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<WriteStatistics> stats = std::make_shared<WriteStatistics>();

  PutTarget target(bool with_session, storage::Partition partition = kPutPartition) const {
    PutTarget t;
    t.store = store;
    t.partition = partition;
    // Without a session the member keeps its default, which is how the tests ask for a put that
    // stays local.
    if (with_session) t.session = session;
    t.statistics = stats;
    t.remote_retry = test::quick_retry();
    return t;
  }
};

// Builds a consistent put: the address hash is the content hash of the bytes, and both header
// sizes equal their length. Tests that need a malformed or special put change fields afterwards.
// The same bytes with another tail give the same hash under a different address, which the
// server-side copy tests depend on.
FragmentPut leaf_put(PutTarget target, const io::Bytes& bytes, storage::Id16 tail = kPutTail) {
  FragmentPut put;
  put.target = std::move(target);
  put.payload = bytes;
  put.address = storage::Address{storage::content_hash(bytes), tail};
  const auto n = static_cast<std::uint32_t>(bytes.size());
  put.header = storage::Fragment{0, n, n};
  return put;
}

// Looks up a single address. A failed lookup is recorded as a test failure, an empty answer is
// not; both return a default ResolvedAddress, so callers can go on to check its fields without
// dereferencing nothing.
store::ResolvedAddress resolve(store::ImmutableStorage& store, const storage::Partition& partition,
                               const storage::Address& address) {
  auto r = run_await(store.resolve_addresses(partition, std::vector<storage::Address>{address}));
  EXPECT_TRUE(r.has_value());
  return r && !r->empty() ? r->front() : store::ResolvedAddress{};
}

TEST(PutPayloadTest, MalformedPutsFailBeforeTheStoreIsTouched) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::uint32_t size_payload;
    bool zero_hash;
    const char* message;
  };
  // Several rows break more than one rule, and the expected message fixes the order of the checks.
  // An empty payload with size_payload 10 is also a length mismatch, yet the zero-size message
  // wins. One byte with size_payload 262145 is a mismatch too, but the threshold is reported. The
  // mismatch message is left for 100 bytes against 99, where nothing else is wrong.
  const Case cases[] = {
      {"zero hash", 10, 10, true, "zero size or zero hash buffers can not be stored"},
      {"empty payload", 0, 10, false, "zero size or zero hash buffers can not be stored"},
      {"zero size_payload", 10, 0, false, "zero size or zero hash buffers can not be stored"},
      {"over the threshold", 1, 262145, false,
       "fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on store_fragment"},
      {"length mismatch", 100, 99, false, "store_fragment buffer length mismatch: buffer 100 vs size_payload 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutPayloadFixture f;
    FragmentPut put = leaf_put(f.target(false), test::noise(c.payload, 1));
    // Overrides the matching size that leaf_put filled in; without this the mismatch and threshold
    // rows would be valid puts.
    put.header.size_payload = c.size_payload;
    if (c.zero_hash) put.address.hash = storage::Hash32{};
    auto result = run_await(store_put_payload(std::move(put)));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display().find(c.message), std::string::npos) << result.error().display();
    EXPECT_EQ(f.store->puts, 0);
    // A rejected put is not even counted as requested, so the checks have to come before the
    // statistics as well as before the store.
    EXPECT_EQ(f.stats->get(WriteCounter::PutsRequested), 0u);
  }
  // The threshold itself is allowed.
  PutPayloadFixture f;
  // Together with the 262145 row this pins the limit from both sides: 262144 bytes pass, one more
  // fails.
  auto ok = run_await(store_put_payload(leaf_put(f.target(false), test::noise(262144, 2))));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_TRUE(ok->payload_present);
}

// Makes the same put twice without a session. The first stores the fragment, the second must be
// answered by the local presence check, and the counters at the end tell the two apart.
TEST(PutPayloadTest, LocalOnlyPutIsCompressedStoredOnceAndThenNeedsNoWork) {
  PutPayloadFixture f;
  const io::Bytes bytes = test::repetitive(50000);
  auto first = run_await(store_put_payload(leaf_put(f.target(false), bytes)));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(first->payload_present);
  EXPECT_FALSE(first->evictable);
  EXPECT_FALSE(first->known_locally);
  // The content size stays at the 50000 bytes handed in, although what reaches the store is
  // compressed.
  EXPECT_EQ(first->size_content, 50000u);
  ASSERT_EQ(f.store->puts, 1);
  // The put's own header carried no flags, so the compressed mark seen by the store was added on
  // the way there.
  EXPECT_TRUE(storage::is_compressed(f.store->put_headers()[0]));
  EXPECT_EQ(f.store->put_headers()[0].flags & storage::kFlagEvictable, 0u);

  auto second = run_await(store_put_payload(leaf_put(f.target(false), bytes)));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->known_locally);
  EXPECT_TRUE(second->payload_present);
  EXPECT_EQ(f.store->puts, 1) << "a stored fragment is not written again";
  EXPECT_EQ(f.stats->get(WriteCounter::PutsRequested), 2u);
  EXPECT_EQ(f.stats->get(WriteCounter::PutsNoWork), 1u);
  // Stays at one after two puts: the second ends at the presence check and never gets as far as a
  // batch. The requested counters are raised earlier, so they do include it: two puts of 50000
  // bytes give 100000 leaf bytes.
  EXPECT_EQ(f.stats->get(WriteCounter::BatchesWithoutSession), 1u);
  EXPECT_EQ(f.stats->get(WriteCounter::LocalPutsWithPayload), 1u);
  EXPECT_EQ(f.stats->get(WriteCounter::LeafBytesRequested), 100000u);
}

// A store that never throttles takes the put's own buffer; one that may is
// handed a copy, so a put it asked to slow down is repeated with the same
// bytes. A handed-over buffer cannot be sent again: a SlowDown from a store
// that said it never throttles fails the put instead of storing nothing.
TEST(PutPayloadTest, LocalPutHandsOverItsBufferOnlyToAStoreThatNeverThrottles) {
  struct Case {
    const char* name;
    bool throttles;
    int slow_downs;
    bool stored;
    int puts;
  };
  // The number of store calls follows from the slow-downs only if the put is repeated: two
  // refusals and the accepted put make 3. In the last row the single refused call is also the
  // final one.
  const Case cases[] = {
      {"never throttles", false, 0, true, 1},
      {"may throttle, repeated after two slow-downs", true, 2, true, 3},
      {"never throttles but asks to slow down", false, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutPayloadFixture f;
    f.store->throttles = c.throttles;
    f.store->slow_down_puts = c.slow_downs;
    const io::Bytes bytes = test::noise(70000, 5);  // stored as it is
    const auto address = storage::Address{storage::content_hash(bytes), kPutTail};
    auto result = run_await(store_put_payload(leaf_put(f.target(false), bytes)));
    EXPECT_EQ(f.store->puts, c.puts);
    // Checked for every attempt, refused ones included: a repeat sent from a buffer already given
    // away would show up here as a length other than 70000.
    for (const std::size_t length : f.store->put_lengths()) EXPECT_EQ(length, bytes.size());
    if (!c.stored) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is<error_set::SlowDown>()) << result.error().display();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(f.stats->get(WriteCounter::LocalPayloadBytes), bytes.size());
    // Reading the fragment back shows that the accepted attempt stored the content itself and not
    // just a buffer of the right length.
    auto got = run_await(f.store->get_fragment(kPutPartition, address));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->payload, bytes);
  }
}

TEST(PutPayloadTest, UploadMarksTheLocalEntryEvictable) {
  struct Case {
    bool wanted;
    bool present;
  };
  // The flag decides only whether the payload is kept locally. The upload, the evictable mark and
  // the counts of one session put and one store put are the same in both cases.
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.wanted);
    PutPayloadFixture f;
    FragmentPut put = leaf_put(f.target(true), test::noise(3000, 3));
    put.local_payload_wanted = c.wanted;
    // Taken before the put is moved into the call below; the lookup afterwards still needs it.
    const auto address = put.address;
    auto result = run_await(store_put_payload(std::move(put)));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(result->evictable);
    EXPECT_EQ(result->payload_present, c.present);
    EXPECT_EQ(f.session->puts, 1);
    // The entry must match in full even when no payload was kept, since it alone lets the second
    // put below find that nothing is left to do.
    const auto entry = resolve(*f.store, kPutPartition, address);
    EXPECT_EQ(entry.level, storage::MatchLevel::MatchFull);
    EXPECT_NE(entry.data.flags & storage::kFlagEvictable, 0u);
    EXPECT_EQ(entry.payload_present, c.present);
    EXPECT_EQ(f.stats->get(WriteCounter::Uploads), 1u);
    EXPECT_EQ(f.stats->get(WriteCounter::UploadedBytes), 3000u);
    // Each local put falls under one of two counters, depending on whether it wrote the payload or
    // just the entry.
    EXPECT_EQ(f.stats->get(c.present ? WriteCounter::LocalPutsWithPayload : WriteCounter::LocalPutsEntryOnly), 1u);

    // Present (or not wanted) and evictable: nothing is uploaded or rewritten.
    FragmentPut again = leaf_put(f.target(true), test::noise(3000, 3));
    again.local_payload_wanted = c.wanted;
    auto second = run_await(store_put_payload(std::move(again)));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->evictable);
    EXPECT_TRUE(second->known_locally);
    EXPECT_EQ(f.session->puts, 1);
    EXPECT_EQ(f.store->puts, 1);
  }
}

TEST(PutPayloadTest, ResolvedHashUploadsThroughTheResolvedPutEvenWhenTracked) {
  PutPayloadFixture f;
  auto tracker = std::make_shared<WriteTracker>();
  FragmentPut put = leaf_put(f.target(true), test::noise(800, 12));
  put.target.tracker = tracker;
  // Setting this hash is what selects the other upload path. The tracker is attached as well, to
  // show that the hash takes precedence over it.
  put.resolved_hash = storage::Hash32{5};
  auto result = run_await(store_put_payload(std::move(put)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_TRUE(result->resolved_stored);
  EXPECT_TRUE(result->evictable);
  // The two counters tell the paths apart: the resolved put goes through the transport, and the
  // session's ordinary put must not be called besides.
  EXPECT_EQ(f.session->transport->resolved_puts, 1);
  EXPECT_EQ(f.session->puts, 0);
  EXPECT_EQ(tracker->core()->pending(), 0u) << "a put with a resolved hash is never tracked";
}

// Resolving the session is part of the retried step: a SlowDown there waits
// and tries again like one from the put itself.
TEST(PutPayloadTest, ResolvedPutRetriesASessionThatAsksToSlowDown) {
  PutPayloadFixture f;
  f.session->slow_acquires = 2;
  FragmentPut put = leaf_put(f.target(true), test::noise(900, 13));
  put.resolved_hash = storage::Hash32{6};
  auto result = run_await(store_put_payload(std::move(put)));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Two throttled acquires and the one that succeeds make three. The put follows only the last of
  // them, so the transport sees a single request.
  EXPECT_EQ(f.session->acquires, 3);
  EXPECT_EQ(f.session->transport->resolved_puts, 1);
  EXPECT_TRUE(result->resolved_stored);
  EXPECT_TRUE(result->evictable);
  EXPECT_EQ(f.stats->get(WriteCounter::Uploads), 1u);
}

// Failing to reach the server is not an error for the caller as long as the local store took the
// fragment. The put succeeds, and the loss shows only in the missing evictable mark and the
// NotMadeDurable counter.
TEST(PutPayloadTest, RemoteFailuresLeaveANonEvictableLocalCopy) {
  struct Case {
    const char* name;
    std::function<session::TransportResult<void>(const session::PutRequest&)> on_put;
    int attempts;
  };
  const Case cases[] = {
      {"refused", [](const session::PutRequest&) -> session::TransportResult<void> {
         return std::unexpected(session::TransportError::internal("quota exceeded"));
       }, 1},
      {"always slow down", [](const session::PutRequest&) -> session::TransportResult<void> {
         return std::unexpected(test::slow_down());
       }, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutPayloadFixture f;
    f.session->on_put = c.on_put;
    FragmentPut put = leaf_put(f.target(true), test::noise(5000, 4));
    const auto address = put.address;
    auto result = run_await(store_put_payload(std::move(put)));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_FALSE(result->evictable);
    EXPECT_TRUE(result->payload_present);
    // A refusal is final after one attempt, while throttling is repeated until the retries run
    // out: the first attempt and 60 retries make 61.
    EXPECT_EQ(f.session->puts, c.attempts);
    const auto entry = resolve(*f.store, kPutPartition, address);
    EXPECT_TRUE(entry.payload_present);
    // The local copy is the only one here, so it must not carry the mark that uploaded fragments
    // get.
    EXPECT_EQ(entry.data.flags & storage::kFlagEvictable, 0u);
    EXPECT_EQ(f.stats->get(WriteCounter::NotMadeDurable), 1u);
  }
}

// The server answers every upload, or every copy, SlowDown and the wait after
// the first lasts an hour unless cancelled. Cancelled in it, the put sends no
// further upload or copy and keeps the fragment local, as after a refusal.
TEST(PutPayloadTest, CancellingDuringARemoteSlowDownWaitKeepsTheFragmentLocal) {
  const struct {
    const char* name;
    bool held_under_another_tail;  // the copy is asked first, not the upload
  } cases[] = {{"upload", false}, {"copy", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutPayloadFixture f;
    const io::Bytes bytes = test::noise(3000, 7);
    if (c.held_under_another_tail) {
      // The first put under tail 1 leaves the content known locally and on the server, so the
      // later put under tail 2 begins with a copy request. It has to succeed before the throttling
      // handlers below are installed.
      ASSERT_TRUE(run_await(store_put_payload(leaf_put(f.target(true), bytes, storage::Id16{1}))).has_value());
    }
    const int puts_before = f.session->puts;
    f.session->on_put = [](const session::PutRequest&) -> session::TransportResult<void> {
      return std::unexpected(test::slow_down());
    };
    f.session->on_copy = [](const session::CopyRequest&) -> session::TransportResult<void> {
      return std::unexpected(test::slow_down());
    };
    PutTarget target = f.target(true);
    // The wait of 3'600'000 milliseconds is one hour, far longer than the test should run. A
    // second request would therefore mean that the cancelled wait was taken as a reason to try
    // again.
    target.remote_retry = base::RetryState{3'600'000, 3'600'000, 0, 10, 0.5f};
    FragmentPut put = leaf_put(target, bytes, storage::Id16{2});
    const auto address = put.address;
    // Counts uploads and copies together but leaves out the upload that prepared the copy case. It
    // is thus 1 after the first throttled request in both cases, and a copy followed by a fallback
    // upload would make it 2.
    const auto asked = [&] { return f.session->puts - puts_before + f.session->copies; };
    auto run = vossel::testing::cancel_during(
        false, [&] { return store_put_payload(std::move(put)); }, [&] { return asked() == 1; },
        [&] { return asked() > 1; });
    ASSERT_TRUE(run.paused);
    ASSERT_TRUE(run.ended);
    ASSERT_FALSE(run.escaped);
    ASSERT_TRUE(run.outcome.has_value());
    // Cancellation must end in an ordinary successful result, neither an exception nor an error,
    // because the fragment is still stored locally.
    ASSERT_TRUE(run.outcome->has_value()) << run.outcome->error().display();
    EXPECT_FALSE((*run.outcome)->evictable);
    EXPECT_TRUE((*run.outcome)->payload_present);
    EXPECT_EQ(asked(), 1);
    EXPECT_EQ(f.session->copies, c.held_under_another_tail ? 1 : 0);
    const auto entry = resolve(*f.store, kPutPartition, address);
    EXPECT_TRUE(entry.payload_present);
    EXPECT_EQ(entry.data.flags & storage::kFlagEvictable, 0u);
  }
}

TEST(PutPayloadTest, FragmentHeldUnderAnotherTailIsCopiedOnTheServer) {
  struct Case {
    const char* name;
    std::function<session::TransportResult<void>(const session::CopyRequest&)> on_copy;
    bool evictable;
    int uploads;
  };
  // A refused copy and a throttled one end differently. After a refusal the fragment is uploaded
  // instead and becomes evictable. After lasting throttling no upload is tried, and the fragment
  // stays local and not evictable.
  const Case cases[] = {
      {"copied", nullptr, true, 0},
      {"refused", [](const session::CopyRequest&) -> session::TransportResult<void> {
         return std::unexpected(session::TransportError::internal("no such source"));
       }, true, 1},
      {"throttled", [](const session::CopyRequest&) -> session::TransportResult<void> {
         return std::unexpected(test::slow_down());
       }, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutPayloadFixture f;
    const io::Bytes bytes = test::noise(4000, 5);
    // The server got it once, under another tail.
    ASSERT_TRUE(run_await(store_put_payload(leaf_put(f.target(true), bytes, storage::Id16{1}))).has_value());
    ASSERT_EQ(f.session->puts, 1);
    f.session->on_copy = c.on_copy;
    FragmentPut put = leaf_put(f.target(true), bytes, storage::Id16{2});
    auto result = run_await(store_put_payload(std::move(put)));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // True although tail 2 has never been stored: the same content held under tail 1 is enough.
    EXPECT_TRUE(result->known_locally);
    EXPECT_EQ(result->evictable, c.evictable);
    // Only a lower bound, because the throttled case repeats its copy request.
    EXPECT_GE(f.session->copies, 1);
    // The leading 1 is the preparing upload under tail 1, which the rows do not count.
    EXPECT_EQ(f.session->puts, 1 + c.uploads);
    // Counts completed copies only; the rows with a handler are those where the server turns the
    // copy down.
    EXPECT_EQ(f.stats->get(WriteCounter::ServerCopies), c.on_copy ? 0u : 1u);
  }
}

TEST(PutPayloadTest, OnlyACopyTheServerAnsweredIsLogged) {
  struct Case {
    const char* name;
    session::ConnectionStatus status;
    std::function<session::TransportResult<void>(const session::CopyRequest&)> on_copy;
    int copies;
    int uploads;
    const char* logged;  // null: no copy line at all
    std::optional<session::TransportError> unopenable{};
  };
  // The copies column shows whether the server was asked at all. In the last three rows it is 0,
  // so there must be no log line, and the put goes straight to the upload. Of the 61 attempts in
  // the throttled rows, the first is the original request and 60 are the retries named in the log
  // text.
  const Case cases[] = {
      {"refused by the server", session::ConnectionStatus::Connected,
       [](const session::CopyRequest&) -> session::TransportResult<void> {
         return std::unexpected(session::TransportError::internal("no such source"));
       }, 1, 1, " refused (no such source)"},
      {"throttled", session::ConnectionStatus::Connected,
       [](const session::CopyRequest&) -> session::TransportResult<void> {
         return std::unexpected(test::slow_down());
       }, 61, 0, " still throttled after 60 retries"},
      {"not connected", session::ConnectionStatus::Disconnected, nullptr, 0, 1, nullptr},
      // A session that cannot be opened never asked the server: no copy, no
      // line, and the upload is still tried (and retried while throttled).
      {"session cannot be opened", session::ConnectionStatus::Connecting, nullptr, 0, 1, nullptr,
       session::TransportError::make(error_set::NotAuthenticated{})},
      {"session opening throttled", session::ConnectionStatus::Connecting, nullptr, 0, 61, nullptr, test::slow_down()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutPayloadFixture f;
    const io::Bytes bytes = test::noise(4000, 6);
    ASSERT_TRUE(run_await(store_put_payload(leaf_put(f.target(true), bytes, storage::Id16{1}))).has_value());
    f.session->on_copy = c.on_copy;
    // Changed only after the preparing put, which needs a working session to get the content onto
    // the server.
    f.session->status = c.status;
    f.session->unopenable = c.unopenable;
    FragmentPut put = leaf_put(f.target(true), bytes, storage::Id16{2});
    // The part of the line that is the same for every outcome, naming the hash, the new tail and
    // the partition. Each row adds its own ending.
    const std::string copy_line = "Copy of " + storage::hex_text(put.address.hash) + " into context " +
                                  storage::hex_text(storage::Id16{2}) + " from partition " +
                                  storage::hex_text(kPutPartition);
    testing::LogCapture capture(base::kLogInfo, kWriteLogTarget);
    auto result = run_await(store_put_payload(std::move(put)));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(f.session->copies, c.copies);
    EXPECT_EQ(f.session->puts, 1 + c.uploads);
    if (c.logged != nullptr) {
      EXPECT_EQ(capture.count(copy_line + c.logged), 1u) << ::testing::PrintToString(capture.texts());
    }
    // Matches on the opening words alone, so it also catches a copy line with an unexpected
    // ending. The exact match above could not show that such an extra line is absent.
    EXPECT_EQ(capture.count("Copy of "), c.logged != nullptr ? 1u : 0u) << ::testing::PrintToString(capture.texts());
  }
}

// The store serves its bytes unchecked: damaged ones are neither sent to the
// server nor kept, whatever form they are stored in.
TEST(PutPayloadTest, DamagedStoredBytesAreReplacedByTheWrittenContent) {
  struct Case {
    const char* name;
    io::Bytes bytes;
    std::uint32_t flags;
    std::uint64_t size_content;  // 0: the payload's length
    bool wanted;                 // the rewrite kept locally beside the server's copy
  };
  const Case cases[] = {
      {"plain leaf", test::noise(4000, 21), 0, 0, true},
      {"fragment list", test::noise(4000, 22), storage::kFragmentFlagFragmented, 1000000, true},
      {"compressed leaf", test::repetitive(50000), 0, 0, true},
      {"plain leaf not wanted locally", test::noise(4000, 23), 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutPayloadFixture f;
    // Used twice per case with the same address: first without a session to fill the store, then
    // with one for the put under test.
    auto make_put = [&](bool with_session) {
      FragmentPut put = leaf_put(f.target(with_session), c.bytes);
      put.header.flags = c.flags;
      // For the fragment list the content size of 1000000 is far above the 4000 payload bytes, so
      // the two sizes must not be mixed up when the payload is verified or rewritten.
      if (c.size_content != 0) put.header.size_content = c.size_content;
      put.local_payload_wanted = with_session && c.wanted;
      return put;
    };
    const storage::Address address = make_put(false).address;
    ASSERT_TRUE(run_await(store_put_payload(make_put(false))).has_value());
    auto stored = run_await(f.store->get_fragment(kPutPartition, address));
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    store::StoredFragment damaged = std::move(*stored);
    // XOR with a nonzero value always changes the byte, and the length stays the same, so a size
    // comparison cannot detect the damage. In the compressed case the flipped byte lies in the
    // compressed form.
    damaged.payload[damaged.payload.size() / 2] ^= 0x5a;
    // Installed after the undamaged fragment was read above. The lambda refers to the local
    // variable, which outlives the put made below.
    f.store->serve = [&](const storage::Address&) { return std::optional<store::StoredFragment>(damaged); };
    io::Bytes uploaded;
    f.session->on_put = [&](const session::PutRequest& request) -> session::TransportResult<void> {
      uploaded.assign(request.payload.begin(), request.payload.end());
      // An upload may arrive compressed. It is decoded first, so that the comparison is always
      // between contents and does not depend on the form that was sent.
      if (storage::is_compressed(request.header)) {
        auto decoded = storage::decompress_fragment(request.header, std::as_bytes(request.payload));
        if (!decoded) return std::unexpected(session::TransportError::internal("undecodable upload"));
        const auto* first = reinterpret_cast<const std::uint8_t*>(decoded->payload.data());
        uploaded.assign(first, first + decoded->payload.size());
      }
      return {};
    };
    testing::LogCapture capture(base::kLogError, kWriteLogTarget);
    auto result = run_await(store_put_payload(make_put(true)));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(f.session->puts, 1);
    EXPECT_EQ(uploaded, c.bytes) << "the server gets the written content";
    EXPECT_EQ(f.store->forced_puts, 1) << "the damaged local bytes are rewritten";
    // Expected in the row that did not want a local payload too: the rewrite that replaces damaged
    // bytes keeps the payload there as well.
    EXPECT_TRUE(result->payload_present && result->evictable);
    EXPECT_EQ(capture.count("Stored payload of " + storage::address_text(address)), 1u);
  }
}

TEST(PutPayloadTest, ConcurrentPutsWithASessionAreMergedIntoOneStore) {
  PutPayloadFixture f;
  // With the gate closed the leader stays inside its upload, which keeps its put in flight while
  // the second one arrives. Otherwise the first could finish early, and the second would simply
  // find the fragment stored.
  f.session->put_gate.close();
  const io::Bytes bytes = test::noise(2000, 6);
  asio::io_context ctx;
  std::optional<std::expected<FragmentWriteResult, StorageError>> results[2];
  // Both puts share a context driven by this thread, and the first one spawned becomes the leader.
  // A slot stays empty until its put ends, so an empty slot means the put is still waiting.
  for (auto& slot : results) {
    asio::co_spawn(ctx, store_put_payload(leaf_put(f.target(true), bytes)),
                   [&slot](std::exception_ptr, std::expected<FragmentWriteResult, StorageError> r) {
                     slot.emplace(std::move(r));
                   });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline makes a put that never reaches the upload fail at the check below instead of
  // hanging the test.
  while (f.session->puts < 1 && std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(f.session->puts, 1);
  // Runs whatever is still ready, giving the second put the chance to reach its wait before the
  // slots are examined.
  ctx.poll();
  EXPECT_FALSE(results[0].has_value() || results[1].has_value()) << "the follower waits for the leader";
  f.session->put_gate.open();
  ctx.run();
  ASSERT_TRUE(results[0] && results[1]);
  ASSERT_TRUE(results[0]->has_value() && results[1]->has_value());
  EXPECT_EQ(f.session->puts, 1);
  EXPECT_EQ(f.store->puts, 1);
  EXPECT_TRUE((*results[0])->evictable && (*results[1])->evictable);
  // The follower sent and stored nothing itself; it reports the fragment as known because the
  // leader has stored it.
  EXPECT_TRUE((*results[1])->known_locally);
}

// A follower must not report the fragment stored when its leader failed to
// store it: it stores the fragment itself.
TEST(PutPayloadTest, FollowerOfAFailedLeaderStoresTheFragmentItself) {
  PutPayloadFixture f;
  f.session->put_gate.close();
  // Every upload is refused, the follower's included, so success can come only from the local
  // store.
  f.session->on_put = [](const session::PutRequest&) -> session::TransportResult<void> {
    return std::unexpected(session::TransportError::internal("quota exceeded"));
  };
  f.store->slow_down_puts = 1;  // the leader's local put fails, the store never repeats it
  const io::Bytes bytes = test::noise(3000, 8);
  const storage::Address address{storage::content_hash(bytes), kPutTail};
  asio::io_context ctx;
  std::optional<std::expected<FragmentWriteResult, StorageError>> results[2];
  for (auto& slot : results) {
    asio::co_spawn(ctx, store_put_payload(leaf_put(f.target(true), bytes)),
                   [&slot](std::exception_ptr, std::expected<FragmentWriteResult, StorageError> r) {
                     slot.emplace(std::move(r));
                   });
  }
  ASSERT_TRUE(vossel::testing::poll_until(ctx, [&] { return f.session->puts >= 1; }));
  ctx.poll();
  ASSERT_FALSE(results[0] || results[1]) << "the follower waits for the leader";
  f.session->put_gate.open();
  ctx.run();
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_FALSE(results[0]->has_value()) << "the leader's local put failed";
  ASSERT_TRUE(results[1]->has_value()) << (*results[1]).error().display();
  EXPECT_TRUE((*results[1])->payload_present);
  // The leader's refused put and the follower's own. A count of 1 would mean the follower had
  // relied on the leader's outcome.
  EXPECT_EQ(f.store->puts, 2);
  const auto entry = resolve(*f.store, kPutPartition, address);
  EXPECT_EQ(entry.level, storage::MatchLevel::MatchFull);
  EXPECT_TRUE(entry.payload_present);
}

TEST(PutPayloadTest, ReleasingALeaseBumpsTheWriteGenerationAndWakesFollowers) {
  const storage::Address address{storage::content_hash(test::noise(10, 7)), kPutTail};
  // Only the address of this int matters: it stands for the store in the key and nothing is read
  // through it.
  const int store_identity = 0;
  // The first insert for a key gets the lease; a second one made while it is held gets the shared
  // entry to wait on.
  auto first = insert_inflight_put(&store_identity, kPutPartition, address);
  ASSERT_TRUE(std::holds_alternative<InflightLease>(first));
  auto second = insert_inflight_put(&store_identity, kPutPartition, address);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<InflightEntry>>(second));
  auto entry = std::get<std::shared_ptr<InflightEntry>>(second);
  EXPECT_EQ(find_inflight_put(&store_identity, kPutPartition, address), entry);
  // Read while the put is in flight, so the step of exactly one is caused by the release and not
  // by the insert.
  const std::uint64_t before = write_generation(address.hash);
  std::get<InflightLease>(first).release();
  EXPECT_EQ(write_generation(address.hash), before + 1);
  // The release also takes the entry out of the registry, but the shared pointer held here keeps
  // it valid for followers that still look at it.
  EXPECT_TRUE(entry->done.load());
  EXPECT_EQ(find_inflight_put(&store_identity, kPutPartition, address), nullptr);
  // A follower that starts waiting only after the release must return at once, as no further
  // wake-up will come.
  EXPECT_TRUE(run_await(wait_inflight_release(*entry)));
  // Another store's key is independent.
  const int other_store = 0;
  // Both ints hold 0, but they are separate objects with different addresses, so this insert gets
  // a lease of its own.
  auto other = insert_inflight_put(&other_store, kPutPartition, address);
  EXPECT_TRUE(std::holds_alternative<InflightLease>(other));
}

}  // namespace
}  // namespace vossel::write
