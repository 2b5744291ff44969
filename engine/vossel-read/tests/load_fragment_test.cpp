/*
 * Runs load_fragment and store_get_with_retry against an in-memory store and peer, and checks the
 * result together with the traffic behind it, as counted by the fakes. Each test scripts content
 * or failures into a Fixture first and then takes a ReadContext that shares those fakes by
 * pointer. Plain cases run to their end through load. The concurrent and cancelled cases drive an
 * io_context or cancel_during instead, because they must act while a read is parked at a known
 * point. The counts tell apart reads that return the same bytes by different routes.
 */
#include "vossel/read/load_fragment.hpp"

#include <gtest/gtest.h>

#include "vossel/storage/integrity_errors.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <string>

#include "read_fakes.hpp"
#include "vossel/read/pending_puts.hpp"
#include "vossel/storage/compression.hpp"
#include "vossel/testing/cancel_during.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::read {
namespace {

using test::bytes_of;
using test::FakeSession;
using test::FakeStore;
using test::FakeTransport;

storage::Partition partition_of(std::uint8_t b) {
  storage::Partition p;
  p.fill(b);
  return p;
}

// Contexts made from one fixture share its store and transport, so call counts add up over all of
// them. Settings belong to the returned copy: changing them for one read leaves the next context
// untouched.
struct Fixture {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  storage::Partition partition = partition_of(1);

  ReadContext context(bool with_peer = true) const {
    ReadContext c;
    c.store = store;
    c.partition = partition;
    if (with_peer) c.peer = std::make_shared<FakeSession>(transport);
    // Waits of a millisecond or two keep tests that really retry short. The limit of 60 retries is
    // what the count of 61 store gets further down depends on.
    c.retry = SlowDownRetry{.first_delay_ms = 1, .max_delay_ms = 2, .max_retries = 60, .jitter = 0.5f};
    return c;
  }
};

// Returns only when the read has ended, so it can't serve a test that has to act while the read is
// parked.
LoadResult load(ReadContext c, storage::Address a) { return testing::run_await(load_fragment(std::move(c), a)); }

// Both sizes in the header match the content, so the header itself is consistent. Nothing ties the
// content to an address: a test serves wrong bytes by passing content that hashes to something
// else.
session::RemoteFragment remote_plain(const std::vector<std::uint8_t>& content, std::uint32_t extra_flags = 0) {
  return session::RemoteFragment{storage::Fragment{extra_flags, static_cast<std::uint32_t>(content.size()),
                                                   content.size()},
                                 content};
}

TEST(LoadFragment, ZeroHashIsEmptyContentWithoutLookups) {
  Fixture f;
  storage::Address zero;
  // The tail is filled with nonzero bytes to show that the hash alone decides; an all-zero address
  // would not prove that.
  zero.tail.fill(9);
  auto r = load(f.context(), zero);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header, storage::Fragment{});
  EXPECT_TRUE(r->payload.empty());
  EXPECT_EQ(f.store->gets(), 0);
  EXPECT_EQ(f.transport->gets(), 0);
}

TEST(LoadFragment, LocalHitNeverAsksThePeer) {
  Fixture f;
  const auto content = bytes_of("held locally");
  const auto a = test::address_for(content);
  // The entry goes under the fixture's own partition, which context() also passes on. The fake
  // looks up by partition and address together, so an entry under another partition would be a
  // miss.
  f.store->set(f.partition, a, {test::plain_header(content.size()), content});
  auto r = load(f.context(), a);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->payload, content);
  EXPECT_EQ(f.transport->gets(), 0);
}

