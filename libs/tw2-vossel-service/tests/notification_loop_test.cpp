/*
 * Runs the notification loop on a second thread against a fake engine and judges it by its log
 * records, the connection state and the fake's counters. A test adjusts the fixture's timings,
 * calls start(), then steers the loop by flipping the server and network flags or dropping the
 * stream, and waits for a record or a subscription before it checks the outcome. TearDown cancels
 * the token and waits until the subscription is gone. The last two tests do without the fixture
 * and check the reachability probe and the sign-in signal.
 */
#include "tw2/vossel_service/notification_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "disk_providers_fixture.hpp"
#include "support_log_records.hpp"
#include "tw2/testing/temp_dir.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "vossel/client/notification.hpp"

namespace tw2::vossel_service::test {
namespace {

namespace client = ::vossel::client;
using vossel::support_test::SupportLogRecord;
using vossel::support_test::SupportLogScope;
using namespace std::chrono_literals;

// Bounds a single wait. The waits return as soon as their condition holds, so the length costs
// time only when a test fails.
constexpr auto kLoopWaitLimit = 20s;

// The value is set before the future is shared, so the call is already finished when the loop gets
// it. The shared state outlives the local promise.
client::VosselCall loop_resolved_call(std::int32_t status) {
  std::promise<std::int32_t> p;
  p.set_value(status);
  return client::VosselCall(p.get_future().share());
}

// The engine's side of the subscriptions: subscribe keeps the callback (or
// refuses with `status`), unsubscribe and `drop_stream` release it. Shared:
// an attempt's thread may still run after the test's loop has ended.
class LoopEngine : public std::enable_shared_from_this<LoopEngine> {
 public:
  std::atomic<std::int32_t> status{0};

  // Each lambda holds `self`, so the engine lives as long as a copy of the calls does. The engine
  // has to be owned by a shared_ptr, or shared_from_this() throws.
  NotificationCalls calls() {
    NotificationCalls c;
    c.subscribe = [this, self = shared_from_this()](client::VosselGlobals, client::VosselEventCallback cb) {
      {
        std::lock_guard lock(mutex_);
        // Refused attempts count too, which is what wait_attempts() waits for.
        ++subscribes_;
        if (status == 0) callbacks_.push_back(std::move(cb));
      }
      changed_.notify_all();
      return loop_resolved_call(status);
    };
    c.unsubscribe = [this, self = shared_from_this()](client::VosselGlobals) {
      // Declared outside the locked block, so the callbacks are destroyed with mutex_ free:
      // whatever their destructors set off cannot block on it.
      std::vector<client::VosselEventCallback> released;
      {
        std::lock_guard lock(mutex_);
        ++unsubscribes_;
        released.swap(callbacks_);
      }
      changed_.notify_all();
      return loop_resolved_call(0);
    };
    return c;
  }
  // Asks for a callback held now as well as for the count, so that deliver() has a receiver. With
  // a refusing status it would time out; wait_attempts() serves that case.
  bool wait_subscribes(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLoopWaitLimit, [&] { return subscribes_ >= count && !callbacks_.empty(); });
  }
  bool wait_attempts(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLoopWaitLimit, [&] { return subscribes_ >= count; });
  }
  // Also true before the first subscription, so it says something only after wait_subscribes().
  bool wait_no_stream() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLoopWaitLimit, [&] { return callbacks_.empty(); });
  }
  // The callbacks run with mutex_ held, so they must not call back into this engine on the same
  // thread.
  void deliver(const client::VosselEvent& event) {
    std::lock_guard lock(mutex_);
    for (auto& cb : callbacks_) cb(event);
  }
  // The server ends the stream: the engine lets the callback go.
  void drop_stream() {
    // Comes before the lock, so it is destroyed after the unlock, and the callbacks' destructors
    // run without mutex_.
    std::vector<client::VosselEventCallback> released;
    std::lock_guard lock(mutex_);
    released.swap(callbacks_);
  }
  int subscribes() {
    std::lock_guard lock(mutex_);
    return subscribes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<client::VosselEventCallback> callbacks_;  // guarded by mutex_
  int subscribes_ = 0;                                  // guarded by mutex_
  int unsubscribes_ = 0;                                // guarded by mutex_
};

