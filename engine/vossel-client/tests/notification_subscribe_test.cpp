// Notification subscriptions through the public interface against the
// loopback host: the subscribe call returns at once and a push from another
// working copy reaches its callback afterwards; unsubscribe ends the loop;
// a "vossels" remote finds the service through the server's environment;
// the refusals; an advertised endpoint of a registered scheme reaches that
// scheme's factory; and the engine's shutdown with a live subscription.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "remote_wiring.hpp"
#include "server_copies_fixture.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/shutdown.hpp"
#include "vossel/client/branch.hpp"
#include "notified_events.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/interface/notifications.hpp"

namespace vossel::client::test {
namespace {

struct NotificationSubscribe : ServerCopies {
  // A commit of `work`'s files pushed to the host; the pushed revision.
  std::array<std::uint8_t, 32> commit_and_push(const fs::path& work, const std::string& message) {
    const auto revision = commit_everything(work, message);
    const Ran pushed = run([&](VosselEventCallback cb) {
      return branch::push(online(work), branch::VosselBranchPushArgs{"", 0}, cb);
    });
    EXPECT_EQ(pushed.status, 0) << pushed.message();
    return revision;
  }

  std::int32_t subscribe(const fs::path& work, NotifiedEvents& events) {
    VosselCall call = notification::subscribe(online(work), {}, events.callback());
    EXPECT_TRUE(call.wait_for(std::chrono::minutes(2))) << "subscribe did not return";
    return call.wait();
  }

  Ran unsubscribe(const fs::path& work) {
    return run([&](VosselEventCallback cb) { return notification::unsubscribe(online(work), {}, cb); });
  }
};

const notification::VosselBranchPushedEvent* notified_push_of(const std::vector<VosselEvent>& events) {
  for (const auto& e : events)
    if (auto pushed = e.payload_as<notification::VosselBranchPushedEvent>()) return pushed;
  return nullptr;
}

std::ptrdiff_t notified_index_of(const std::vector<VosselEvent>& events, std::uint32_t kind) {
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].kind == kind) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

TEST_F(NotificationSubscribe, APushFromAnotherCopyReachesTheCallbackAfterSubscribeReturned) {
  NotifiedEvents first;
  ASSERT_EQ(subscribe(a, first), 0);
  EXPECT_EQ(notification::live_subscription_count(), 1u);
  ASSERT_TRUE(first.wait_for(notification::kLoopStartedEventKind));

  // A second subscribe while the first is live starts nothing new.
  NotifiedEvents again;
  ASSERT_EQ(subscribe(a, again), 0);
  EXPECT_EQ(again.count(notification::kLoopStartedEventKind), 0u);
  EXPECT_EQ(notification::live_subscription_count(), 1u);

  vossel::testing::write_file(b / "b.txt", "from b");
  const auto revision = commit_and_push(b, "from b");
  ASSERT_TRUE(first.wait_for(notification::kBranchPushedEventKind));
  const auto events = first.events();
  const auto* pushed = notified_push_of(events);
  ASSERT_NE(pushed, nullptr);
  EXPECT_EQ(pushed->revision, revision);
  EXPECT_GT(pushed->revision_number, 0u);
  const auto completion = notified_index_of(events, kCompletionEventKind);
  ASSERT_GE(completion, 0);
  EXPECT_LT(completion, notified_index_of(events, notification::kBranchPushedEventKind))
      << "the notification came after the subscribe call had completed";

  const Ran stopped = unsubscribe(a);
  ASSERT_EQ(stopped.status, 0) << stopped.message();
  ASSERT_TRUE(first.wait_for(notification::kLoopEndedEventKind));
  EXPECT_EQ(notification::live_subscription_count(), 0u);

  // A new subscription sees the next push; the stopped one does not.
  NotifiedEvents second;
  ASSERT_EQ(subscribe(a, second), 0);
  vossel::testing::write_file(b / "b.txt", "again from b");
  commit_and_push(b, "again from b");
  ASSERT_TRUE(second.wait_for(notification::kBranchPushedEventKind));
  EXPECT_EQ(first.count(notification::kBranchPushedEventKind), 1u);
  ASSERT_EQ(unsubscribe(a).status, 0);
  ASSERT_TRUE(second.wait_for(notification::kLoopEndedEventKind));
}

// The working copy's remote is a QUIC-scheme address of the server: the
// notification service is the one its environment advertises.
TEST_F(NotificationSubscribe, AVosselsRemoteFindsTheServiceThroughTheEnvironment) {
  const fs::path config = a / ".vossel" / "config.toml";
  std::string text = vossel::testing::read_file(config);
  const std::string grpcs = host.host.grpcs_url();
  const auto at = text.find(grpcs);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, grpcs.size(), "vossels://127.0.0.1:" + std::to_string(host.host.grpcs_port()));
  vossel::testing::write_file(config, text);