TEST(LoadFragment, CompressedLeavesDecodeOrComeBackAsStored) {
  std::vector<std::uint8_t> content(50000);
  // The bytes repeat every 13 positions, which gives both codecs something to shrink.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 13);
  // The address comes from the uncompressed content, although the store will hold the compressed
  // bytes under it.
  const auto a = test::address_for(content);
  for (auto mode : {storage::CompressionMode::Zstd, storage::CompressionMode::Lz4}) {
    for (bool decode : {true, false}) {
      Fixture f;
      std::span<const std::byte> raw(reinterpret_cast<const std::byte*>(content.data()), content.size());
      auto c = storage::compress_fragment(test::plain_header(content.size()), raw, mode);
      ASSERT_TRUE(c);
      std::vector<std::uint8_t> stored(c->payload.size());
      std::memcpy(stored.data(), c->payload.data(), stored.size());
      f.store->set(f.partition, a, {c->header, stored});
      // With no peer in the context, a local entry that failed to decode could not be covered up
      // by a fetch.
      auto ctx = f.context(false);
      ctx.settings.decode = decode;
      auto r = load(ctx, a);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->payload, decode ? content : stored);
      // Both sides are bools: with decode on, the masked flag bits must all be clear; with decode
      // off, at least one must still be set, so that the caller can tell that the payload is as
      // stored.
      EXPECT_EQ((r->header.flags & 0xfe) == 0, decode);
    }
  }
}

TEST(LoadFragment, MissFetchesFromThePeerAndCachesPerMode) {
  struct Case {
    CacheMode mode;
    bool no_cache;
    std::uint32_t remote_flags;
    bool cached;
    bool force;
  };
  // The first three rows vary the mode alone. The fourth shows no_cache winning over Cache, and
  // the last two differ only in the flags the peer sends, which decide the caching under
  // OnlyMarked.
  const Case cases[] = {
      {CacheMode::Cache, false, 0, true, false},
      {CacheMode::Overwrite, false, 0, true, true},
      {CacheMode::None, false, 0, false, false},
      {CacheMode::Cache, true, 0, false, false},
      {CacheMode::OnlyMarked, false, 0, false, false},
      {CacheMode::OnlyMarked, false, 0x10000, true, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    Fixture f;
    // Each case gets its own text and so its own address. The increment happens here, so the index
    // printed by a failing put count below is one higher than the row: the first row prints 1.
    const auto content = bytes_of("from the peer #" + std::to_string(index++));
    const auto a = test::address_for(content);
    f.transport->serve(a, remote_plain(content, c.remote_flags));
    auto ctx = f.context();
    ctx.settings.cache_mode = c.mode;
    ctx.settings.no_cache = c.no_cache;
    const auto fetched_before = bytes_fetched_from_peer();
    auto r = load(ctx, a);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->payload, content);
    EXPECT_EQ(f.transport->gets(), 1);
    // The counter takes no context and is not reset between cases, so only its growth across this
    // load is compared with the content size.
    EXPECT_GE(bytes_fetched_from_peer() - fetched_before, content.size());
    const auto puts = f.store->puts();
    ASSERT_EQ(puts.size(), c.cached ? 1u : 0u) << index;
    if (c.cached) {
      EXPECT_EQ(puts[0].address, a);
      EXPECT_EQ(puts[0].partition, f.partition);
      EXPECT_EQ(puts[0].payload, content);
      EXPECT_EQ(puts[0].force, c.force);
      // In the first two rows the peer's flags are 0, so the evictable flag must have been added
      // on the way into the store.
      EXPECT_NE(puts[0].header.flags & storage::kFlagEvictable, 0u);
    }
  }
  // Checked after the last load has returned: a finished fetch must not stay counted as in
  // progress.
  EXPECT_EQ(peer_fetches_in_progress(), 0u);
}

TEST(LoadFragment, MissWithoutPeerIsAddressNotFound) {
  Fixture f;
  const auto a = test::address_for(bytes_of("nowhere"));
  auto r = load(f.context(false), a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error_set::AddressNotFound>());
  // Nobody has it: the peer's not-found reads the same.
  auto p = load(f.context(true), a);
  // The fake peer answers NotFound, which is a different error type, so this also checks that it
  // is translated into AddressNotFound.
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is<error_set::AddressNotFound>()) << p.error().debug();
}

TEST(LoadFragment, LocalFailuresAreMaskedUnlessReported) {
  for (bool report : {false, true}) {
    Fixture f;
    const auto a = test::address_for(bytes_of("x"));
    // The injected error is Internal, not a missing address. With no peer to turn to, the setting
    // alone decides whether the caller sees it or AddressNotFound.
    f.store->fail_next({storage::StoreError::internal("disk on fire")});
    auto ctx = f.context(false);
    ctx.settings.report_local_failures = report;
    auto r = load(ctx, a);
    ASSERT_FALSE(r);
    if (report) {
      EXPECT_TRUE(r.error().is<error_set::Internal>());
      EXPECT_EQ(r.error().display(), "store get failed: disk on fire");
    } else {
      EXPECT_TRUE(r.error().is<error_set::AddressNotFound>());
    }
  }
}