std::string loop_message(const SupportLogRecord& r) { return r.text("message"); }

// The loop runs on `runner` while the test's body runs on its own thread. The flags and the probe
// counter are atomic for that reason, and what the listeners collect is under heard_mutex.
class NotificationLoop : public ::testing::Test {
 protected:
  tw2::testing::TempDir dir;
  std::shared_ptr<VosselService> service;
  std::shared_ptr<DiskProviders> providers;
  std::shared_ptr<LoopEngine> engine = std::make_shared<LoopEngine>();
  std::atomic<bool> server_up{true};
  std::atomic<bool> offline{false};
  std::atomic<int> probes{0};
  SupportLogScope logs;
  vcs::CancellationToken token;
  NotificationLoopTiming timing;
  std::mutex heard_mutex;
  std::vector<EngineNotification> heard;
  std::vector<std::vector<std::uint8_t>> published;  // guarded by heard_mutex
  asio::io_context io;
  std::future<void> done;
  std::thread runner;

  // Lays out a project on disk with a server, the identity "me" and an id of the two bytes 0a 0b.
  // The tests rely on both later: the identity marks a push as one's own, and the id names the
  // subscription in TearDown.
  void SetUp() override {
    ASSERT_TRUE(logs.installed());
    std::filesystem::create_directories(dir.path() / ".vossel");
    std::ofstream(dir.path() / ".vossel" / "config.toml") << "remote_url = \"grpcs://127.0.0.1:9\"\nidentity = \"me\"\n";
    std::ofstream(dir.path() / ".vossel" / "id", std::ios::binary) << std::string("\x0a\x0b", 2);
    service = std::make_shared<VosselService>(std::make_shared<VosselState>(dir.path()), nullptr);
    providers = std::make_shared<DiskProviders>(dir.path());
    service->set_notification_listener([this](const EngineNotification& e) {
      std::lock_guard lock(heard_mutex);
      heard.push_back(e);
    });
    service->state().set_change_listener([this](std::span<const std::uint8_t> s) {
      std::lock_guard lock(heard_mutex);
      published.emplace_back(s.begin(), s.end());
    });
    // An hour means that neither fires during a test; a test that needs one shortens it before
    // start().
    timing.keepalive = 1h;
    timing.probe = 1h;
    timing.probe_limit = 5s;
    timing.steady_stream = 1h;
    timing.network_poll = 2ms;
    // The wait is one millisecond more than the index, so a logged wait_ms tells the index used:
    // "2" stands for index 1.
    timing.backoff = [](std::size_t index) -> std::chrono::steady_clock::duration { return 1ms * (index + 1); };
  }

  void TearDown() override {
    stop();
    // The key is the id file's bytes in hex. The unsubscribe may still be running when the loop
    // has ended, and it should not reach into the next test, which uses the same id.
    EXPECT_TRUE(wait_until_unsubscribed("0a0b", kLoopWaitLimit));
  }

  NotificationLoopDeps deps() {
    NotificationLoopDeps d;
    d.service = service;
    d.providers = providers;
    d.gate = std::make_shared<BranchLoadGate>();
    // The real starter runs over the fake calls, so the subscription's own code is tested as well.
    d.subscribe = subscription_starter(engine->calls());
    // The coroutine reads `this` from the closure, not from its own frame, so the stored function
    // has to outlive the awaitables it returns.
    d.probe = [this](std::string) -> asio::awaitable<std::expected<bool, std::string>> {
      ++probes;
      if (!server_up) co_return std::unexpected(std::string("connection refused"));
      co_return true;
    };
    d.machine_offline = [this] { return offline.load(); };
    return d;
  }

  // The loop is spawned before the thread starts: run() returns at once on a context without work.
  void start() {
    done = asio::co_spawn(io, run_project_notifications(timing, deps(), token), asio::use_future);
    runner = std::thread([this] { io.run(); });
  }

  // Does nothing but cancel when no thread is left to join. The test with the throwing loop
  // depends on this, because it has joined the thread and used up the future itself.
  void stop() {
    token.cancel();
    if (runner.joinable()) {
      ASSERT_EQ(done.wait_for(kLoopWaitLimit), std::future_status::ready) << "the loop ends with its token";
      // Rethrows what the loop threw, so an unexpected exception fails the test here instead of
      // being lost.
      done.get();
      runner.join();
    }
  }

