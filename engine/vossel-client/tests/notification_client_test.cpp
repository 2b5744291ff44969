// The notification client against a stand-in of the notification service's
// stream: the bounded retries of the subscribe, the events of the loop in
// the server's order, and the loop's end by cancellation or end of stream.

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>

#include "client_fixture.hpp"
#include "client_frame.hpp"
#include "notification_client.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/storage/channel.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/cancel_during.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::client::test {
namespace {

using grpc::NotificationEvent;
using grpc::RemoteStatus;
using Item = std::expected<NotificationEvent, RemoteStatus>;

// The server's side: refusals to hand out first, then one stream whose
// messages the test sends; dropping the sender ends the stream.
struct FakeService : grpc::NotificationClient {
  std::vector<RemoteStatus> refusals;
  std::size_t attempts = 0;
  vossel::storage::ChannelSender<Item> sender;
  vossel::storage::ChannelReceiver<Item> receiver;
  FakeService() { std::tie(sender, receiver) = vossel::storage::make_unbounded_channel<Item>(); }

  struct Stream : grpc::NotificationStream {
    vossel::storage::ChannelReceiver<Item> receiver;
    asio::awaitable<std::optional<Item>> next() override { co_return co_await receiver.receive(); }
  };
  asio::awaitable<std::expected<std::unique_ptr<grpc::NotificationStream>, RemoteStatus>> subscribe(
      storage::Id16) override {
    ++attempts;
    if (attempts <= refusals.size()) co_return std::unexpected(refusals[attempts - 1]);
    auto stream = std::make_unique<Stream>();
    stream->receiver = std::move(receiver);
    co_return std::unique_ptr<grpc::NotificationStream>(std::move(stream));
  }
};

const storage::Id16 kRepository{1, 2, 3};
const std::string kRepositoryHex = "01020300000000000000000000000000";

// The client's debug lines that start with `prefix`, in order.
std::vector<std::string> lines_starting(const vossel::testing::LogCapture& log, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.level == base::kLogDebug && l.message.starts_with(prefix)) out.push_back(l.message);
  return out;
}

struct Subscribed {
  std::int32_t status = 0;
  std::string message;
  std::vector<VosselEvent> events;
};

// Runs a subscription inside an engine call; `during` acts on the live
// subscription, then the call waits for the loop to end.
template <class During>
Subscribed run_subscription(std::shared_ptr<grpc::NotificationClient> service, std::size_t* waits, During during) {
  EventLog log;
  std::int32_t status = -99;
  std::string message;
  auto body = [&, service](std::filesystem::path) -> asio::awaitable<detail::Outcome> {
    detail::NotificationConnector connect =
        [service]() -> asio::awaitable<grpc::TransportResult<std::shared_ptr<grpc::NotificationClient>>> {
      co_return service;
    };
    detail::BackoffWait wait = [waits](base::RetryState& state) -> asio::awaitable<bool> {
      ++*waits;
      co_return base::next_retry_delay(state).has_value();
    };
    auto subscribed = co_await detail::subscribe_notifications(connect, kRepository, wait);
    if (!subscribed) {
      message = subscribed.error().display();
      co_return detail::Outcome{subscribed.error().code(), message, {}};
    }
    during(*subscribed);
    const base::CancelToken ended = subscribed->ended.token();
    auto slept = co_await base::sleep_for(std::chrono::hours(1), ended);
    EXPECT_FALSE(slept) << "the loop ended";
    EXPECT_TRUE(subscribed->loop_ended());
    EXPECT_FALSE(subscribed->active());
    co_return detail::Outcome{};
  };
  detail::CallPlan plan;
  plan.span = "vossel::notification::test";
  plan.road = detail::Road::RepositoryLess;
  plan.delegated = false;
  status = detail::start_call(std::move(plan), {}, log.callback(), body).wait();
  return Subscribed{status, message, log.take()};
}