TEST(LoadFragment, DamagedLocalFragmentIsRefetchedWithOverwrite) {
  const auto content = bytes_of("good bytes");
  const auto a = test::address_for(content);
  auto damaged = test::plain_header(content.size());
  // Only the header is damaged: the content has 10 bytes while the header now claims 11. The bytes
  // still hash to the address, so a hash check alone would not notice.
  damaged.size_payload += 1;  // disagrees with the payload

  for (bool report : {false, true}) {
    Fixture f;
    f.store->set(f.partition, a, {damaged, content});
    auto ctx = f.context(false);
    ctx.settings.report_local_failures = report;
    auto r = load(ctx, a);
    ASSERT_FALSE(r);
    if (report) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the message begins with this text.
      EXPECT_EQ(r.error().display().rfind("loading what the local store holds for " + storage::hex_text(a.hash), 0),
                0u)
          << r.error().display();
    } else {
      // Damaged bytes never read as absent.
      EXPECT_FALSE(r.error().is<error_set::AddressNotFound>());
      const auto* damage = storage::find_content_damage(r.error());
      ASSERT_NE(damage, nullptr) << r.error().display();
      EXPECT_EQ(damage->address(), a);
    }
    // Checked for both settings: when the failure is reported, the damage must still be found
    // beneath the context added to the message.
    EXPECT_NE(storage::find_content_damage(r.error()), nullptr) << r.error().display();
  }

  // The same damaged entry again, this time with a peer that holds good bytes.
  Fixture f;
  f.store->set(f.partition, a, {damaged, content});
  f.transport->serve(a, remote_plain(content));
  auto r = load(f.context(), a);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->payload, content);
  const auto puts = f.store->puts();
  ASSERT_EQ(puts.size(), 1u);
  // The context leaves the cache mode at its default, yet the put must be forced because an entry
  // already sits at this address. The fake replaces entries with or without force, so the later
  // local read would not reveal a missing flag.
  EXPECT_TRUE(puts[0].force);
  // The next read is served locally from the repaired entry.
  auto again = load(f.context(), a);
  ASSERT_TRUE(again);
  // The count is still 1 after two loads, so the second one did not go to the peer.
  EXPECT_EQ(f.transport->gets(), 1);
}

TEST(LoadFragment, PeerFragmentWithWrongHashIsRefusedAndNotCached) {
  Fixture f;
  const auto a = test::address_for(bytes_of("what was asked for"));
  const auto wrong = bytes_of("what came back");
  // The served bytes are consistent with their header but do not hash to the requested address, so
  // only the hash check can refuse them.
  f.transport->serve(a, remote_plain(wrong));
  auto r = load(f.context(), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "fragment hash mismatch, got " + storage::hex_text(storage::content_hash(wrong)));
  // The mismatch leads to one verify request. No heal is registered for this address, so the fake
  // answers false and the read ends without a second get.
  EXPECT_EQ(f.transport->verifies(), 1);
  EXPECT_EQ(f.transport->gets(), 1);
  EXPECT_TRUE(f.store->puts().empty());
}

TEST(LoadFragment, HealedPeerFragmentIsFetchedAgain) {
  Fixture f;
  const auto content = bytes_of("healed content");
  const auto a = test::address_for(content);
  f.transport->serve(a, remote_plain(bytes_of("rotten")));
  // The first get returns the rotten bytes, the verify request swaps in this fragment, and the
  // second get returns it. That is where one verify and two gets come from.
  f.transport->heal_with(a, remote_plain(content));
  auto r = load(f.context(), a);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->payload, content);
  EXPECT_EQ(f.transport->verifies(), 1);
  EXPECT_EQ(f.transport->gets(), 2);
  ASSERT_EQ(f.store->puts().size(), 1u);
  EXPECT_EQ(f.store->puts()[0].payload, content);
}