  // Compares whole messages, so "woken by a new token, reconnecting now" does not count as
  // "reconnecting".
  std::size_t count(const std::string& message) {
    std::size_t n = 0;
    for (const auto& r : logs.records())
      if (loop_message(r) == message) ++n;
    return n;
  }
  // `times` is the total since the log scope began, not the number of new records: after two
  // records, asking for 3 waits for one more.
  bool wait_log(const std::string& message, std::size_t times = 1) {
    return logs.wait_until(
        [&](const std::vector<SupportLogRecord>& records) {
          std::size_t n = 0;
          for (const auto& r : records)
            if (loop_message(r) == message) ++n;
          return n >= times;
        },
        kLoopWaitLimit);
  }
  // Keeps log order, so front() is the first occurrence and back() the latest. The result is empty
  // without a match, so wait for the record before using either.
  std::vector<std::string> field_of(const std::string& message, const std::string& field) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (loop_message(r) == message) out.push_back(r.text(field));
    return out;
  }
};

TEST_F(NotificationLoop, EventsReloadTheStateAndAClosedStreamReconnectsWithACatchUp) {
  start();
  ASSERT_TRUE(engine->wait_subscribes(1));
  EXPECT_EQ(service->connection_state(), ConnectionState::Online) << "the probe before subscribing";
  EXPECT_EQ(providers->status_calls, 0) << "no catch-up on the first pass";

  client::notification::VosselBranchPushedEvent pushed;
  // The 32 bytes come back as 64 hex digits, "cd" repeated 32 times, and the branch's bytes as
  // "02" repeated 16 times.
  pushed.revision.fill(0xcd);
  pushed.branch.fill(0x02);
  pushed.revision_number = 4;
  pushed.user_id = "me";
  engine->deliver({client::notification::kLoopStartedEventKind, client::notification::VosselRepositoryEvent{}});
  engine->deliver({client::notification::kBranchPushedEventKind, pushed});
  // The reload happens on the loop's side, so the state is read only after the second refresh has
  // been logged.
  ASSERT_TRUE(wait_log("vossel-notify: refresh fired", 2));
  std::string revision;
  for (int i = 0; i < 32; ++i) revision += "cd";
  EXPECT_EQ(service->state().remote_head_for("02020202020202020202020202020202"), revision);
  {
    std::lock_guard lock(heard_mutex);
    ASSERT_EQ(heard.size(), 2u) << "the notification listener hears every event";
    EXPECT_TRUE(std::holds_alternative<engine_notifications::SubscriptionStart>(heard[0]));
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), (std::vector<std::uint8_t>{1, 0, 5, 2}));
  }
  EXPECT_EQ(field_of("vossel-notify: event", "kind").back(), "branch_pushed (rev=4, self=true)");

  // Taken before the stream is dropped, so that the later comparison sees only reloads made after
  // it.
  const int status_before = providers->status_calls;
  engine->drop_stream();
  ASSERT_TRUE(wait_log("vossel-notify: stream closed"));
  {
    auto records = logs.records();
    auto closed = std::find_if(records.begin(), records.end(),
                               [](const SupportLogRecord& r) { return loop_message(r) == "vossel-notify: stream closed"; });
    ASSERT_NE(closed, records.end());
    EXPECT_EQ(std::get<bool>(closed->fields.at("saw_event")), true);
  }
  ASSERT_TRUE(engine->wait_subscribes(2));
  EXPECT_GT(providers->status_calls, status_before) << "the catch-up reloads before subscribing again";
  EXPECT_EQ(count("vossel-notify: starting"), 1u);
  // This stream was shorter than steady_stream, one hour, so the index moves from 0 to 1 and the
  // wait is 1 + 1 = 2 ms.
  EXPECT_EQ(field_of("vossel-notify: reconnecting", "wait_ms").front(), "2")
      << "a short stream moves the back-off on (index 1)";
}

