/*
 * Subscribes to and unsubscribes from repository notifications using streams held in memory. The
 * fixture registers a factory for the "fake" scheme; its client hands out FakeStream objects that
 * share one state with the test. The test pushes events or ends the stream there, and the
 * subscription's loop reads them and calls the target's callback. The loop runs on other threads
 * than the test, so results are kept in atomics and awaited with wait_until.
 */
#include "vossel/interface/notifications.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>

#include "vossel/base/runtime.hpp"
#include "vossel/storage/wake_all_notification.hpp"
#include "vossel/testing/test_support.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::interface {
namespace {

// A stream that hands out queued events and otherwise waits for more, for
// its end, or for the reader's cancellation.
class FakeStream final : public grpc::NotificationStream {
 public:
  // Owned jointly by the test and the streams, so a stream can go on reading its state after the
  // fixture has switched to a new one.
  struct Shared {
    std::mutex lock;
    std::deque<grpc::NotificationEvent> queued;  // guarded by lock
    bool ended = false;                          // guarded by lock
    storage::WakeAllNotification changed;
    std::atomic<int> reads_cancelled{0};
    void push(grpc::NotificationEvent e) {
      {
        std::lock_guard g(lock);
        queued.push_back(std::move(e));
      }
      // Readers are woken after the lock is released, so that a woken reader does not run straight
      // into it. The change is made first, so the reader finds it when it looks again.
      changed.notify_waiters();
    }
    void end() {
      {
        std::lock_guard g(lock);
        ended = true;
      }
      changed.notify_waiters();
    }
  };
  explicit FakeStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  asio::awaitable<std::optional<std::expected<grpc::NotificationEvent, grpc::RemoteStatus>>> next() override {
    for (;;) {
      // The waiter is registered before the state is checked. The other way round, a push between
      // the check and the wait would wake nobody, and the reader would sleep with an event in the
      // queue.
      auto registration = shared_->changed.register_waiter();
      {
        std::lock_guard g(shared_->lock);
        // The queue is looked at before the end flag, so events pushed before end() are still
        // delivered.
        if (!shared_->queued.empty()) {
          auto e = std::move(shared_->queued.front());
          shared_->queued.pop_front();
          co_return std::expected<grpc::NotificationEvent, grpc::RemoteStatus>(std::move(e));
        }
        if (shared_->ended) co_return std::nullopt;
      }
      // The lock's block is closed by now: a mutex must not be held over a suspension, as the
      // coroutine may resume on another thread and pushers would be blocked meanwhile.
      const bool woken = co_await shared_->changed.wait(registration);
      // A wait that ends without a wake means the reader was cancelled. It is counted so that a
      // test can tell a stopped read from a stream that ended by itself.
      if (!woken) {
        shared_->reads_cancelled.fetch_add(1);
        co_return std::nullopt;
      }
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class FakeClient final : public grpc::NotificationClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeStream::Shared> shared) : shared_(std::move(shared)) {}
  asio::awaitable<std::expected<std::unique_ptr<grpc::NotificationStream>, grpc::RemoteStatus>> subscribe(
      storage::Id16) override {
    co_return std::unique_ptr<grpc::NotificationStream>(std::make_unique<FakeStream>(shared_));
  }

 private:
  std::shared_ptr<FakeStream::Shared> shared_;
};

// A client whose caller gives up while it subscribes; the server then
// refuses the stream.
class RefusedAfterCancelClient final : public grpc::NotificationClient {
 public:
  explicit RefusedAfterCancelClient(base::CancelSource caller) : caller_(std::move(caller)) {}
  asio::awaitable<std::expected<std::unique_ptr<grpc::NotificationStream>, grpc::RemoteStatus>> subscribe(
      storage::Id16) override {
    // The cancellation comes before the refusal is returned, so the subscribing code sees both at
    // once. This works through a copy of the test's CancelSource, whose copies have to share one
    // state.
    caller_.cancel();
    co_return std::unexpected(grpc::RemoteStatus{14, "unavailable", ""});
  }