// A read that skips the hash check still gets the bytes, but only bytes that
// match their address enter the local store.
TEST(LoadFragment, SkippedHashCheckStillKeepsBadBytesOutOfTheStore) {
  const auto content = bytes_of("genuine");
  const auto a = test::address_for(content);
  for (bool genuine : {false, true}) {
    Fixture f;
    // Both texts are seven bytes long, so the headers are identical and only the hash tells the
    // forged content from the genuine.
    const auto served = genuine ? content : bytes_of("forged!");
    f.transport->serve(a, remote_plain(served));
    auto ctx = f.context();
    ctx.settings.skip_hash_check = true;
    auto r = load(ctx, a);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->payload, served);
    EXPECT_EQ(f.store->puts().size(), genuine ? 1u : 0u);
    // With the hash check skipped, even the forged bytes must not lead to a heal request.
    EXPECT_EQ(f.transport->verifies(), 0);
  }
}

// The first get answers SlowDown and the wait after it lasts an hour unless
// cancelled; the next get would answer at once, so a get made after the
// cancelled wait would show in the count. Both ways of taking a cancellation:
// going on, and throwing at the next step.
TEST(LoadFragment, CancellingDuringASlowDownWaitEndsTheStoreGet) {
  for (const bool throw_if_cancelled : {false, true}) {
    SCOPED_TRACE(throw_if_cancelled);
    Fixture f;
    const auto a = test::address_for(bytes_of("held back"));
    f.store->fail_next({storage::StoreError::make(error_set::SlowDown{})});
    // The answer and the start of the wait run in one handler: once the get
    // is counted, the wait is in place.
    auto run = testing::cancel_during(
        throw_if_cancelled,
        [&] {
          return store_get_with_retry(f.store, f.partition, a,
                                      SlowDownRetry{.first_delay_ms = 3'600'000, .max_delay_ms = 3'600'000});
        },
        [&] { return f.store->gets() == 1; });
    ASSERT_TRUE(run.paused);
    ASSERT_TRUE(run.ended);
    ASSERT_FALSE(run.escaped);
    // The outcome is an optional around an expected, so it is tested for presence and then for
    // failure before the error is read.
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_FALSE(run.outcome->has_value());
    // The caller gets Internal for the cancellation, not the SlowDown that started the wait.
    EXPECT_TRUE(run.outcome->error().is<error_set::Internal>());
    EXPECT_EQ(run.outcome->error().display(), "store get failed: the caller stopped waiting for the operation");
    EXPECT_EQ(f.store->gets(), 1);
  }
}

// The same for a miss fetched from the peer: its first get answers SlowDown,
// and a second get after the cancelled wait would be counted.
TEST(LoadFragment, CancellingDuringAPeerSlowDownWaitEndsTheFetch) {
  for (const bool throw_if_cancelled : {false, true}) {
    SCOPED_TRACE(throw_if_cancelled);
    Fixture f;
    const auto content = bytes_of("peer held back");
    const auto a = test::address_for(content);
    // The peer does hold the content, so a read that went on after the cancellation would succeed,
    // and the checks on the outcome and the get count would fail.
    f.transport->serve(a, remote_plain(content));
    f.transport->slow_down_next(1);
    auto ctx = f.context();
    ctx.retry = SlowDownRetry{.first_delay_ms = 3'600'000, .max_delay_ms = 3'600'000};
    // The last predicate turns true only if a second get is made, which must not happen here.
    auto run = testing::cancel_during(
        throw_if_cancelled, [&] { return load_fragment(ctx, a); }, [&] { return f.transport->gets() == 1; },
        [&] { return f.transport->gets() > 1; });
    ASSERT_TRUE(run.paused);
    ASSERT_TRUE(run.ended);
    ASSERT_FALSE(run.escaped);
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_FALSE(run.outcome->has_value());
    EXPECT_EQ(run.outcome->error().display(), "peer get failed: the caller stopped waiting for the operation");
    EXPECT_EQ(f.transport->gets(), 1);
    // Nothing was fetched, so nothing may have been cached either.
    EXPECT_TRUE(f.store->puts().empty());
  }
}