TEST_F(NotificationLoop, RefusedSubscriptionsBackOffStepByStepUpToTheLast) {
  // Any non-zero status makes the fake refuse.
  engine->status = 9;
  start();
  ASSERT_TRUE(engine->wait_attempts(7));
  ASSERT_TRUE(wait_log("vossel-notify: reconnecting", 6));
  const auto waits = field_of("vossel-notify: reconnecting", "wait_ms");
  // Indexes 1 to 5 give 2 to 6 ms, and the sixth wait stays at index 5 rather than going on to 7
  // ms.
  const std::vector<std::string> expected{"2", "3", "4", "5", "6", "6"};
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 6), expected);
  EXPECT_GE(count("vossel-notify: native subscribe returned non-zero status"), 6u);
}

TEST_F(NotificationLoop, ANewTokenTheNetworkAndTheServerEachEndTheReconnectWait) {
  engine->status = 9;
  // With an hour to wait, only a wake-up can bring the next record within the limit. The engine
  // keeps refusing, so each wake-up leads into another wait, and the "reconnecting" total goes 1,
  // 2, 3.
  timing.backoff = [](std::size_t) -> std::chrono::steady_clock::duration { return 1h; };
  timing.probe = 5ms;
  start();
  ASSERT_TRUE(wait_log("vossel-notify: reconnecting", 1));

  service->sign_in_signal()->fire();
  ASSERT_TRUE(wait_log("vossel-notify: woken by a new token, reconnecting now"));
  ASSERT_TRUE(wait_log("vossel-notify: reconnecting", 2));

  // The server goes down before the network does, so the network's return finds it silent. Its own
  // return is then a separate event for the last wake-up.
  server_up = false;
  offline = true;
  ASSERT_TRUE(wait_log("vossel-notify: the machine lost its network"));
  offline = false;
  ASSERT_TRUE(wait_log("vossel-notify: woken by the network coming back, reconnecting now"));
  ASSERT_TRUE(wait_log("vossel-notify: reconnecting", 3));

  server_up = true;
  ASSERT_TRUE(wait_log("vossel-notify: woken by the server answering again, reconnecting now"));
  EXPECT_EQ(service->connection_state(), ConnectionState::Online);
}

TEST_F(NotificationLoop, OfflineMachineMarksOfflineAndDoesNotSubscribe) {
  offline = true;
  start();
  // Three passes have gone by, so the zeros below show a decision and not a loop that had yet to
  // act.
  ASSERT_TRUE(wait_log("vossel-notify: reconnecting", 3));
  EXPECT_EQ(engine->subscribes(), 0);
  EXPECT_EQ(probes, 0) << "an offline machine is not probed";
  EXPECT_EQ(service->connection_state(), ConnectionState::Offline);
  offline = false;
  ASSERT_TRUE(engine->wait_subscribes(1));
}

TEST_F(NotificationLoop, ASilentServerOrALostNetworkEndsTheStream) {
  // Makes the probe run while the stream is open; at the default hour the silent server would go
  // unnoticed.
  timing.probe = 5ms;
  start();
  ASSERT_TRUE(engine->wait_subscribes(1));
  server_up = false;
  ASSERT_TRUE(wait_log("vossel-notify: the server stopped answering"));
  ASSERT_TRUE(engine->wait_no_stream()) << "the stream token's end takes the subscription down";
  ASSERT_TRUE(wait_log("vossel-notify: stream closed"));

  server_up = true;
  ASSERT_TRUE(engine->wait_subscribes(2));
  // The server still answers here, so the lost network alone has to end this second stream.
  offline = true;
  ASSERT_TRUE(wait_log("vossel-notify: stream closed", 2));
  ASSERT_TRUE(engine->wait_no_stream());
}

TEST_F(NotificationLoop, KeepaliveWarnsOncePerStreamAndASkippedSubscribeWaits) {
  timing.keepalive = 3ms;
  std::atomic<int> calls{0};
  service->set_auth_hook([&calls](bool force) -> asio::awaitable<std::expected<bool, vcs::VcsError>> {
    EXPECT_FALSE(force);
    // The first answer, false, is no error and lets the first subscription through. The later
    // calls fail, so both the keepalive and the next attempt to subscribe meet an error.
    if (++calls == 1) co_return false;
    co_return std::unexpected(vcs::VcsError::internal("token endpoint down"));
  });
  start();
  ASSERT_TRUE(engine->wait_subscribes(1));
  // Two "again" records follow the first failure, so at least three keepalives have failed while
  // the warning still stands at one.
  ASSERT_TRUE(wait_log("vossel-notify: keepalive ensure-fresh failed again", 2));
  EXPECT_EQ(count("vossel-notify: keepalive ensure-fresh failed (further failures at debug)"), 1u);
  engine->drop_stream();
  ASSERT_TRUE(wait_log("vossel-notify: ensure-fresh failed; skipping subscribe attempt"));
  EXPECT_EQ(engine->subscribes(), 1) << "no subscription without a fresh token";
}