TEST(NotificationClient, AnUnauthenticatedRefusalFailsAfterOneAttempt) {
  auto service = std::make_shared<FakeService>();
  service->refusals = {RemoteStatus{16, "who are you", ""}};
  std::size_t waits = 0;
  vossel::testing::LogCapture log(base::kLogDebug, detail::kNotificationLogTarget);
  const Subscribed ran = run_subscription(service, &waits, [](detail::NotificationSubscription&) {});
  EXPECT_EQ(ran.status, 16);
  EXPECT_EQ(service->attempts, 1u);
  EXPECT_EQ(waits, 0u);
  EXPECT_EQ(lines_starting(log, "Attempt "),
            std::vector<std::string>{"Attempt 1 to subscribe to repository stream " + kRepositoryHex});
}

TEST(NotificationClient, OtherRefusalsAreRetriedTenTimesThenFail) {
  auto service = std::make_shared<FakeService>();
  service->refusals.assign(20, RemoteStatus{14, "unavailable", ""});
  std::size_t waits = 0;
  vossel::testing::LogCapture log(base::kLogDebug, detail::kNotificationLogTarget);
  const Subscribed ran = run_subscription(service, &waits, [](detail::NotificationSubscription&) {});
  EXPECT_EQ(ran.message, "subscribing to stream");
  EXPECT_EQ(service->attempts, 11u);
  EXPECT_EQ(waits, 11u);
  EXPECT_EQ(ran.events.size(), 1u);  // the completion only: no loop ran
  std::vector<std::string> attempts;
  for (int n = 1; n <= 11; ++n)
    attempts.push_back("Attempt " + std::to_string(n) + " to subscribe to repository stream " + kRepositoryHex);
  EXPECT_EQ(lines_starting(log, "Attempt "), attempts);
  EXPECT_EQ(lines_starting(log, "Subscription to stream failure: ").size(), 11u);
}

TEST(NotificationClient, ACancelledCallMakesNoFurtherAttempt) {
  auto service = std::make_shared<FakeService>();
  service->refusals.assign(20, RemoteStatus{14, "unavailable", ""});
  std::size_t waits = 0;
  EventLog log;
  std::string message;
  auto body = [&, service](std::filesystem::path) -> asio::awaitable<detail::Outcome> {
    base::CancelSource caller;
    ::vossel::repository::attach_call_cancellation(::vossel::storage::try_current_execution_context(), caller.token());
    detail::NotificationConnector connect =
        [service]() -> asio::awaitable<grpc::TransportResult<std::shared_ptr<grpc::NotificationClient>>> {
      co_return std::shared_ptr<grpc::NotificationClient>(service);
    };
    // The caller gives up during the first back-off.
    detail::BackoffWait wait = [&waits, caller](base::RetryState&) mutable -> asio::awaitable<bool> {
      ++waits;
      caller.cancel();
      co_return true;
    };
    auto subscribed = co_await detail::subscribe_notifications(connect, kRepository, wait);
    EXPECT_FALSE(subscribed.has_value());
    if (!subscribed) message = subscribed.error().display();
    co_return detail::Outcome{};
  };
  detail::CallPlan plan;
  plan.span = "vossel::notification::test";
  plan.road = detail::Road::RepositoryLess;
  plan.delegated = false;
  detail::start_call(std::move(plan), {}, log.callback(), body).wait();
  EXPECT_EQ(message, "subscribing to stream cancelled");
  EXPECT_EQ(service->attempts, 1u);
  EXPECT_EQ(waits, 1u);
}