// A leader cancelled in that wait leaves the flight to its joiner, which
// fetches for itself instead of sharing a cancellation it never made.
TEST(LoadFragment, AJoinerOfACancelledPeerFetchFetchesForItself) {
  Fixture f;
  const auto content = bytes_of("wanted by the joiner");
  const auto a = test::address_for(content);
  f.transport->serve(a, remote_plain(content));
  // The single SlowDown is used up by the leader's get. The joiner's own get is then answered at
  // once, so the joiner never enters the hour-long wait.
  f.transport->slow_down_next(1);
  auto ctx = f.context();
  ctx.retry = SlowDownRetry{.first_delay_ms = 3'600'000, .max_delay_ms = 3'600'000};
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<LoadResult> leader;
  std::optional<LoadResult> joiner;
  // The coroutine reaches its captures through the closure, so the closure must be a named local
  // that lives as long as the reads run; a temporary would leave dangling references.
  auto read = [&](std::optional<LoadResult>& out) -> asio::awaitable<void> {
    // By default asio throws out of a cancelled coroutine at its next co_await. With that turned
    // off the read can return its error, and the leader's result gets filled in for the checks
    // below.
    co_await asio::this_coro::throw_if_cancelled(false);
    out = co_await load_fragment(ctx, a);
  };
  // The leader is spawned first so that it opens the flight. Only it is bound to the signal, so
  // the cancellation can't reach the joiner directly.
  asio::co_spawn(io, read(leader), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, read(joiner), asio::detached);
  // The leader waits after its SlowDown once its get is counted; the joiner
  // parks on the flight in the handlers that follow.
  ASSERT_TRUE(testing::poll_until(io, [&] { return f.transport->gets() == 1; }));
  // Runs the handlers that are ready and returns without waiting for timers, so the leader's
  // hour-long delay does not block the test.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(testing::poll_until(io, [&] { return leader.has_value() && joiner.has_value(); }));
  ASSERT_FALSE(*leader);
  EXPECT_EQ(leader->error().display(), "peer get failed: the caller stopped waiting for the operation");
  ASSERT_TRUE(*joiner) << joiner->error().display();
  EXPECT_EQ((*joiner)->payload, content);
  // One get by the leader, answered with SlowDown, and one by the joiner after the leader has
  // gone.
  EXPECT_EQ(f.transport->gets(), 2);
}

TEST(LoadFragment, SlowDownIsRetriedUntilThePolicyGivesUp) {
  {
    Fixture f;
    const auto content = bytes_of("eventually");
    const auto a = test::address_for(content);
    f.store->set(f.partition, a, {test::plain_header(content.size()), content});
    f.store->fail_next({storage::StoreError::make(error_set::SlowDown{}),
                        storage::StoreError::make(error_set::SlowDown{}),
                        storage::StoreError::make(error_set::SlowDown{})});
    auto r = load(f.context(false), a);
    ASSERT_TRUE(r);
    // Three gets use up the scripted errors and the fourth finds the entry.
    EXPECT_EQ(f.store->gets(), 4);
  }
  {
    Fixture f;
    const auto a = test::address_for(bytes_of("never"));
    std::vector<storage::StoreError> slow;
    // One first attempt plus the policy's 60 retries makes 61. With one error fewer, the last
    // attempt would reach the lookup and end as AddressNotFound instead of SlowDown.
    for (int i = 0; i < 61; ++i) slow.push_back(storage::StoreError::make(error_set::SlowDown{}));
    f.store->fail_next(std::move(slow));
    auto ctx = f.context(false);
    // Without this setting the final SlowDown would be masked as AddressNotFound, as the test of
    // local failures above shows.
    ctx.settings.report_local_failures = true;
    auto r = load(ctx, a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error_set::SlowDown>());
    EXPECT_EQ(f.store->gets(), 61);
  }
  {
    Fixture f;
    const auto content = bytes_of("peer was busy");
    const auto a = test::address_for(content);
    f.transport->serve(a, remote_plain(content));
    f.transport->slow_down_next(3);
    auto r = load(f.context(), a);
    ASSERT_TRUE(r) << r.error().display();
    // The peer side counts the same way: three slow answers and one that serves the fragment.
    EXPECT_EQ(f.transport->gets(), 4);
  }
  {
    Fixture f;
    const auto a = test::address_for(bytes_of("peer stays busy"));
    f.transport->slow_down_next(1000);
    auto ctx = f.context();
    // Far more slow answers are scripted than this limit allows for, so the policy ends the read:
    // one attempt and five retries give the six gets expected below.
    ctx.retry.max_retries = 5;
    auto r = load(ctx, a);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error_set::SlowDown>());
    EXPECT_EQ(f.transport->gets(), 6);
  }
}