  NotifiedEvents events;
  ASSERT_EQ(subscribe(a, events), 0);
  vossel::testing::write_file(b / "b.txt", "from b");
  const auto revision = commit_and_push(b, "from b");
  ASSERT_TRUE(events.wait_for(notification::kBranchPushedEventKind));
  const auto seen = events.events();
  const auto* pushed = notified_push_of(seen);
  ASSERT_NE(pushed, nullptr);
  EXPECT_EQ(pushed->revision, revision);
  ASSERT_EQ(unsubscribe(a).status, 0);
  EXPECT_TRUE(events.wait_for(notification::kLoopEndedEventKind));
}

// The server ends the first stream after one event: the loop ends, and the
// next subscribe replaces the ended entry with a new subscription.
TEST_F(NotificationSubscribe, AnEndedSubscriptionIsReplacedByTheNextSubscribe) {
  host.host.grpc_fault({{"method", "Subscribe"}, {"drop_after", 1}, {"code", 14}, {"count", 1}});
  NotifiedEvents first;
  ASSERT_EQ(subscribe(a, first), 0);
  vossel::testing::write_file(b / "b.txt", "from b");
  commit_and_push(b, "from b");
  ASSERT_TRUE(first.wait_for(notification::kBranchPushedEventKind));
  ASSERT_TRUE(first.wait_for(notification::kLoopEndedEventKind)) << "the dropped stream ends the loop";
  EXPECT_EQ(notification::live_subscription_count(), 0u);

  NotifiedEvents second;
  ASSERT_EQ(subscribe(a, second), 0);
  ASSERT_TRUE(second.wait_for(notification::kLoopStartedEventKind)) << "a new loop, not the ended one";
  EXPECT_EQ(notification::live_subscription_count(), 1u);
  ASSERT_EQ(unsubscribe(a).status, 0);
  EXPECT_TRUE(second.wait_for(notification::kLoopEndedEventKind));
}

TEST_F(NotificationSubscribe, RefusalsAreTheRegistrysTexts) {
  fs::path plain = dir / "plain";
  create_repository(plain);
  fs::path ftp = dir / "ftp";
  fs::create_directories(ftp);
  repository::VosselRepositoryCreateArgs args;
  args.repository_url = "ftp://files.example.invalid/project";
  const Ran created = run([&](VosselEventCallback cb) { return repository::create(local_globals(ftp), args, cb); });
  ASSERT_EQ(created.status, 0) << created.message();

  struct Case {
    const char* name;
    fs::path work;
    bool local;
    bool subscribe;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a call that must stay local", a, true, true, "notifications not available when offline"},
      {"a repository without a remote", plain, false, true, "notifications not available when offline"},
      {"a remote no protocol serves", ftp, false, true, "notifications not available when offline"},
      {"unsubscribing without a subscription", a, false, false, "notifications not available when offline"},
      {"an advertised endpoint of another scheme", a, false, true, "notification service type not supported"},
  };
  for (const auto& c : cases) {
    if (c.message == "notification service type not supported") {
      // One that authenticates the server: the remote's check lets it through.
      host.host.grpc_environment({{"notification_url", "ftps://127.0.0.1:1/notifications"}});
      // The environment is asked once per server; this one changed it.
      detail::forget_remote_settings(host.host.grpcs_url());
    }
    VosselGlobals globals = c.local ? local_globals(c.work) : online(c.work);
    const Ran ran = run([&](VosselEventCallback cb) {
      return c.subscribe ? notification::subscribe(globals, {}, cb) : notification::unsubscribe(globals, {}, cb);
    });
    EXPECT_EQ(ran.status, -1) << c.name;
    EXPECT_EQ(ran.message(), c.message) << c.name;
    EXPECT_EQ(ran.count(notification::kLoopStartedEventKind), 0u) << c.name;
  }
  EXPECT_EQ(notification::live_subscription_count(), 0u);
}

