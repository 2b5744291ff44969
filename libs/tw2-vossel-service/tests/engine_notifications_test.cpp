/*
 * Drives subscribe_project_notifications with scripted calls in the engine's place and checks what
 * reaches the channel and when a subscription is taken down. FakeNotifications keeps the event
 * callbacks as an engine would, and deliver sends events through them to the receiver. A dropped
 * receiver, a cancelled token or a second subscribe under the same key leads to the unsubscribe,
 * which the tests await by key. Registrations are found by key through free functions, so each
 * test uses a key of its own.
 */
#include "tw2/vossel_service/engine_notifications.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "vossel/client/notification.hpp"

namespace tw2::vossel_service {
namespace {

namespace client = ::vossel::client;

// The take-down runs on a thread of its own: on a loaded machine it may start
// long after the cancel. Only a take-down that never comes uses the bound up.
constexpr auto kTakeDownWait = std::chrono::seconds(60);

// A call that has already ended: the shared future keeps the status after the promise is gone, so
// waiting on it returns at once.
client::VosselCall resolved(std::int32_t status) {
  std::promise<std::int32_t> p;
  p.set_value(status);
  return client::VosselCall(p.get_future().share());
}

// Flattens each warning into one searchable line: a debug text becomes "text|" and a string field
// "name=value|", so an error field holding "second" reads "error=second|". Other field types are
// left out.
class WarnLines : public logging::Collector {
 public:
  std::mutex mutex;
  std::vector<std::string> lines;
  void collect(const logging::Event& event) override {
    if (event.level != logging::Level::Warn) return;
    std::string line;
    for (const auto& f : event.fields) {
      if (const auto* t = std::get_if<logging::DebugText>(&f.value)) line += t->text + "|";
      if (const auto* s = std::get_if<std::string>(&f.value)) line += f.name + "=" + *s + "|";
    }
    // The line is built before the lock is taken, so the mutex covers only the shared list.
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
};

struct FakeNotifications {
  std::mutex mutex;
  std::vector<client::VosselEventCallback> callbacks;
  int unsubscribes = 0;
  std::int32_t status = 0;
  // Handed to the callback while subscribe is still running, before its status is known.
  std::vector<client::VosselEvent> during_call;
  NotificationCalls calls() {
    // The lambdas hold this, so the fake must outlive the take-down thread. That is one more
    // reason why tests wait for the unsubscribe before they end.
    NotificationCalls c;
    c.subscribe = [this](client::VosselGlobals globals, client::VosselEventCallback cb) {
      EXPECT_EQ(globals.path, "/repo");
      for (const auto& e : during_call) cb(e);
      std::lock_guard lock(mutex);
      // A failed subscribe keeps no callback, so nothing can be delivered through it later.
      if (status == 0) callbacks.push_back(std::move(cb));
      return resolved(status);
    };
    c.unsubscribe = [this](client::VosselGlobals) {
      std::lock_guard lock(mutex);
      ++unsubscribes;
      callbacks.clear();  // the engine releases the callback
      return resolved(0);
    };
    return c;
  }
  // Callbacks run with the mutex held: one that called unsubscribe on the same thread would lock
  // the mutex twice.
  void deliver(const client::VosselEvent& e) {
    std::lock_guard lock(mutex);
    for (auto& cb : callbacks) cb(e);
  }
};

TEST(EngineNotifications, EventsBecomeNotificationsAndADroppedReceiverUnsubscribes) {
  FakeNotifications engine;
  auto [sender, receiver] = NotificationChannel::make();
  // Boxed so that the test can destroy the receiver midway; the structured binding itself would
  // live until the end of the scope.
  auto receiver_box = std::make_unique<NotificationChannel::Receiver>(std::move(receiver));
  vcs::CancellationToken cancel;
  subscribe_project_notifications({"key-a", "/repo", cancel, sender}, engine.calls());
  EXPECT_EQ(pending_unsubscribe_count(), 1u);

  client::notification::VosselBranchPushedEvent pushed;
  pushed.revision.fill(0xab);
  pushed.branch.fill(0x01);
  pushed.revision_number = 7;
  pushed.user_id = "someone";
  engine.deliver({client::notification::kLoopStartedEventKind, client::notification::VosselRepositoryEvent{}});
  engine.deliver({client::notification::kResourcesLockedEventKind, client::notification::VosselResourcesEvent{}});
  engine.deliver({client::notification::kBranchPushedEventKind, pushed});
  engine.deliver({client::notification::kBranchDeletedEventKind, client::notification::VosselBranchEvent{}});
  using namespace engine_notifications;
  EXPECT_EQ(receiver_box->receive_for(std::chrono::seconds(5)), EngineNotification(SubscriptionStart{}));
  // The locked-resources event was delivered before the push, so finding the push here shows that
  // it was filtered out.
  auto second = receiver_box->receive_for(std::chrono::seconds(5));
  ASSERT_TRUE(second && std::holds_alternative<BranchPushed>(*second)) << "kind 186 never reaches the channel";
  const auto& p = std::get<BranchPushed>(*second);
  EXPECT_EQ(p.branch, "01010101010101010101010101010101");
  std::string revision;
  // Each of the 32 bytes 0xab becomes two hex digits, giving 64 characters; the branch id of 16
  // bytes gives 32.
  for (int i = 0; i < 32; ++i) revision += "ab";
  EXPECT_EQ(p.revision, revision);
  EXPECT_EQ(p.revision_number, 7u);
  EXPECT_EQ(p.user, "someone");
  EXPECT_EQ(receiver_box->receive_for(std::chrono::seconds(5)),
            EngineNotification(BranchDeleted{std::string(32, '0')}));

  // The token is never cancelled in this test, so the dropped receiver alone has to bring on the
  // unsubscribe.
  receiver_box.reset();
  EXPECT_TRUE(wait_until_unsubscribed("key-a", kTakeDownWait));
  EXPECT_EQ(engine.unsubscribes, 1);
}

TEST(EngineNotifications, ASecondAttemptTakesTheFirstDown) {
  FakeNotifications engine;
  auto [sender, receiver] = NotificationChannel::make();
  vcs::CancellationToken cancel;
  subscribe_project_notifications({"key-b", "/repo", cancel, sender}, engine.calls());
  subscribe_project_notifications({"key-b", "/repo", cancel, sender}, engine.calls());
  // Read without waiting, so the first take-down must be over when the second subscribe returns.
  // In the opposite order the fake's clear() would also drop the new callback, leaving 0 instead
  // of 1.
  EXPECT_EQ(engine.unsubscribes, 1) << "the first subscription was taken down before the second";
  EXPECT_EQ(engine.callbacks.size(), 1u);
  cancel.cancel();
  EXPECT_TRUE(wait_until_unsubscribed("key-b", kTakeDownWait));
  // Two and not three: both attempts share the token, but the first is not taken down again.
  EXPECT_EQ(engine.unsubscribes, 2);
}

TEST(EngineNotifications, AnUnsubscribeThatThrowsStillEndsTheWatch) {
  FakeNotifications engine;
  NotificationCalls calls = engine.calls();
  std::atomic<int> attempts{0};
  calls.unsubscribe = [&](client::VosselGlobals) -> client::VosselCall {
    ++attempts;
    // Thrown from the call itself, so there is no VosselCall whose status could be waited for.
    throw std::runtime_error("engine gone");
  };
  auto [sender, receiver] = NotificationChannel::make();
  vcs::CancellationToken cancel;
  subscribe_project_notifications({"key-t", "/repo", cancel, sender}, calls);
  cancel.cancel();
  EXPECT_TRUE(wait_until_unsubscribed("key-t", kTakeDownWait));
  // One attempt only: a failed unsubscribe is not retried.
  EXPECT_EQ(attempts.load(), 1);
}

TEST(EngineNotifications, NonZeroStatusIsAWarningWithTheLastErrorText) {
  FakeNotifications engine;
  engine.status = 9;
  engine.during_call = {{1, vossel::EngineTextEvent{"first"}}, {1, vossel::EngineTextEvent{"second"}}};
  auto recorder = std::make_shared<WarnLines>();
  ASSERT_TRUE(logging::install_collector(recorder));
  auto [sender, receiver] = NotificationChannel::make();
  subscribe_project_notifications({"key-c", "/repo", vcs::CancellationToken(), sender}, engine.calls());
  // With no events the second attempt has no error text to report, so its warning must carry the
  // fallback and not "second" from the first attempt.
  engine.during_call.clear();
  subscribe_project_notifications({"key-c", "/repo", vcs::CancellationToken(), sender}, engine.calls());
  logging::uninstall_collector(recorder.get());
  ASSERT_EQ(recorder->lines.size(), 2u);
  EXPECT_NE(recorder->lines[0].find("native subscribe returned non-zero status"), std::string::npos);
  EXPECT_NE(recorder->lines[0].find("error=second"), std::string::npos) << recorder->lines[0];
  EXPECT_NE(recorder->lines[1].find("error=no error detail"), std::string::npos) << recorder->lines[1];
  // A wait of zero succeeds only if no registration is left under the key at this moment.
  EXPECT_TRUE(wait_until_unsubscribed("key-c", std::chrono::milliseconds(0))) << "nothing was registered";
}

TEST(EngineNotifications, CancelledBeforeSubscribingDoesNothing) {
  FakeNotifications engine;
  auto [sender, receiver] = NotificationChannel::make();
  vcs::CancellationToken cancel;
  // Cancelled before the subscribe, so the engine's subscribe must not leave a callback behind.
  cancel.cancel();
  subscribe_project_notifications({"key-d", "/repo", cancel, sender}, engine.calls());
  EXPECT_TRUE(engine.callbacks.empty());
  EXPECT_TRUE(wait_until_unsubscribed("key-d", std::chrono::milliseconds(0)));
}

// The engine finishes a subscribe after the caller gave up on it: the call is
// asked to stop, and the unsubscribe waits for the call so that the late
// subscription (and the callback it keeps) is taken down too.
TEST(EngineNotifications, CancelledWhileSubscribingCancelsTheCallAndUnsubscribesAfterItEnds) {
  std::mutex mutex;
  std::optional<client::VosselEventCallback> pending;  // guarded by mutex
  std::vector<client::VosselEventCallback> live;       // guarded by mutex
  bool resolved_yet = false;                           // guarded by mutex
  std::vector<bool> unsubscribed_after_resolution;     // guarded by mutex
  // Left unset until the end of the test, so the subscribe call stays pending as long as the test
  // wants.
  std::promise<std::int32_t> subscribe_status;
  ::vossel::base::CancelSource call_cancel;
  vcs::CancellationToken cancel;

  NotificationCalls calls;
  calls.subscribe = [&](client::VosselGlobals, client::VosselEventCallback cb) {
    {
      std::lock_guard lock(mutex);
      pending = std::move(cb);
    }
    // Called after the inner lock is released, since whatever reacts to the cancel may need the
    // same mutex in unsubscribe.
    cancel.cancel();  // the caller gives up while the engine is still connecting
    return client::VosselCall(subscribe_status.get_future().share(), call_cancel);
  };
  calls.unsubscribe = [&](client::VosselGlobals) {
    std::lock_guard lock(mutex);
    // Records whether the subscribe had ended at the time of each unsubscribe; an early one would
    // leave a false here.
    unsubscribed_after_resolution.push_back(resolved_yet);
    live.clear();
    return resolved(0);
  };

  auto [sender, receiver] = NotificationChannel::make();
  // Has to return while the call is still pending: the status is set further down on this same
  // thread, so waiting for it here would never end.
  subscribe_project_notifications({"key-e", "/repo", cancel, sender}, calls);
  EXPECT_TRUE(call_cancel.is_cancelled()) << "the abandoned call was asked to stop";
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(unsubscribed_after_resolution.empty()) << "no unsubscribe while the call still runs";
    // The engine ignores the cancel and installs the subscription.
    live.push_back(std::move(*pending));
    pending.reset();
    // Set before the status is: once the call resolves, the unsubscribe may run at once and would
    // otherwise record false.
    resolved_yet = true;
  }
  subscribe_status.set_value(0);

  EXPECT_TRUE(wait_until_unsubscribed("key-e", kTakeDownWait));
  std::lock_guard lock(mutex);
  EXPECT_EQ(unsubscribed_after_resolution, std::vector<bool>{true});
  EXPECT_TRUE(live.empty()) << "the late subscription was taken down";
}

}  // namespace
}  // namespace tw2::vossel_service
