// Tracked writes: background puts, merging of tracked puts, awaiting all of
// them, the first failure, and the store lock a tracked write needs.

#include "vossel/write/write_tracker.hpp"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>

#include "vossel/content/fragment_store.hpp"
#include "vossel/write/put_payload.hpp"
#include "write_test_support.hpp"

namespace vossel::write {
namespace {

using test::FakeSession;
using test::ForwardingStore;
using vossel::testing::run_await;

// Exercises tracked writes through `store_put_payload`, and the machinery below it through
// `spawn_tracked_task` and `verify_leader_upload`, against an in-memory store and a fake session.
// Each test starts work, lets it end, and compares what `await_all` or the core reports with
// counters kept by the store, session and observer. `await_all` consumes the tracker handle, so
// tests that check the pending count afterwards take the core out first. Coroutines are run to
// their end inside the calling statement, which is why they may borrow the fixture by reference.
constexpr storage::Partition kTrackerPartition{4, 5, 6};
constexpr storage::Id16 kTrackerTail{3};

class RecordingObserver final : public WriteObserver {
 public:
  void fragment_stored(const storage::Fragment& header, bool known_locally) override {
    // The test takes the same lock before it reads `seen`.
    std::lock_guard lk(lock);
    seen.emplace_back(header, known_locally);
  }
  std::mutex lock;
  std::vector<std::pair<storage::Fragment, bool>> seen;
};

struct TrackerFixture {
  std::shared_ptr<ForwardingStore> store = std::make_shared<ForwardingStore>(test::open_memory_store());
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<WriteTracker> tracker = std::make_shared<WriteTracker>(observer);