TEST(LoadFragment, AlternateGetAndProbeOnly) {
  Fixture f;
  const auto content = bytes_of("second slot");
  const auto a = test::address_for(content);
  f.transport->serve(a, remote_plain(content));
  auto probe = f.context();
  probe.settings.probe_only = true;
  // The store is empty and the peer has the fragment, so the probe must fail without asking the
  // peer by either route.
  EXPECT_FALSE(load(probe, a));
  EXPECT_EQ(f.transport->gets() + f.transport->second_gets(), 0);

  auto alt = f.context();
  alt.settings.peer_get_alternate = true;
  alt.settings.use_local = false;
  ASSERT_TRUE(load(alt, a));
  // The fake counts get_second apart from get, which shows which route the read took.
  EXPECT_EQ(f.transport->second_gets(), 1);
  EXPECT_EQ(f.transport->gets(), 0);
  EXPECT_EQ(f.store->gets(), 1);  // the probe's; the second read skipped the store
}

// Concurrent reads of one missing fragment share one peer fetch; a joiner
// asking for more caching raises the leader's mode before it is taken.
TEST(LoadFragment, ConcurrentReadsShareOnePeerFetch) {
  Fixture f;
  const auto content = bytes_of("fetched once");
  const auto a = test::address_for(content);
  f.transport->serve(a, remote_plain(content));
  // Holding the get keeps the flight open until the second read has joined it. Without the hold,
  // the fetch could be over before there was anything to share.
  f.transport->hold_gets();

  asio::io_context io;
  std::optional<LoadResult> first;
  std::optional<LoadResult> second;
  auto leader_ctx = f.context();
  leader_ctx.settings.cache_mode = CacheMode::Cache;
  auto joiner_ctx = f.context();
  joiner_ctx.settings.cache_mode = CacheMode::Overwrite;
  // The context and the address are taken by value, so the coroutine frame owns them. The result
  // is taken by reference and has to outlive the run.
  auto read = [](ReadContext c, storage::Address addr, std::optional<LoadResult>& out) -> asio::awaitable<void> {
    out = co_await load_fragment(std::move(c), addr);
  };
  asio::co_spawn(io, read(leader_ctx, a, first), asio::detached);
  asio::co_spawn(io, read(joiner_ctx, a, second), asio::detached);
  // Both are parked (the leader inside the get, the joiner on the flight)
  // once the queue is idle.
  io.run_for(std::chrono::milliseconds(50));
  // The fake counts a get before it parks, so 1 means that the leader is inside its get and the
  // joiner made none of its own.
  EXPECT_EQ(f.transport->gets(), 1);
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  f.transport->release_gets();
  // A context that ran out of work is marked stopped, and run would then return at once.
  // Restarting clears that mark, so the released reads can finish.
  io.restart();
  io.run();

  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*first)->payload, content);
  EXPECT_EQ((*second)->payload, content);
  EXPECT_EQ(f.transport->gets(), 1);
  const auto puts = f.store->puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_TRUE(puts[0].force);
}