 private:
  base::CancelSource caller_;
};

// Runs a coroutine to its end from the test's thread. The outer result of block_on is checked
// here, so callers deal with the coroutine's own value.
template <class T>
T block(asio::awaitable<T> task) {
  auto r = base::main_runtime_handle().block_on(std::move(task));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

class Notifications : public ::testing::Test {
 protected:
  NotificationSubscriptionRegistry registry;
  std::atomic<int> clients{0};
  std::shared_ptr<FakeStream::Shared> shared = std::make_shared<FakeStream::Shared>();
  std::atomic<int> delivered{0};
  // All targets use this key, so the registry treats the subscriptions of a test as being for the
  // same repository.
  RepositoryKey repo{0x4e, 0x4f};

  void SetUp() override {
    // Registered anew for each test because the lambda captures this fixture. It reads shared when
    // it is called, so a test that replaces shared gives the next client the new stream state.
    register_notification_factory("fake", [this](const NotificationConnection&, const std::string&)
                                              -> asio::awaitable<NotificationResult<std::shared_ptr<grpc::NotificationClient>>> {
      clients.fetch_add(1);
      co_return std::shared_ptr<grpc::NotificationClient>(std::make_shared<FakeClient>(shared));
    });
  }
  NotificationTarget target(std::string url = "fake://127.0.0.1:1",
                            std::optional<NotificationError> failure = std::nullopt) {
    NotificationTarget t;
    t.repository = repo;
    // The captures live in the lambda object, not in the coroutine's frame, so the target has to
    // be kept until the returned coroutine has finished.
    t.acquire_connection = [url, failure]() -> asio::awaitable<NotificationResult<NotificationConnection>> {
      if (failure) co_return std::unexpected(*failure);
      co_return NotificationConnection{url, "", {}};
    };
    // Writes to the fixture, so a test with a live subscription must unsubscribe before it ends.
    t.callback = [this](const grpc::NotificationEvent&) { delivered.fetch_add(1); };
    return t;
  }
  // The subscription's loop runs on the engine's threads, which a busy
  // machine may not schedule for a while: a count of yields was too short.
  void wait_until(const std::function<bool()>& done) {
    // Running out of time is not reported here; the checks after the call have to notice it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
};

// Without "://" the whole text is taken as an address: the colon in "host:1" belongs to the port,
// and the scheme falls back to "vossel".
TEST(NotificationScheme, SchemeBeforeTheSeparatorOrVossel) {
  EXPECT_EQ(notification_url_scheme("grpcs://host:1"), "grpcs");
  EXPECT_EQ(notification_url_scheme("host:1"), "vossel");
  for (const char* scheme : {"https", "vossel", "vossels", "kvt", "kvts", "grpc", "grpcs"})
    EXPECT_TRUE(notification_factory_for(scheme)) << scheme;
  EXPECT_FALSE(notification_factory_for("ftp"));
}

TEST_F(Notifications, ALiveSubscriptionIsKeptAndDeliversEvents) {
  ASSERT_TRUE(block(subscribe_to_notifications(target(), registry)));
  ASSERT_TRUE(block(subscribe_to_notifications(target(), registry)));
  // The second call found the live subscription and built no further client.
  EXPECT_EQ(clients.load(), 1);
  shared->push({});
  shared->push({});
  wait_until([&] { return delivered.load() == 2; });
  EXPECT_EQ(delivered.load(), 2);
  ASSERT_TRUE(block(unsubscribe_from_notifications(repo, registry)));
  // The counter is read without waiting, so unsubscribing must not return before the loop's last
  // read has ended.
  EXPECT_EQ(shared->reads_cancelled.load(), 1);  // the waiting read was ended by the stop
  EXPECT_FALSE(registry.find(repo));
}

TEST_F(Notifications, AnEndedSubscriptionIsReplaced) {
  ASSERT_TRUE(block(subscribe_to_notifications(target(), registry)));
  shared->end();
  // An ended subscription stays in the registry, merely inactive. The test waits for that state
  // because a second subscribe made too early would keep the old subscription.
  wait_until([&] { return !subscription_is_active(*registry.find(repo)); });
  // The old state is marked as ended, and a new stream on it would end at once.
  shared = std::make_shared<FakeStream::Shared>();
  ASSERT_TRUE(block(subscribe_to_notifications(target(), registry)));
  EXPECT_EQ(clients.load(), 2);
  ASSERT_TRUE(block(unsubscribe_from_notifications(repo, registry)));
}

// Refusal and cancellation are both true here, and the caller's cancellation has to win over the
// server's status.
TEST_F(Notifications, ACallCancelledWhileItsStreamIsRefusedFailsAsCancelled) {
  const auto caller = std::make_shared<base::CancelSource>();
  register_notification_factory("refused", [caller](const NotificationConnection&, const std::string&)
                                               -> asio::awaitable<NotificationResult<std::shared_ptr<grpc::NotificationClient>>> {
    co_return std::shared_ptr<grpc::NotificationClient>(std::make_shared<RefusedAfterCancelClient>(*caller));
  });
  NotificationTarget t = target("refused://127.0.0.1:1");
  t.call_cancelled = caller->token();
  auto r = block(subscribe_to_notifications(std::move(t), registry));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "notification subscription cancelled");
  EXPECT_FALSE(registry.find(repo));
}

TEST_F(Notifications, FailuresOfTheConnectionAndTheScheme) {
  // The connection itself is acquired; the failure comes from looking up a factory for "ftp".
  auto unsupported = block(subscribe_to_notifications(target("ftp://host"), registry));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().display(), "notification service type not supported");
  auto offline = block(subscribe_to_notifications(
      target("fake://x", error_set::TransportError::make(error_set::NoRemote{})), registry));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().display(), "notifications not available when offline");
  auto refused = block(subscribe_to_notifications(
      target("fake://x", error_set::TransportError::make(error_set::NotAuthenticated{})), registry));
  ASSERT_FALSE(refused);
  // NotAuthenticated keeps its type and gains a context line, whereas NoRemote above is turned
  // into the offline message.
  EXPECT_TRUE(refused.error().is<error_set::NotAuthenticated>());
  EXPECT_TRUE(vossel::testing::has_context(refused.error(), "connecting to remote for notifications"));
  EXPECT_FALSE(registry.find(repo));
  // None of the failed attempts left an entry, so there is nothing to stop, and that is reported
  // with the same offline message.
  auto none = block(unsubscribe_from_notifications(repo, registry));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "notifications not available when offline");
}

}  // namespace
}  // namespace vossel::interface