  // The address comes from the content hash, so two calls with equal bytes name the same fragment;
  // the merging test relies on this. Without a session `target.session` keeps its default value.
  FragmentPut put(const io::Bytes& bytes, bool with_session = true) const {
    FragmentPut p;
    p.target.store = store;
    p.target.partition = kTrackerPartition;
    if (with_session) p.target.session = session;
    p.target.tracker = tracker;
    p.target.remote_retry = test::quick_retry();
    p.payload = bytes;
    p.address = storage::Address{storage::content_hash(bytes), kTrackerTail};
    const auto n = static_cast<std::uint32_t>(bytes.size());
    p.header = storage::Fragment{0, n, n};
    return p;
  }
};

// Runs `body` on a fresh io_context to its end and returns its value.
template <class T>
T drive(asio::awaitable<T> body) {
  return run_await(std::move(body));
}

TEST(WriteTrackerTest, TrackedPutsReturnAtOnceAndAreAwaitedTogether) {
  TrackerFixture f;
  // Closed before the first put, so that its upload is still in flight when the same bytes are put
  // again; otherwise there would be nothing to merge with.
  f.session->put_gate.close();
  const io::Bytes a = test::noise(1000, 1);
  const io::Bytes b = test::noise(1000, 2);
  auto outcome = drive([](TrackerFixture& f, io::Bytes a, io::Bytes b) -> asio::awaitable<std::string> {
    auto first = co_await store_put_payload(f.put(a));
    auto second = co_await store_put_payload(f.put(b));
    auto again = co_await store_put_payload(f.put(a));  // the same fragment while the first is in flight
    if (!first || !second || !again) co_return "a put failed";
    if (first->payload_present || first->evictable || first->known_locally) co_return "first reported work done";
    if (!again->known_locally) co_return "a follower is known locally";
    // Puts of a and b add one store task each, and the repeated a adds a check instead of a third
    // store: 2 + 1 = 3.
    if (f.tracker->core()->pending() != 3) co_return "two stores and one follower check pending";
    // Opened before `await_all`, which waits for the very uploads the gate holds back.
    f.session->put_gate.open();
    // Moved out rather than copied: a handle left in the fixture would make `await_all` refuse
    // with `kAwaitAllWhileShared`.
    auto tracker = std::move(f.tracker);
    auto all = co_await await_all(std::move(tracker));
    if (!all) co_return all.error().display();
    co_return "ok";
  }(f, a, b));
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(f.store->puts, 2) << "the repeated fragment was stored once";
  EXPECT_EQ(f.session->puts, 2);
  const auto entry = run_await(f.store->resolve_addresses(kTrackerPartition, {storage::Address{storage::content_hash(a), kTrackerTail}}));
  ASSERT_TRUE(entry.has_value());
  // The put itself returned with `evictable` false; the stored entry carries the flag once the
  // tracked upload has ended.
  EXPECT_NE(entry->front().data.flags & storage::kFlagEvictable, 0u);
  std::lock_guard lk(f.observer->lock);
  ASSERT_EQ(f.observer->seen.size(), 3u);
  EXPECT_TRUE(f.observer->seen[2].second);
}

TEST(WriteTrackerTest, AwaitAllReturnsTheFirstFailureAfterEveryTaskEnded) {
  TrackerFixture f;
  f.store->fail_puts = "disk full #";
  auto outcome = drive([](TrackerFixture& f) -> asio::awaitable<std::string> {
    // Two seeds give two payloads with different addresses, so neither put follows the other and
    // both reach the store, as the count of 2 at the end confirms.
    for (std::uint64_t seed : {11, 12}) {
      // The store's failure belongs to the background task, so the put still succeeds here and the
      // error surfaces only in `await_all`.
      auto put = co_await store_put_payload(f.put(test::noise(700, seed), false));
      if (!put) co_return "a tracked put failed itself";
    }
    auto tracker = std::move(f.tracker);
    auto core = tracker->core();
    auto all = co_await await_all(std::move(tracker));
    // The first failure must not cut the wait short: the second task has to end as well before
    // `await_all` returns.
    if (core->pending() != 0) co_return "await_all returned early";
    co_return all ? std::string("no failure") : all.error().display();
  }(f));
  // Two puts fail, and the error kept is that of number 1, not the later one.
  EXPECT_NE(outcome.find("disk full #1"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("store put failed"), std::string::npos) << outcome;
  EXPECT_EQ(f.store->puts, 2);
}

TEST(WriteTrackerTest, AwaitAllNeedsTheLastHandle) {
  struct Case {
    bool extra_handle;
    bool spawn;
    bool ok;
  };
  // With an extra handle `await_all` fails; a spawned task does not count as a handle, so the
  // third case succeeds. The test holds the core in all three, which does not count either.
  for (const Case c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, true}}) {
    auto tracker = std::make_shared<WriteTracker>();
    // Lives until the end of the iteration, so the tracker still has a second owner while
    // `await_all` runs.
    auto copy = c.extra_handle ? tracker : nullptr;
    auto core = tracker->core();
    auto result = run_await([](std::shared_ptr<WriteTracker> t, bool spawn) -> asio::awaitable<std::expected<void, StorageError>> {
      if (spawn) {
        auto executor = co_await asio::this_coro::executor;
        spawn_tracked_task(t->core(), executor, []() -> asio::awaitable<void> { co_return; }());
      }
      auto r = co_await await_all(std::move(t));
      co_return r;
    }(std::move(tracker), c.spawn));
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().display(), kAwaitAllWhileShared);
    }
    EXPECT_EQ(core->pending(), 0u);
  }
}

// A tracked task that threw, or that its runtime dropped before it ran, did
// not do its work: await_all reports it.
TEST(WriteTrackerTest, ATaskThatThrewOrNeverRanFailsAwaitAll) {
  struct Case {
    const char* name;
    bool runs;
  };
  for (const Case c : {Case{"threw", true}, Case{"dropped unrun", false}}) {
    SCOPED_TRACE(c.name);
    auto tracker = std::make_shared<WriteTracker>();
    auto core = tracker->core();
    {
      // Scoped so that the runtime is destroyed before the checks below. In the unrun case that
      // destruction is what ends the task, as `run` is never called.
      asio::io_context runtime;
      spawn_tracked_task(core, runtime.get_executor(), []() -> asio::awaitable<void> {
        // The unreachable `co_return` after this makes the lambda a coroutine. Without it the
        // exception would leave the call itself, before anything was spawned.
        throw std::runtime_error("the store went away");
        co_return;
      }());
      // A task counts from the moment it is spawned, not from when it first runs.
      EXPECT_EQ(core->pending(), 1u);
      if (c.runs) runtime.run();
    }
    EXPECT_EQ(core->pending(), 0u);
    auto result = run_await(await_all(std::move(tracker)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), kWriteTaskFailed);
  }
}