// A joiner that arrives after the leader took its cache mode, asking for
// more, caches by itself.
TEST(LoadFragment, LateJoinerWithHigherModeCachesItself) {
  Fixture f;
  const auto content = bytes_of("cached twice");
  const auto a = test::address_for(content);
  f.transport->serve(a, remote_plain(content));
  // A held put stops the leader after its fetch and after its mode was taken, but before its read
  // ends. That is the window in which the joiner has to arrive.
  f.store->hold_puts();
  asio::io_context io;
  std::optional<LoadResult> first;
  std::optional<LoadResult> second;
  auto read = [](ReadContext c, storage::Address addr, std::optional<LoadResult>& out) -> asio::awaitable<void> {
    out = co_await load_fragment(std::move(c), addr);
  };
  auto leader_ctx = f.context();
  leader_ctx.settings.cache_mode = CacheMode::Cache;
  asio::co_spawn(io, read(leader_ctx, a, first), asio::detached);
  // Run until the leader parks in its cache put (its mode is taken then).
  while (f.store->parked_puts() == 0 && io.run_one() > 0) {
  }
  // The loop above also ends when the context has no handler left to run, so this tells a parked
  // put from a read that stopped early.
  ASSERT_EQ(f.store->parked_puts(), 1);
  auto joiner_ctx = f.context();
  joiner_ctx.settings.cache_mode = CacheMode::Overwrite;
  asio::co_spawn(io, read(joiner_ctx, a, second), asio::detached);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  f.store->release_puts();
  io.restart();
  io.run();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->payload, content);
  // The joiner made a put of its own but no get, so it cached the bytes that the leader had
  // fetched.
  EXPECT_EQ(f.transport->gets(), 1);
  const auto puts = f.store->puts();
  ASSERT_EQ(puts.size(), 2u);
  // Both puts wait for the same release and may be recorded in either order, so the check asks
  // only that one was forced and the other was not.
  EXPECT_NE(puts[0].force, puts[1].force);
}

TEST(LoadFragment, JoinersShareTheLeadersFailure) {
  Fixture f;
  const auto a = test::address_for(bytes_of("absent everywhere"));
  f.transport->hold_gets();
  asio::io_context io;
  std::vector<LoadResult> results;
  // The reads all run on the thread that runs the context, so they can append to the vector
  // without a lock.
  auto read = [&](ReadContext c) -> asio::awaitable<void> { results.push_back(co_await load_fragment(c, a)); };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, read(f.context()), asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  f.transport->release_gets();
  io.restart();
  io.run();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error_set::AddressNotFound>());
  }
  // Three failed results from a single get: the joiners took over the leader's error instead of
  // asking again.
  EXPECT_EQ(f.transport->gets(), 1);
}

// A writer of the same fragment still in progress is waited for instead of
// going to the peer.
class OneShotWriter final : public PendingPutTable {
 public:
  OneShotWriter(std::shared_ptr<FakeStore> store, storage::Partition p, storage::Address a,
                std::vector<std::uint8_t> content)
      : store_(std::move(store)), partition_(p), address_(a), content_(std::move(content)) {}
  // One counter serves every hash; it goes up by one each time a matching wait completes.
  std::uint64_t write_generation(const storage::Hash32&) const override { return generation_; }
  asio::awaitable<bool> wait_for_put(const store::ImmutableStorage* s, storage::Partition p,
                                     storage::Address a) override {
    ++waits_;
    // A call for another store, partition or address is still counted as a wait, but it writes
    // nothing and answers false.
    if (s != store_.get() || p != partition_ || a != address_) co_return false;
    // The entry is in place before the generation moves and before true is returned, so a reader
    // that looks again after the wait finds it.
    store_->set(partition_, address_, {test::plain_header(content_.size()), content_});
    ++generation_;
    co_return true;
  }
  int waits() const { return waits_; }

 private:
  std::shared_ptr<FakeStore> store_;
  storage::Partition partition_;
  storage::Address address_;
  std::vector<std::uint8_t> content_;
  std::uint64_t generation_ = 0;
  int waits_ = 0;
};

TEST(LoadFragment, WaitsForALocalWriteInProgress) {
  Fixture f;
  const auto content = bytes_of("being written");
  const auto a = test::address_for(content);
  auto writer = std::make_shared<OneShotWriter>(f.store, f.partition, a, content);
  auto previous = install_pending_put_table(writer);
  auto r = load(f.context(), a);
  // The table is shared beyond this test, so the earlier one goes back before any assertion: a
  // failing ASSERT returns from the test and would leave the fake writer installed for later ones.
  install_pending_put_table(previous);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->payload, content);
  EXPECT_EQ(writer->waits(), 1);
  // The first get misses, the wait puts the entry into the store, and the second get finds it.
  EXPECT_EQ(f.store->gets(), 2);
  EXPECT_EQ(f.transport->gets(), 0);
}

}  // namespace
}  // namespace vossel::read
