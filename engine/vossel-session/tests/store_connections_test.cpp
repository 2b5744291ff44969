/*
 * Exercises StoreConnectionCache and the compression preferences kept per connection and per
 * process. A test scripts what the connector returns, asks the cache for a connection by key, and
 * counts attempts to tell a new one from a remembered result; where time matters, it moves the
 * clock by hand. One test sets a process-wide preference that stays set, so it needs a process in
 * which none has been stated before.
 */
#include "vossel/session/store_connections.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <optional>

#include "vossel/base/runtime.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::session {
namespace {

using namespace std::chrono_literals;

class FakeConnection final : public StorageSession {
 public:
  bool loses_authorisation = false;
  // Atomic, so the count holds whichever thread retires the connection.
  std::atomic<int> retired{0};
  asio::awaitable<std::expected<SessionTransport, StorageError>> acquire_session_transport() override {
    co_return std::unexpected(StorageError::make(error_set::NoRemote{}));
  }
  asio::awaitable<TransportResult<void>> poll_put(PutRequest) override { co_return TransportResult<void>{}; }
  asio::awaitable<TransportResult<void>> poll_copy(CopyRequest) override { co_return TransportResult<void>{}; }
  ConnectionStatus current_connection_status() const override { return ConnectionStatus::Connected; }
  bool can_lose_authorisation() const override { return loses_authorisation; }
  void retire_sessions() override { retired.fetch_add(1); }
};

// Blocks the test thread until the main runtime has finished the task. The outer layer of the
// result says whether a value was delivered; a failed connect is an ordinary value inside T.
template <class T>
T block_on(asio::awaitable<T> task) {
  auto result = base::main_runtime_handle().block_on(std::move(task));
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

// A connector whose outcomes the test scripts, and a clock it moves by hand.
struct Harness {
  // Members are destroyed in reverse order, so now, calls and outcome outlive the cache whose two
  // callables use them. Those callables capture this, so a Harness has to stay where it was built.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000s;
  std::atomic<int> calls{0};
  std::function<ConnectResult()> outcome = [] { return ConnectResult(std::make_shared<FakeConnection>()); };
  StoreConnectionCache cache{[this](const StoreConnectionCache::Key&) -> asio::awaitable<ConnectResult> {
                               // Counted before outcome() runs, so an attempt that throws is
                               // counted too.
                               calls.fetch_add(1);
                               co_return outcome();
                             },
                             [this] { return now; }};
  ConnectResult get() { return block_on(cache.get_or_connect_store_connection(StoreConnectionCache::Key{1})); }
};

TEST(StoreConnections, ConcurrentCallersShareOneAttempt) {
  storage::WakeAllNotification release;
  std::atomic<bool> released{false};
  std::atomic<int> calls{0};
  StoreConnectionCache cache([&](const StoreConnectionCache::Key&) -> asio::awaitable<ConnectResult> {
    calls.fetch_add(1);
    while (!released.load()) {
      // Registers first and then looks at the flag again. A release between the loop's test and
      // the registration would otherwise go unnoticed, and the wait would not end.
      auto registration = release.register_waiter();
      if (released.load()) break;
      co_await release.wait(registration);
    }
    co_return ConnectResult(std::make_shared<FakeConnection>());
  });
  auto both = [&]() -> asio::awaitable<int> {
    auto first = asio::co_spawn(co_await asio::this_coro::executor,
                                cache.get_or_connect_store_connection(StoreConnectionCache::Key{7}), asio::use_awaitable);
    auto second = asio::co_spawn(co_await asio::this_coro::executor,
                                 cache.get_or_connect_store_connection(StoreConnectionCache::Key{7}), asio::use_awaitable);
    released = true;
    release.notify_waiters();
    auto a = co_await std::move(first);
    auto b = co_await std::move(second);
    // Shared pointers compare by address, so equality means one object; two separate attempts
    // would have made two connections and given 0.
    co_return (a && b && *a == *b) ? 1 : 0;
  };
  EXPECT_EQ(block_on(both()), 1);
  EXPECT_EQ(calls.load(), 1);
}

TEST(StoreConnections, FailuresAreRememberedForAGrowingBackOff) {
  Harness h;
  h.outcome = [] { return ConnectResult(std::unexpected(TransportError::make(error_set::Disconnected{}))); };
  EXPECT_FALSE(h.get());
  EXPECT_EQ(h.calls.load(), 1);
  // 500 ms is below the shortest first back-off of 900 ms, so the next call gets the stored
  // failure.
  h.now += 500ms;
  auto remembered = h.get();
  ASSERT_FALSE(remembered);
  EXPECT_TRUE(remembered.error().is<error_set::Disconnected>());
  EXPECT_EQ(h.calls.load(), 1);  // within the first back-off (900 to 1,100 ms)
  // Now 1,100 ms after the failure, the upper end of the first range, so a new attempt is due
  // wherever in the range the interval fell.
  h.now += 600ms;
  EXPECT_FALSE(h.get());
  EXPECT_EQ(h.calls.load(), 2);
  // After many failures the interval stays at about 30 s.
  for (int i = 0; i < 8; ++i) {
    // 31 s is past the ceiling of about 30 s, so the rounds keep making attempts, and their
    // failures bring the back-off up to that ceiling.
    h.now += 31s;
    EXPECT_FALSE(h.get());
  }
  const int before = h.calls.load();
  // At 29 s after the last attempt the failure is still remembered; 2 s more makes 31 s, and the
  // connector runs again.
  h.now += 29s;
  EXPECT_FALSE(h.get());
  EXPECT_EQ(h.calls.load(), before);
  h.now += 2s;
  EXPECT_FALSE(h.get());
  EXPECT_EQ(h.calls.load(), before + 1);
}

// The clock does not move between the two calls. A Disconnected failure would be served from
// memory here and give one connector run instead of two.
TEST(StoreConnections, LoginFailuresAreNeverRemembered) {
  Harness h;
  h.outcome = [] { return ConnectResult(std::unexpected(TransportError::make(error_set::NotAuthenticated{}))); };
  EXPECT_FALSE(h.get());
  EXPECT_FALSE(h.get());
  EXPECT_EQ(h.calls.load(), 2);
}

TEST(StoreConnections, LiveConnectionsAreReusedAndRecheckedAfterTheirTime) {
  Harness h;
  auto first = h.get();
  ASSERT_TRUE(first);
  auto again = h.get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(h.calls.load(), 1);

  Harness expiring;
  auto connection = std::make_shared<FakeConnection>();
  connection->loses_authorisation = true;
  // Hands out the same object on both attempts, so the retired count read at the end belongs to
  // the connection that was replaced.
  expiring.outcome = [connection] { return ConnectResult(connection); };
  ASSERT_TRUE(expiring.get());
  ASSERT_TRUE(expiring.get());  // turned Ready within its time
  EXPECT_EQ(expiring.calls.load(), 1);
  expiring.now += 2s;
  ASSERT_TRUE(expiring.get());  // past its time: connected anew, the old one retired
  EXPECT_EQ(expiring.calls.load(), 2);
  EXPECT_EQ(connection->retired.load(), 1);
}

TEST(StoreConnections, ACompressionPreferenceBelongsToItsConnection) {
  vossel::testing::LogCapture log(base::kLogDebug, "vossel_revision::protocol");
  FakeConnection first, second;
  // Refused values leave the choice open: after 3 and 0 the connection can still take 4. Once it
  // has 4 it turns down 2, a value the other connection accepts below.
  EXPECT_FALSE(first.adopt_server_compression_preference(3));
  EXPECT_FALSE(first.adopt_server_compression_preference(0));
  EXPECT_TRUE(first.adopt_server_compression_preference(4));
  EXPECT_FALSE(first.adopt_server_compression_preference(2));
  EXPECT_EQ(first.preferred_compression(), 4u);
  EXPECT_EQ(log.count("Compressing payloads as the server states it prefers: Zstd"), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
  // Another server keeps its own choice.
  EXPECT_TRUE(second.adopt_server_compression_preference(2));
  EXPECT_EQ(second.preferred_compression(), 2u);
  EXPECT_EQ(first.preferred_compression(), 4u);
}

// The only test here that states a preference process-wide: the setting
// cannot go back to unset.
TEST(StoreConnections, TheFirstServerPreferenceHoldsForTheProcess) {
  vossel::testing::LogCapture log(base::kLogDebug, "vossel_revision::protocol");
  // 0, 3 and 5 are passed over without a log line, so the setting is still unset, read as 0, and
  // the 2 that follows counts as the first.
  for (std::uint32_t ignored : {0u, 3u, 5u}) note_server_preferred_compression(ignored);
  EXPECT_EQ(server_preferred_compression(), 0u);
  EXPECT_TRUE(log.lines().empty());
  note_server_preferred_compression(2);
  note_server_preferred_compression(4);
  EXPECT_EQ(server_preferred_compression(), 2u);
  EXPECT_EQ(log.count("Compressing payloads as the server states it prefers: Lz4"), 1u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, base::kLogDebug);
}

TEST(StoreConnections, ACallerThatStopsWaitingLeavesTheAttemptRunning) {
  storage::WakeAllNotification release;
  std::atomic<bool> released{false};
  const auto now = std::chrono::steady_clock::time_point() + 1000s;
  StoreConnectionCache cache(
      [&](const StoreConnectionCache::Key&) -> asio::awaitable<ConnectResult> {
        while (!released.load()) {
          auto registration = release.register_waiter();
          if (released.load()) break;
          co_await release.wait(registration);
        }
        co_return ConnectResult(std::make_shared<FakeConnection>());
      },
      [&] { return now; });
  const StoreConnectionCache::Key key{9};

  asio::io_context caller;
  asio::cancellation_signal stop;
  std::optional<ConnectResult> abandoned;
  // The coroutine reaches its captures through the closure, so wait_once has to outlive it; a
  // temporary lambda would leave it with dangling references.
  auto wait_once = [&]() -> asio::awaitable<void> { abandoned = co_await cache.get_or_connect_store_connection(key); };
  asio::co_spawn(caller, wait_once(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  caller.poll();
  ASSERT_FALSE(abandoned);
  // A coroutine started by co_spawn reacts to terminal cancellation by default, but not to the
  // weaker kinds.
  stop.emit(asio::cancellation_type::terminal);
  // If poll() left the context stopped, run() would return at once without this.
  caller.restart();
  caller.run();
  ASSERT_TRUE(abandoned);
  EXPECT_FALSE(*abandoned);

  // The abandoned wait is no failure of the attempt: the next caller gets
  // its connection, and no second attempt is made.
  released = true;
  release.notify_waiters();
  auto connected = block_on(cache.get_or_connect_store_connection(key));
  EXPECT_TRUE(connected) << connected.error().display();
  EXPECT_EQ(cache.attempts_started(), 1u);
}

// The attempt starts once the cache is unlocked: a connector that needs the
// connection of another key asks the cache for it before it first waits.
TEST(StoreConnections, AConnectorMayAskTheCacheForAnotherKey) {
  const StoreConnectionCache::Key outer{1};
  const StoreConnectionCache::Key inner{2};
  // Starts empty so that the connector can capture the variable before the cache that will own the
  // connector exists.
  std::optional<StoreConnectionCache> cache;
  cache.emplace([&](const StoreConnectionCache::Key& key) -> asio::awaitable<ConnectResult> {
    if (key == inner) co_return ConnectResult(std::make_shared<FakeConnection>());
    // Key 1 nests a request for key 2 inside its own running attempt. Key 2 returns above without
    // asking the cache, which ends the chain.
    auto needed = co_await cache->get_or_connect_store_connection(inner);
    if (!needed) co_return needed;
    co_return ConnectResult(std::make_shared<FakeConnection>());
  });
  auto connected = block_on(cache->get_or_connect_store_connection(outer));
  EXPECT_TRUE(connected) << connected.error().display();
  EXPECT_EQ(cache->attempts_started(), 2u);
}

TEST(StoreConnections, ADroppedAttemptIsAConnectTaskFailure) {
  Harness h;
  // Thrown inside the connector coroutine; the cache has to turn it into a failed result, so that
  // a waiting caller gets an error value and not the exception.
  h.outcome = []() -> ConnectResult { throw std::runtime_error("boom"); };
  auto failed = h.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "connect task failed");
}

}  // namespace
}  // namespace vossel::session