TEST(WriteTrackerTest, FollowerCheckRecordsALeaderThatStoredNothing) {
  auto store = std::make_shared<ForwardingStore>(test::open_memory_store());
  struct Case {
    const char* name;
    bool leader_stores;
  };
  for (const Case c : {Case{"leader stored", true}, Case{"leader failed", false}}) {
    SCOPED_TRACE(c.name);
    // The store is shared by both cases, so the failing case needs bytes of its own: with seed 21
    // again the check would find the fragment stored by the first case.
    const io::Bytes bytes = test::noise(900, c.leader_stores ? 21 : 22);
    const storage::Address address{storage::content_hash(bytes), kTrackerTail};
    auto core = std::make_shared<WriteTrackerCore>();
    auto message = run_await([](std::shared_ptr<ForwardingStore> store, std::shared_ptr<WriteTrackerCore> core,
                          storage::Address address, io::Bytes bytes, bool stores) -> asio::awaitable<std::string> {
      // The test plays the leader by hand: holding the lease keeps the address in flight while the
      // follower's check is spawned.
      auto inserted = insert_inflight_put(store.get(), kTrackerPartition, address);
      auto lease = std::move(std::get<InflightLease>(inserted));
      auto entry = find_inflight_put(store.get(), kTrackerPartition, address);
      auto executor = co_await asio::this_coro::executor;
      spawn_tracked_task(core, executor, verify_leader_upload(core, store, kTrackerPartition, address, entry));
      if (stores) {
        const auto n = static_cast<std::uint32_t>(bytes.size());
        auto put = co_await store->put_fragment(kTrackerPartition, address, storage::Fragment{0, n, n}, std::move(bytes),
                                                false);
        if (!put) co_return "put failed";
      }
      // Released in both cases, and after the put when there is one: the check can then judge the
      // leader by what the store holds.
      lease.release();
      // The check is the core's only task: wait until it ended.
      for (;;) {
        // Registered before the count is read: an end in between still wakes it.
        auto registration = core->completion().register_waiter();
        if (core->pending() == 0) break;
        if (!co_await core->completion().wait(registration)) co_return "wait cancelled";
      }
      auto error = core->take_error();
      co_return error ? error->display() : std::string("none");
    }(store, core, address, bytes, c.leader_stores));
    if (c.leader_stores) {
      EXPECT_EQ(message, "none");
    } else {
      EXPECT_EQ(message, "leader upload failed for " + storage::address_text(address));
    }
  }
}

TEST(WriteTrackerTest, TrackedWriteFailsWhenTheStoreLockCannotBeTaken) {
  TrackerFixture f;
  f.store->fail_lock = true;
  // Unlike a failed store put, a failed lock is reported by the put itself, and no task is left
  // pending.
  auto tracked = run_await(store_put_payload(f.put(test::noise(600, 31))));
  ASSERT_FALSE(tracked.has_value());
  EXPECT_NE(tracked.error().display().find("lock file is gone"), std::string::npos) << tracked.error().display();
  EXPECT_EQ(f.store->puts, 0);
  EXPECT_EQ(f.tracker->core()->pending(), 0u);
  EXPECT_FALSE(f.tracker->core()->guard_cell_filled());
  // Once the lock can be taken, the cell is filled and the write goes on.
  f.store->fail_lock = false;
  // The same bytes as before: the failed attempt must not leave the address in flight, or this put
  // would follow a leader that never stored. One store put in the end shows that it did not.
  auto later = run_await(store_put_payload(f.put(test::noise(600, 31))));
  ASSERT_TRUE(later.has_value()) << later.error().display();
  EXPECT_TRUE(f.tracker->core()->guard_cell_filled());
  auto all = run_await(await_all(std::move(f.tracker)));
  EXPECT_TRUE(all.has_value());
  EXPECT_EQ(f.store->puts, 1);
}

}  // namespace
}  // namespace vossel::write