// The awaiting coroutine is cancelled during the first back-off, which lasts
// an hour unless cancelled; later back-offs pass at once, so a subscribe that
// went on would show in the count. Both ways of taking a cancellation: going
// on, and throwing at the next step.
TEST(NotificationClient, ACancelledAwaiterMakesNoFurtherAttempt) {
  for (const bool throw_if_cancelled : {false, true}) {
    SCOPED_TRACE(throw_if_cancelled);
    auto service = std::make_shared<FakeService>();
    service->refusals.assign(20, RemoteStatus{14, "unavailable", ""});
    detail::NotificationConnector connect =
        [service]() -> asio::awaitable<grpc::TransportResult<std::shared_ptr<grpc::NotificationClient>>> {
      co_return std::shared_ptr<grpc::NotificationClient>(service);
    };
    bool pausing = false;
    detail::BackoffWait wait = [&pausing](base::RetryState& state) -> asio::awaitable<bool> {
      if (!base::next_retry_delay(state)) co_return false;
      if (pausing) co_return true;
      pausing = true;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      std::error_code aborted;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, aborted));
      co_return true;
    };
    auto run = vossel::testing::cancel_during(
        throw_if_cancelled, [&] { return detail::subscribe_notifications(connect, kRepository, wait); },
        [&] { return pausing; });
    ASSERT_TRUE(run.paused);
    ASSERT_TRUE(run.ended);
    ASSERT_FALSE(run.escaped);
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_FALSE(run.outcome->has_value());
    EXPECT_EQ(run.outcome->error().display(), "subscribing to stream cancelled");
    EXPECT_EQ(service->attempts, 1u);
  }
}

TEST(NotificationClient, MessagesBecomeEventsInOrderUntilTheStreamEnds) {
  auto service = std::make_shared<FakeService>();
  service->refusals = {RemoteStatus{14, "busy", ""}};
  std::size_t waits = 0;
  vossel::testing::LogCapture log(base::kLogDebug, detail::kNotificationLogTarget);
  const Subscribed ran = run_subscription(service, &waits, [&](detail::NotificationSubscription&) {
    // The channel is unbounded: sending never waits.
    auto send = [&](grpc::NotificationKind kind) {
      EXPECT_FALSE(service->sender.try_send(Item(NotificationEvent{"e", 0, kRepository, kind})).has_value());
    };
    send(grpc::BranchPushedEvent{{9}, 42, {7}, "ann"});
    send(grpc::ExtensionEvent{});
    send(grpc::ResourcesLockedEvent{"bob", {}});
    send(grpc::ResourcesUnlockedEvent{"bob", {{"a.psd", {5}, {}}, {"b.psd", {6}, {}}}});
    send(grpc::BranchCreatedEvent{{3}});
    send(grpc::ObliterateEvent{});
    send(grpc::BranchDeletedEvent{{4}});
    service->sender.reset();
  });
  ASSERT_EQ(ran.status, 0) << ran.message;
  std::vector<std::uint32_t> kinds;
  for (const auto& e : ran.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{188, 185, 186, 187, 183, 184, 189, kCompletionEventKind}));
  const auto* pushed = ran.events[1].payload_as<notification::VosselBranchPushedEvent>();
  ASSERT_NE(pushed, nullptr);
  EXPECT_EQ(pushed->revision_number, 42u);
  EXPECT_EQ(pushed->user_id, "ann");
  const auto* locked = ran.events[2].payload_as<notification::VosselResourcesEvent>();
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->branch, notification::Id16{});
  EXPECT_TRUE(locked->descriptions.empty());
  const auto* unlocked = ran.events[3].payload_as<notification::VosselResourcesEvent>();
  ASSERT_NE(unlocked, nullptr);
  EXPECT_EQ(unlocked->descriptions, (std::vector<std::string>{"a.psd", "b.psd"}));
  EXPECT_EQ(unlocked->branch[0], 5);
  EXPECT_EQ(ran.events.front().payload_as<notification::VosselRepositoryEvent>()->repository, kRepository);
  // Every message is logged, also those that send no event; the end of the
  // stream is told apart from a cancellation.
  EXPECT_EQ(lines_starting(log, "Processing notification event ").size(), 7u);
  EXPECT_EQ(lines_starting(log, "Notification stream closed for "),
            std::vector<std::string>{"Notification stream closed for " + kRepositoryHex});
  EXPECT_EQ(lines_starting(log, "Exiting notification event loop for "),
            std::vector<std::string>{"Exiting notification event loop for " + kRepositoryHex});
  EXPECT_EQ(service->attempts, 2u);  // no new attempt after the end
}

