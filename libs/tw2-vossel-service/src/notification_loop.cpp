/*
 * Keeps a project subscribed to the engine's notifications and its connection state current. One
 * strand carries the network poller, the loss watcher and the main loop. A pass of the loop probes
 * the server, catches up on missed changes, decides whether to subscribe, reads the stream until
 * it ends, then waits out a backoff that good news can cut short. The loop sleeps on a single
 * LoopWake: cancellation, events, new tokens, finished probes and network changes wake it, and it
 * then looks at its conditions again.
 */
#include "tw2/vossel_service/notification_loop.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tw2/logging/event.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel_service/engine_sign_in_queries.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

using Clock = std::chrono::steady_clock;

void loop_log(logging::Level level, const VosselService& service, std::string_view message,
              std::initializer_list<logging::Field> extra = {}) {
  std::vector<logging::Field> fields;
  fields.push_back({"message", logging::DebugText{std::string(message)}});
  fields.push_back({"repo", service.root().string()});
  for (const auto& f : extra) fields.push_back(f);
  logging::emit({level, "app", fields});
}

std::int64_t millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The loop's one wake-up: poked from any thread, waited on the strand. A poke
// that comes while nobody waits is kept, so the next wait returns at once.
class LoopWake : public std::enable_shared_from_this<LoopWake> {
 public:
  explicit LoopWake(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}

  // The flag is set before the cancel is posted, so a poke that finds no wait running is still
  // seen by the next one. The timer is not thread-safe, hence the post to the strand; the captured
  // `self` keeps the object alive until then.
  void poke() {
    pending_.store(true);
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // Returns at `deadline`, at a poke, or when a network publish cancels the
  // timer. Strand only.
  asio::awaitable<void> wait_until(Clock::time_point deadline) {
    if (pending_.exchange(false)) co_return;
    timer_.expires_at(deadline);
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Drops pokes that came during the wait, as this return answers them. Two rules follow: set a
    // condition before poking, and check the conditions again after each return, since a late
    // cancel can also end a later wait early.
    pending_.store(false);
  }

  asio::steady_timer& timer() { return timer_; }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::atomic<bool> pending_{false};
};

// A fair pick among simultaneous waits: each wake-up starts the look at the
// next alternative.
class Rotation {
 public:
  // `count` must not be 0, as it is the divisor here and in order(). With a count of 3 and a start
  // at 2, the first order is 2, 0, 1 and the following one 0, 1, 2.
  explicit Rotation(std::size_t count) : count_(count), next_(std::random_device{}() % count) {}
  // The alternatives in the order to look at them this time.
  std::vector<std::size_t> order() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < count_; ++i) out.push_back((next_ + i) % count_);
    next_ = (next_ + 1) % count_;
    return out;
  }

 private:
  std::size_t count_;
  std::size_t next_;
};

struct ChildDone {
  bool done = false;
};

// Runs `work` beside the loop on the strand. True when it ended first; false
// when the token was cancelled first (the work then ends on its own and its
// outcome is dropped).
asio::awaitable<bool> finish_unless_cancelled(std::shared_ptr<LoopWake> wake, const vcs::CancellationToken& token,
                                              asio::awaitable<void> work) {
  // Shared with the completion handler, because the work may end long after this coroutine has
  // returned on a cancel.
  auto state = std::make_shared<ChildDone>();
  auto executor = co_await asio::this_coro::executor;
  // The handler also runs when the work threw. The exception is dropped and the work counts as
  // done, so callers must read the outcome elsewhere.
  asio::co_spawn(executor, std::move(work), [state, wake](std::exception_ptr) {
    state->done = true;
    wake->poke();
  });
  Rotation rotation(2);
  for (;;) {
    for (std::size_t which : rotation.order()) {
      // If the work has ended and the token is cancelled too, the rotation decides which is
      // reported. Callers must therefore keep checking the token after a true.
      if (which == 0 && state->done) co_return true;
      if (which == 1 && token.is_cancelled()) co_return false;
    }
    // There is no deadline, so the token's cancellation has to poke this same `wake`;
    // run_notification_loop sets that up. Without it a cancel would go unseen until the work
    // ended.
    co_await wake->wait_until(Clock::time_point::max());
  }
}

// Takes the service and the callables by value: after a cancel this task runs on without the loop,
// and its frame must own what it uses.
asio::awaitable<void> probe_task(std::shared_ptr<VosselService> service, SignInProbe probe,
                                 std::function<bool()> machine_offline, Clock::duration limit) {
  auto probing = probe_server_reachability(*service, std::move(probe), std::move(machine_offline), limit);
  co_await std::move(probing);
}

asio::awaitable<std::expected<void, vcs::VcsError>> no_remote_heads_refresh() {
  co_return std::expected<void, vcs::VcsError>{};
}