TEST_F(NotificationLoop, ALoopThatThrowsStillEndsTheNetworkWatch) {
  // Built by hand instead of through start(), because the test replaces the subscribe step and has
  // to learn when run() returns.
  auto failing = deps();
  failing.subscribe = [](SubscriptionRequest) { throw std::runtime_error("no thread for the subscription"); };
  done = asio::co_spawn(io, run_project_notifications(timing, std::move(failing), token), asio::use_future);
  std::promise<void> drained;
  auto drained_future = drained.get_future();
  runner = std::thread([this, &drained] {
    io.run();
    drained.set_value();
  });
  // The context runs out of work only once the poller and the loss watcher
  // have ended too.
  const bool ended = drained_future.wait_for(kLoopWaitLimit) == std::future_status::ready;
  // Without this, join() would hang on a context that still has work, and the failure would never
  // be reported.
  if (!ended) io.stop();
  runner.join();
  EXPECT_TRUE(ended) << "the network watch's tasks end with the failed loop";
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(done.get(), std::runtime_error) << "the failure reaches the task's owner";
}

TEST(NotificationLoopProbe, ProjectsWithoutAServerKeepTheirConnectionState) {
  tw2::testing::TempDir dir;
  VosselService service(std::make_shared<VosselState>(dir.path()), nullptr);
  int probes = 0;
  SignInProbe probe = [&probes](std::string) -> asio::awaitable<std::expected<bool, std::string>> {
    ++probes;
    co_return true;
  };
  asio::io_context io;
  auto run_probe = [&] {
    auto f = asio::co_spawn(io, probe_server_reachability(service, probe, [] { return false; }, 5s), asio::use_future);
    // A run() that ends for lack of work leaves the context stopped, and the next run() would
    // return at once. restart() keeps the work already queued.
    io.restart();
    io.run();
    f.get();
  };
  std::filesystem::create_directories(dir.path() / ".vossel");
  for (const char* config : {"", "remote_url = \"vossel://localhost\"\n"}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // probe reads it. Opening it also replaces the previous case's text.
    std::ofstream(dir.path() / ".vossel" / "config.toml") << config;
    run_probe();
    EXPECT_EQ(service.connection_state(), ConnectionState::Unknown) << config;
  }
  EXPECT_EQ(probes, 0);
  std::ofstream(dir.path() / ".vossel" / "config.toml") << "remote_url = \"grpcs://127.0.0.1:9\"\n";
  run_probe();
  EXPECT_EQ(service.connection_state(), ConnectionState::Online);
  EXPECT_EQ(probes, 1);
}

TEST(SignInSignal, KeepsOneWakeUpAndGivesBackAnUnusedOne) {
  auto signal = std::make_shared<SignInSignal>();
  signal->fire();
  signal->fire();
  int pokes = 0;
  {
    auto listener = signal->listen([&pokes] { ++pokes; });
    EXPECT_TRUE(listener->woken());
    listener->consume();
  }
  // Both fires came before the listener existed, so this one poke stems from the wake-up the
  // signal had kept.
  EXPECT_EQ(pokes, 1);
  EXPECT_FALSE(signal->pending()) << "two fires with nobody listening leave one wake-up";
  {
    auto listener = signal->listen([&pokes] { ++pokes; });
    EXPECT_FALSE(listener->woken());
    signal->fire();
    // consume() is left out here, so the wake-up returns to the signal when the listener is
    // destroyed at the closing brace.
    EXPECT_TRUE(listener->woken());
  }
  EXPECT_EQ(pokes, 2);
  EXPECT_TRUE(signal->pending()) << "a wake-up the listener did not use goes back";
}

}  // namespace
}  // namespace tw2::vossel_service::test