TEST(NotificationClient, CancellingAnIdleSubscriptionEndsTheLoop) {
  auto service = std::make_shared<FakeService>();
  std::size_t waits = 0;
  vossel::testing::LogCapture log(base::kLogDebug, detail::kNotificationLogTarget);
  const Subscribed ran =
      run_subscription(service, &waits, [](detail::NotificationSubscription& subscription) { subscription.cancel.cancel(); });
  ASSERT_EQ(ran.status, 0) << ran.message;
  std::vector<std::uint32_t> kinds;
  for (const auto& e : ran.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{188, 189, kCompletionEventKind}));
  EXPECT_TRUE(lines_starting(log, "Notification stream closed for ").empty());
  EXPECT_EQ(lines_starting(log, "Exiting notification event loop for ").size(), 1u);
}

// A stream whose read ends only at the reader's own cancel, and then from a
// thread of a pool of its own: the read and the loop's wait for its cancel
// signal both end at once, each resuming on a thread of the network runtime.
class EndsAtCancel : public grpc::NotificationClient {
 public:
  explicit EndsAtCancel(asio::thread_pool& pool) : pool_(pool) {}

  asio::awaitable<std::expected<std::unique_ptr<grpc::NotificationStream>, RemoteStatus>> subscribe(
      storage::Id16) override {
    co_return std::unique_ptr<grpc::NotificationStream>(std::make_unique<Stream>(pool_));
  }

 private:
  struct Stream : grpc::NotificationStream {
    explicit Stream(asio::thread_pool& p) : pool(p) {}
    asio::awaitable<std::optional<Item>> next() override {
      auto ending = asio::co_spawn(pool, wait_for_cancel(this), asio::use_awaitable);
      co_await std::move(ending);
      co_return std::nullopt;
    }
    void cancel() override {
      {
        std::lock_guard lock(mutex);
        cancelled = true;
      }
      cancelled_cv.notify_all();
    }
    static asio::awaitable<void> wait_for_cancel(Stream* self) {
      std::unique_lock lock(self->mutex);
      self->cancelled_cv.wait(lock, [self] { return self->cancelled; });
      co_return;
    }
    asio::thread_pool& pool;
    std::mutex mutex;
    std::condition_variable cancelled_cv;
    bool cancelled = false;
  };
  asio::thread_pool& pool_;
};

// The loop's read and its cancel signal may end together on two threads:
// the one that ends first must not reach into the other while that one
// resumes and frees what the reach calls.
TEST(NotificationClient, AReadAndTheCancelThatEndTogetherEndTheLoopOnce) {
  asio::thread_pool pool(2);
  for (int round = 0; round < 300; ++round) {
    auto service = std::make_shared<EndsAtCancel>(pool);
    std::size_t waits = 0;
    vossel::testing::LogCapture log(base::kLogDebug, detail::kNotificationLogTarget);
    const Subscribed ran = run_subscription(
        service, &waits, [](detail::NotificationSubscription& subscription) { subscription.cancel.cancel(); });
    ASSERT_EQ(ran.status, 0) << ran.message;
    std::vector<std::uint32_t> kinds;
    for (const auto& e : ran.events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<std::uint32_t>{188, 189, kCompletionEventKind})) << "round " << round;
    EXPECT_EQ(lines_starting(log, "Exiting notification event loop for ").size(), 1u) << "round " << round;
    EXPECT_EQ(waits, 0u);
  }
  pool.join();
}

}  // namespace
}  // namespace vossel::client::test