// The subscription would carry the remote's token: behind a remote that
// authenticates the server, a notification endpoint in the clear is refused,
// and so is a server that does not offer the call's auth mode; neither
// reaches the notification service.
TEST_F(NotificationSubscribe, ARemoteThatRefusesItsConnectGivesNoSubscription) {
  struct Case {
    const char* name;
    nlohmann::json environment;
    VosselAuthMode mode;
  };
  const Case cases[] = {
      {"a notification endpoint in the clear", {{"notification_url", host.host.grpc_url()}}, VosselAuthMode::Auto},
      {"an auth mode the server does not offer", {{"auth_url", ""}}, VosselAuthMode::Grpc},
  };
  for (const auto& c : cases) {
    host.host.grpc_environment(c.environment);
    // The environment is asked once per server; this one changed it.
    detail::forget_remote_settings(host.host.grpcs_url());
    host.host.clear_record();
    VosselGlobals globals = online(a);
    globals.auth_mode = c.mode;
    const Ran ran = run([&](VosselEventCallback cb) { return notification::subscribe(globals, {}, cb); });
    EXPECT_EQ(ran.status, -1) << c.name;
    EXPECT_EQ(ran.message(), "notifications not available when offline") << c.name;
    EXPECT_TRUE(grpc::testing::calls_of(host.host, "Subscribe").empty()) << c.name;
    EXPECT_EQ(notification::live_subscription_count(), 0u) << c.name;
  }
}

// A stream that hands out one pushed-branch event and then ends.
class OneEventStream final : public grpc::NotificationStream {
 public:
  explicit OneEventStream(grpc::NotificationEvent event) : event_(std::move(event)) {}
  asio::awaitable<std::optional<std::expected<grpc::NotificationEvent, grpc::RemoteStatus>>> next() override {
    if (!event_) co_return std::nullopt;
    auto event = std::move(*event_);
    event_.reset();
    co_return std::expected<grpc::NotificationEvent, grpc::RemoteStatus>(std::move(event));
  }

 private:
  std::optional<grpc::NotificationEvent> event_;
};

class OneEventClient final : public grpc::NotificationClient {
 public:
  explicit OneEventClient(grpc::BranchPushedEvent pushed) : pushed_(pushed) {}
  asio::awaitable<std::expected<std::unique_ptr<grpc::NotificationStream>, grpc::RemoteStatus>> subscribe(
      storage::Id16 repository) override {
    grpc::NotificationEvent event;
    event.id = "vtest-1";
    event.repository = repository;
    event.kind = pushed_;
    co_return std::make_unique<OneEventStream>(std::move(event));
  }

 private:
  grpc::BranchPushedEvent pushed_;
};

// The server advertises an endpoint of a scheme a test registered: the
// subscribe creates its client through that scheme's factory, and the
// client's events reach the subscribing call's callback.
TEST_F(NotificationSubscribe, AnAdvertisedEndpointOfARegisteredSchemeUsesThatSchemesFactory) {
  struct Seen {
    std::mutex lock;
    std::vector<std::string> endpoints;  // guarded by lock
  };
  auto seen = std::make_shared<Seen>();
  grpc::BranchPushedEvent pushed;
  pushed.revision.fill(0x5a);
  pushed.revision_number = 42;
  interface::register_notification_factory(
      "vtests",
      [seen, pushed](const interface::NotificationConnection&, const std::string& endpoint)
          -> asio::awaitable<interface::NotificationResult<std::shared_ptr<grpc::NotificationClient>>> {
        {
          std::lock_guard guard(seen->lock);
          seen->endpoints.push_back(endpoint);
        }
        co_return std::make_shared<OneEventClient>(pushed);
      });
  const std::string advertised = "vtests://127.0.0.1:1/notifications";
  host.host.grpc_environment({{"notification_url", advertised}});
  // The environment is asked once per server; this one changed it.
  detail::forget_remote_settings(host.host.grpcs_url());

  NotifiedEvents events;
  VosselCall call = notification::subscribe(online(a), {}, events.callback());
  ASSERT_TRUE(call.wait_for(std::chrono::minutes(2))) << "subscribe did not return";
  ASSERT_EQ(call.wait(), 0) << Ran{call.wait(), events.events()}.message();
  ASSERT_TRUE(events.wait_for(notification::kBranchPushedEventKind));
  const auto seen_events = events.events();
  const auto* notified = notified_push_of(seen_events);
  ASSERT_NE(notified, nullptr);
  EXPECT_EQ(notified->revision, pushed.revision);
  EXPECT_EQ(notified->revision_number, 42u);
  {
    std::lock_guard guard(seen->lock);
    EXPECT_EQ(seen->endpoints, std::vector<std::string>{advertised});
  }
  ASSERT_TRUE(events.wait_for(notification::kLoopEndedEventKind)) << "the stream's end ends the loop";
  EXPECT_EQ(notification::live_subscription_count(), 0u);
  EXPECT_EQ(unsubscribe(a).status, 0) << "the ended entry is still the repository's to end";
}