asio::awaitable<void> close_network_watch(std::shared_ptr<NetworkWatch> watch) {
  watch->close();
  co_return;
}

// Reconnect leads on to the backoff wait and another pass; Stop ends the whole loop.
enum class StreamEnd : std::uint8_t { Reconnect, Stop };

struct LoopContext {
  NotificationLoopTiming timing;
  NotificationLoopDeps deps;
  vcs::CancellationToken token;
  NetworkReceiver network;
  std::shared_ptr<LoopWake> wake;
  NotificationReloads reloads;
  // Read once when the loop starts, so a later change to the config shows only after a restart of
  // the loop. It is used for the `self` mark in the log.
  std::string identity;
  // Stays within 0 to 5, and lives here so that the delay grows across passes.
  std::size_t backoff_index = 0;

  VosselService& service() { return *deps.service; }

  // False means cancelled, not unreachable. What the probe found is left in the service's
  // connection state, where the callers look it up.
  asio::awaitable<bool> probe_raced() {
    auto work = probe_task(deps.service, deps.probe, deps.machine_offline, timing.probe_limit);
    auto race = finish_unless_cancelled(wake, token, std::move(work));
    const bool ended = co_await std::move(race);
    co_return ended;
  }

  // Whether to subscribe this pass.
  asio::awaitable<bool> decide() {
    if (deps.machine_offline()) co_return false;
    auto hook = service().auth_hook_handle();
    if (!hook || !*hook) co_return true;
    loop_log(logging::Level::Debug, service(), "vossel-notify: ensure-fresh before subscribe");
    auto fresh = co_await (*hook)(false);
    if (!fresh) {
      loop_log(logging::Level::Warn, service(), "vossel-notify: ensure-fresh failed; skipping subscribe attempt",
               {{"error", fresh.error().display()}});
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<StreamEnd> stream(Clock::time_point started, bool& saw_event) {
    loop_log(logging::Level::Debug, service(), "vossel-notify: subscribing");
    // A child token lets this stream be stopped on network loss or a dead server while the loop's
    // own token stays valid for the next pass.
    vcs::CancellationToken stream_token = token.child_token();
    std::optional<NotificationChannel::Receiver> receiving;
    {
      // The loop keeps no sender, so the channel closes once the
      // subscription's are gone.
      auto channel = NotificationChannel::make();
      receiving.emplace(std::move(channel.second));
      // Set before the subscription starts, so that its first event already wakes the loop.
      receiving->set_waker([w = wake] { w->poke(); });
      SubscriptionRequest request{notification_subscription_key(service().root()), service().root().string(),
                                  stream_token, channel.first};
      deps.subscribe(std::move(request));
    }
    NotificationChannel::Receiver& receiver = *receiving;
    // Puts the loop's own timer on the watch's list: a publish then ends wait_until directly,
    // without a poke.
    NetworkWatch::Listing listing(*network.watch, wake->timer());
    Clock::time_point keepalive_at = Clock::now() + timing.keepalive;
    Clock::time_point probe_at = Clock::now() + timing.probe;
    bool keepalive_warned = false;
    Rotation rotation(6);
    StreamEnd end = StreamEnd::Reconnect;
    bool ended = false;
    while (!ended) {
      bool acted = false;
      // The alternatives are 0 an event, 1 the channel's end, 2 cancellation, 3 network loss, 4
      // the server probe, 5 the keepalive. The first that holds is handled and the look starts
      // over from the next one, so a flood of events can't starve the others.
      for (std::size_t which : rotation.order()) {
        if (which == 0) {
          auto event = receiver.try_receive();
          if (!event) continue;
          acted = true;
          // An event taken after the cancel is dropped, so no reload starts during shutdown.
          if (token.is_cancelled()) {
            end = StreamEnd::Stop;
            ended = true;
            break;
          }
          saw_event = true;
          co_await handle_notification_event(reloads, *event, identity);
          break;
        }
        if (which == 1) {
          if (!receiver.ended()) continue;
          acted = ended = true;
          break;
        }
        if (which == 2) {
          if (!token.is_cancelled()) continue;
          acted = ended = true;
          end = StreamEnd::Stop;
          break;
        }
        if (which == 3) {
          if (!network.watch->current().offline) continue;
          stream_token.cancel();
          acted = ended = true;
          break;
        }
        if (which == 4) {
          if (Clock::now() < probe_at) continue;
          acted = true;
          if (!co_await probe_raced()) {
            end = StreamEnd::Stop;
            ended = true;
            break;
          }
          // Counted from the end of the probe, so one that took its full limit is not followed by
          // another at once.
          probe_at = Clock::now() + timing.probe;
          if (service().connection_state() != ConnectionState::Online) {
            loop_log(logging::Level::Info, service(), "vossel-notify: the server stopped answering");
            stream_token.cancel();
            ended = true;
          }
          break;
        }
        if (which == 5) {
          if (Clock::now() < keepalive_at) continue;
          acted = true;
          // Moved on before the hook is looked up. The exit for a missing hook below would
          // otherwise leave the deadline in the past and the loop would spin.
          keepalive_at = Clock::now() + timing.keepalive;
          if (token.is_cancelled()) {
            end = StreamEnd::Stop;
            ended = true;
            break;
          }
          auto hook = service().auth_hook_handle();
          if (!hook || !*hook) break;
          auto fresh = co_await (*hook)(false);
          // A failed refresh doesn't end the stream. The first one warns and later ones in the
          // same stream go to debug, to keep the log readable.
          if (!fresh) {
            if (!keepalive_warned) {
              keepalive_warned = true;
              loop_log(logging::Level::Warn, service(),
                       "vossel-notify: keepalive ensure-fresh failed (further failures at debug)",
                       {{"error", fresh.error().display()}});
            } else {
              loop_log(logging::Level::Debug, service(), "vossel-notify: keepalive ensure-fresh failed again",
                       {{"error", fresh.error().display()}});
            }
          }
          break;
        }
      }
      // Sleeps only after a full look in which nothing held. The two deadlines are the conditions
      // that nobody announces, so the nearer one bounds the sleep.
      if (!acted) co_await wake->wait_until(std::min(probe_at, keepalive_at));
    }
    if (end == StreamEnd::Stop) co_return end;
    loop_log(logging::Level::Info, service(), "vossel-notify: stream closed",
             {{"saw_event", saw_event}, {"ran_ms", millis(Clock::now() - started)}});
    co_return end;
  }

  // False when the loop is to end.
  asio::awaitable<bool> reconnect_wait(Clock::time_point started, bool saw_event, NetworkState seen) {
    if (token.is_cancelled()) co_return false;
    // Only a stream that both brought an event and lasted long enough resets the delay. From index
    // 0, passes that fail one after another wait 2, 5, 15, 30 and 60 s by the built-in table; a
    // steady stream brings it back to 1 s. A pass that skipped the stream counts as a failure.
    if (saw_event && Clock::now() - started >= timing.steady_stream)
      backoff_index = 0;
    else
      backoff_index = std::min<std::size_t>(backoff_index + 1, 5);
    const Clock::duration wait = timing.backoff ? timing.backoff(backoff_index) : reconnect_backoff(backoff_index);
    loop_log(logging::Level::Info, service(), "vossel-notify: reconnecting", {{"wait_ms", millis(wait)}});
    const Clock::time_point deadline = Clock::now() + wait;
    Clock::time_point probe_at = Clock::now() + timing.probe;
    auto signal = service().sign_in_signal()->listen([w = wake] { w->poke(); });
    NetworkWatch::Listing listing(*network.watch, wake->timer());
    Rotation rotation(5);
    for (;;) {
      std::optional<std::string_view> reason;
      bool acted = false;
      for (std::size_t which : rotation.order()) {
        if (which == 0) {
          if (Clock::now() < deadline) continue;
          co_return true;
        }
        if (which == 1) {
          if (!signal->woken()) continue;
          signal->consume();
          reason = "a new token";
          break;
        }
        if (which == 2) {
          const NetworkState now = network.watch->current();
          // `seen` dates from the start of the pass, so an outage that came and went during the
          // stream counts too: online with 1 loss then and 2 now ends the wait at once.
          if (now.offline || !(seen.offline || now.losses > seen.losses)) continue;
          reason = "the network coming back";
          break;
        }
        if (which == 3) {
          if (Clock::now() < probe_at) continue;
          acted = true;
          // Only a change to online cuts the wait. If the server was answering all along, the
          // stream failed for another reason and the backoff has to run its course.
          const ConnectionState before = service().connection_state();
          if (!co_await probe_raced()) co_return false;
          probe_at = Clock::now() + timing.probe;
          if (before != ConnectionState::Online && service().connection_state() == ConnectionState::Online)
            reason = "the server answering again";
          break;
        }
        if (which == 4) {
          if (!token.is_cancelled()) continue;
          co_return false;
        }
      }
      if (reason) {
        // The cause of the failures seems gone, so the delays start over from the short end.
        backoff_index = 0;
        loop_log(logging::Level::Info, service(), "vossel-notify: woken by " + std::string(*reason) + ", reconnecting now");
        co_return true;
      }
      if (!acted) co_await wake->wait_until(std::min(deadline, probe_at));
    }
  }
};

}  // namespace

SubscriptionStarter subscription_starter(NotificationCalls calls) {
  return [calls = std::move(calls)](SubscriptionRequest request) {
    // The thread is detached and nobody joins it, so it must own its data: the request is moved
    // in, while `calls` is copied because the starter is used again for the next stream.
    std::thread([request = std::move(request), calls]() mutable {
      subscribe_project_notifications(std::move(request), calls);
    }).detach();
  };
}

SubscriptionStarter engine_subscription_starter() { return subscription_starter(client_notification_calls()); }

SignInProbe engine_server_probe() { return engine_server_sign_in_probe; }

// Without a configured remote the connection state is left as it was. An offline machine sets the
// state but records nothing against the address, since the server itself was not tried.
asio::awaitable<void> probe_server_reachability(VosselService& service, SignInProbe probe,
                                                std::function<bool()> machine_offline, Clock::duration limit) {
  const auto url = vossel::configured_remote_url(service.root());
  if (!url) co_return;
  if (machine_offline ? machine_offline() : vossel::is_machine_offline()) {
    service.set_connection_state(ConnectionState::Offline);
    co_return;
  }
  if (!probe) probe = engine_server_probe();
  auto probing = probe_reachability(*url, limit, std::move(probe));
  const bool reachable = co_await std::move(probing);
  record_reachability(*url, reachable);
  service.set_connection_state(reachable ? ConnectionState::Online : ConnectionState::Offline);
}

// Expects `service` and `providers` to be set, while the other dependencies get defaults when
// empty. It must run on the strand that the network watch uses, as it lists its timer there.
asio::awaitable<void> run_notification_loop(NotificationLoopTiming timing, NotificationLoopDeps deps,
                                            vcs::CancellationToken token, NetworkReceiver network) {
  if (!deps.subscribe) deps.subscribe = engine_subscription_starter();
  if (!deps.probe) deps.probe = engine_server_probe();
  if (!deps.machine_offline) deps.machine_offline = [] { return vossel::is_machine_offline(); };
  if (!deps.refresh_remote_heads) deps.refresh_remote_heads = no_remote_heads_refresh;
  if (!deps.gate) deps.gate = std::make_shared<BranchLoadGate>();
  auto wake = std::make_shared<LoopWake>(co_await asio::this_coro::executor);
  auto cancelled = token.on_cancel([wake] { wake->poke(); });
  VosselService& service = *deps.service;
  LoopContext loop{timing,
                   deps,
                   token,
                   std::move(network),
                   wake,
                   NotificationReloads{service, *deps.providers, *deps.gate, deps.refresh_remote_heads},
                   read_notification_identity(service.root())};
  loop_log(logging::Level::Info, service, "vossel-notify: starting", {{"identity_loaded", !loop.identity.empty()}});
  bool catch_up = false;
  for (;;) {
    if (token.is_cancelled()) {
      loop_log(logging::Level::Info, service, "vossel-notify: cancelled, exiting loop");
      co_return;
    }
    // Taken before the probe, so that a network loss at any later point of this pass is noticed in
    // reconnect_wait.
    const NetworkState seen = borrow_network_state(loop.network);
    if (!co_await loop.probe_raced()) co_return;
    // Skipped on the first pass. Later passes follow a time without a subscription, whose events
    // are lost, so the data is reloaded in full.
    if (catch_up) co_await catch_up_after_reconnect(loop.reloads);
    catch_up = true;
    const bool subscribe = co_await loop.decide();
    const Clock::time_point started = Clock::now();
    bool saw_event = false;
    if (subscribe) {
      const StreamEnd end = co_await loop.stream(started, saw_event);
      if (end == StreamEnd::Stop) co_return;
    }
    if (!co_await loop.reconnect_wait(started, saw_event, seen)) co_return;
  }
}

asio::awaitable<void> run_project_notifications(NotificationLoopTiming timing, NotificationLoopDeps deps,
                                                vcs::CancellationToken token) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if (!deps.machine_offline) deps.machine_offline = [] { return vossel::is_machine_offline(); };
  auto watch = std::make_shared<NetworkWatch>(deps.machine_offline());
  const std::string repo = deps.service->root().string();
  // Both tasks are detached and end only when the watch is closed; the second also holds the
  // service until then.
  asio::co_spawn(strand, run_network_poller(watch, deps.machine_offline, timing.network_poll), asio::detached);
  asio::co_spawn(strand, run_network_loss_watcher(NetworkReceiver{watch, 0}, deps.service, repo), asio::detached);
  auto loop = run_notification_loop(timing, std::move(deps), token, NetworkReceiver{watch, 0});
  auto looping = asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  std::exception_ptr failed;
  try {
    co_await std::move(looping);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and the watch must be
    // closed before the error goes on.
    failed = std::current_exception();
  }
  // Back on the strand to close: the watch is touched only there. Closed also
  // when the loop threw, or its two tasks would run on and keep the service.
  auto closing = asio::co_spawn(strand, close_network_watch(watch), asio::use_awaitable);
  co_await std::move(closing);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tw2::vossel_service