// The caller cancels the subscribe call while it connects: at the engine's
// note that it subscribes (the stream it opened is stopped), or at the
// client's first attempt, which the server refuses (no further attempt).
// Either way the call fails as cancelled and no subscription stays behind
// to swallow the next subscriber's events.
std::shared_future<VosselCall> cancel_at_subscribe;  // read by the sink below
std::atomic<bool> cancel_armed{false};
std::string cancel_target;  // set before the sink is installed
std::string cancel_prefix;

void cancel_when_subscribing(std::uint32_t, const char* target, std::size_t target_len, const char* message,
                             std::size_t message_len) {
  const std::string_view t(target, target_len);
  const std::string_view m(message, message_len);
  if (t != cancel_target || !m.starts_with(cancel_prefix)) return;
  if (!cancel_armed.exchange(false)) return;
  VosselCall call = cancel_at_subscribe.get();
  call.cancel();
}

TEST_F(NotificationSubscribe, ACallCancelledWhileConnectingInstallsNoSubscription) {
  struct Case {
    const char* name;
    const char* target;
    const char* prefix;
    bool refuse_first_attempt;
  };
  const Case cases[] = {
      {"after the stream opened", "vossel_revision::notification", "Subscribe to repository notifications for",
       false},
      {"during a refused attempt", "vossel_notification::client", "Attempt 1 to subscribe", true},
  };
  for (const auto& c : cases) {
    if (c.refuse_first_attempt) host.host.grpc_fault({{"method", "Subscribe"}, {"code", 14}, {"count", 1}});
    std::promise<VosselCall> handle;
    cancel_at_subscribe = handle.get_future().share();
    cancel_target = c.target;
    cancel_prefix = c.prefix;
    cancel_armed = true;
    const std::uint32_t level = base::max_log_level();
    base::set_max_log_level(base::kLogDebug);
    const base::VosselLogSink previous = base::install_vossel_log_sink(&cancel_when_subscribing);
    const Ran cancelled = run([&](VosselEventCallback cb) {
      VosselCall call = notification::subscribe(online(a), {}, cb);
      handle.set_value(call);
      return call;
    });
    base::install_vossel_log_sink(previous);
    base::set_max_log_level(level);
    EXPECT_FALSE(cancel_armed) << c.name << ": the cancel came while the call connected";
    EXPECT_EQ(cancelled.status, -1) << c.name;
    EXPECT_EQ(cancelled.message(), "notification subscription cancelled") << c.name;
    EXPECT_EQ(notification::live_subscription_count(), 0u) << c.name;

    NotifiedEvents next;
    ASSERT_EQ(subscribe(a, next), 0) << c.name;
    EXPECT_TRUE(next.wait_for(notification::kLoopStartedEventKind)) << c.name << ": the next subscribe starts its own loop";
    ASSERT_EQ(unsubscribe(a).status, 0) << c.name;
    EXPECT_TRUE(next.wait_for(notification::kLoopEndedEventKind)) << c.name;
  }
}

// Shutdown happens once per process: in a child of its own.
TEST_F(NotificationSubscribe, ShutdownWithALiveSubscriptionEndsItCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NotifiedEvents events;
        bool ok = subscribe(a, events) == 0 && events.wait_for(notification::kLoopStartedEventKind);
        ok = base::shutdown_vossel_runtime() && ok;
        ok = notification::live_subscription_count() == 0 && ok;
        // _Exit skips the fixture's destructors: end the host and remove the
        // folders here, or every run leaves them behind.
        host.host.stop();
        std::error_code ignored;
        fs::remove_all(host.folder.path(), ignored);
        fs::remove_all(dir.path(), ignored);
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vossel::client::test
