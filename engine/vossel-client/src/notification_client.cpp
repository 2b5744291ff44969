/*
 * Subscribes to a repository's notification stream and turns what arrives into client events.
 * Subscribing connects once, then tries to open the stream until it succeeds, is refused for good,
 * runs out of retries or is cancelled. On success a detached loop on the network runtime takes
 * over the stream, and the subscriber gets a pair of cancel sources: one stops the loop, the other
 * tells when it has ended. The loop holds a share of the subscribing call's relay, so its events
 * still reach that call's callback after the call has returned.
 */
#include "notification_client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <variant>

#include "client_frame.hpp"
#include "debug_text.hpp"
#include "vossel/base/cancel_await.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/client/notification.hpp"
#include "vossel/interface/call_relay.hpp"
#include "vossel/interface/ids_text.hpp"
#include "vossel/repository/call_cancellation.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::client::detail {
namespace {

using grpc::NotificationEvent;
using grpc::NotificationStream;
using grpc::RemoteStatus;
using grpc::TransportResult;

// Status codes of gRPC. A refusal with either of these ends the subscribing at once, while other
// codes are tried again.
constexpr int kPermissionDenied = 7;
constexpr int kUnauthenticated = 16;

void note(std::string text) { VOSSEL_LOG(base::kLogDebug, kNotificationLogTarget, text); }

std::string hex_id(const storage::Id16& id) { return interface::fmt_id16_hex(id); }

void emit(std::uint32_t kind, std::any payload) {
  vossel::storage::emit_engine_event(VosselEvent{kind, std::move(payload)});
}

// Text for the debug log only. Name has an overload for each kind, so a new alternative in the
// event's variant has to be added here as well.
std::string describe(const NotificationEvent& event) {
  struct Name {
    std::string operator()(const std::monostate&) const { return "None"; }
    std::string operator()(const grpc::ExtensionEvent&) const { return "Other"; }
    std::string operator()(const grpc::BranchPushedEvent&) const { return "BranchPushed"; }
    std::string operator()(const grpc::ResourcesLockedEvent&) const { return "ResourceLocked"; }
    std::string operator()(const grpc::ResourcesUnlockedEvent&) const { return "ResourceUnlocked"; }
    std::string operator()(const grpc::BranchDeletedEvent&) const { return "BranchDeleted"; }
    std::string operator()(const grpc::BranchCreatedEvent&) const { return "BranchCreated"; }
    std::string operator()(const grpc::ObliterateEvent&) const { return "Obliterate"; }
  };
  return "Event { id: " + quoted_lossy(event.id) + ", repository: " + hex_id(event.repository) +
         ", event: " + std::visit(Name{}, event.kind) + " }";
}

notification::VosselResourcesEvent resources_event(const std::string& user, const std::vector<grpc::LockResource>& list) {
  notification::VosselResourcesEvent out;
  out.user_id = user;
  // The event has room for one branch, which is taken from the first resource. An empty list
  // leaves the branch at its default and the descriptions empty.
  if (!list.empty()) out.branch = list.front().branch;
  for (const auto& resource : list) out.descriptions.push_back(resource.description);
  return out;
}

// Empty, extension and obliterate events match no case and give no client event; the log line
// written by the loop is their only trace.
void emit_message(const NotificationEvent& event) {
  if (const auto* pushed = std::get_if<grpc::BranchPushedEvent>(&event.kind)) {
    emit(notification::kBranchPushedEventKind,
         notification::VosselBranchPushedEvent{pushed->revision, pushed->revision_number, pushed->branch,
                                               pushed->user_id});
  } else if (const auto* locked = std::get_if<grpc::ResourcesLockedEvent>(&event.kind)) {
    emit(notification::kResourcesLockedEventKind, resources_event(locked->user_id, locked->resources));
  } else if (const auto* unlocked = std::get_if<grpc::ResourcesUnlockedEvent>(&event.kind)) {
    emit(notification::kResourcesUnlockedEventKind, resources_event(unlocked->user_id, unlocked->resources));
  } else if (const auto* deleted = std::get_if<grpc::BranchDeletedEvent>(&event.kind)) {
    emit(notification::kBranchDeletedEventKind, notification::VosselBranchEvent{deleted->branch});
  } else if (const auto* created = std::get_if<grpc::BranchCreatedEvent>(&event.kind)) {
    emit(notification::kBranchCreatedEventKind, notification::VosselBranchEvent{created->branch});
  }
}

// The loop's last steps, also when its task is dropped unfinished (a
// runtime shut down): the token reads as inactive, the relay share goes,
// and only then is the end announced to whoever waits for it.
struct LoopEndGuard {
  LoopEndGuard(base::CancelSource c, base::CancelSource e, std::optional<interface::RelayShare> s)
      : cancel(std::move(c)), ended(std::move(e)), share(std::move(s)) {}
  base::CancelSource cancel;
  base::CancelSource ended;
  std::optional<interface::RelayShare> share;
  // A copy would run the ending steps a second time, and too early, when the copy is destroyed.
  LoopEndGuard(const LoopEndGuard&) = delete;
  LoopEndGuard& operator=(const LoopEndGuard&) = delete;
  ~LoopEndGuard() {
    cancel.cancel();
    share.reset();
    ended.cancel();
  }
};

asio::awaitable<void> notification_event_loop(std::unique_ptr<NotificationStream> stream, storage::Id16 repository,
                                              base::CancelSource cancel, base::CancelSource ended,
                                              std::optional<interface::RelayShare> share) {
  using namespace asio::experimental::awaitable_operators;
  // Declared before the other locals so that it is destroyed after them: the end is announced when
  // the cancel registration is already gone.
  LoopEndGuard end_guard{cancel, std::move(ended), std::move(share)};
  emit(notification::kLoopStartedEventKind, notification::VosselRepositoryEvent{repository});
  note("Entering notification event loop for " + hex_id(repository));
  const base::CancelToken token = cancel.token();
  // A gRPC read does not obey asio's cancellation: cancelling the call ends it.
  std::optional<base::CancelRegistration> ending =
      token.on_cancel([raw = stream.get()] { raw->cancel(); });
  // The read and the cancel signal are raced on a strand: on the network
  // runtime's threads a cancel both ends at once, and the side that ends
  // first stops the other from its own thread, reaching into that side's
  // cancellation handler while another thread resumes it and frees it.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (;;) {
    // Catches a cancel that came while an event was being handled, before another read is started.
    if (token.is_cancelled()) break;
    auto next = stream->next();
    // Serves as a waiter for the token and not as a real timeout: the sleep of 8760 hours is ended
    // by the cancel. Each round of the loop starts a new one.
    auto cancelled = base::sleep_for(std::chrono::hours(24 * 365), token);
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    auto race = std::move(next) || std::move(cancelled);
    auto stranded = asio::co_spawn(strand, std::move(race), asio::use_awaitable);
    auto first = co_await std::move(stranded);
    // Index 1 is the sleep, so the token was cancelled; index 0 is a finished read.
    if (first.index() == 1) break;
    // The read's result has two layers: an empty optional means the stream was closed, a value
    // holding an error means the read failed, and otherwise there is an event. The outer layer has
    // to be tested first.
    auto& item = std::get<0>(first);
    if (!item) {
      note("Notification stream closed for " + hex_id(repository));
      break;
    }
    if (!*item) {
      note("Failed to receive notification event: " + grpc::display_remote_status(item->error()));
      break;
    }
    note("Processing notification event " + describe(**item));
    emit_message(**item);
  }
  note("Exiting notification event loop for " + hex_id(repository));
  // The order matters from here on. The registration goes first because its callback points into
  // the stream; then the stream is freed, and only then is the token cancelled, which would
  // otherwise call into freed memory.
  ending.reset();
  stream.reset();
  cancel.cancel();
  // Sent while the guard still holds the relay share, so the last event can reach the callback.
  // The subscriber's token already reads as cancelled by then.
  emit(notification::kLoopEndedEventKind, notification::VosselRepositoryEvent{repository});
}

asio::awaitable<bool> default_backoff(base::RetryState& state) { co_return co_await base::wait_retry_backoff(state); }

}  // namespace

// Waits start at 100 ms and are capped at 1000 ms, with at most 10 attempts. The state is used up
// as it goes, so each subscription takes a fresh one.
base::RetryState notification_retry_policy() {
  base::RetryState state;
  state.current_delay_ms = 100;
  state.max_delay_ms = 1000;
  state.max_attempts = 10;
  state.jitter = 0.5f;
  return state;
}

asio::awaitable<TransportResult<NotificationSubscription>> subscribe_notifications(NotificationConnector connect,
                                                                                   storage::Id16 repository,
                                                                                   BackoffWait wait) {
  // A failing connector ends the subscribing at once; only the opening of the stream is repeated,
  // on the same client.
  auto connected = co_await connect();
  if (!connected) co_return std::unexpected(std::move(connected).error());
  std::shared_ptr<grpc::NotificationClient> client = std::move(*connected);
  base::RetryState retry = notification_retry_policy();
  // An empty wait selects the standard backoff; a caller can pass its own to control the pauses.
  if (!wait) wait = default_backoff;
  const base::RuntimeHandle net = base::net_runtime_handle();
  auto context = vossel::storage::try_current_execution_context();
  // The counter only feeds the log. How often the loop runs is decided by the retry state inside
  // wait.
  for (std::uint64_t attempt = 1;; ++attempt) {
    note("Attempt " + std::to_string(attempt) + " to subscribe to repository stream " + hex_id(repository));
    using Opened = std::expected<std::unique_ptr<NotificationStream>, RemoteStatus>;
    // Captures nothing and takes its arguments by value, so the spawned coroutine owns the client
    // and the id in its own frame.
    auto open_stream = [](std::shared_ptr<grpc::NotificationClient> c, storage::Id16 r) -> asio::awaitable<Opened> {
      co_return co_await c->subscribe(r);
    };
    std::optional<Opened> opened;
    try {
      // Runs on the network runtime but carries the execution context of the subscribing call
      // along.
      auto task = asio::co_spawn(
          vossel::storage::ExecutionContextExecutor(asio::any_io_executor(net.executor()), context),
          open_stream(client, repository), asio::use_awaitable);
      // An exception thrown in the spawned coroutine comes out at this await. It becomes an error
      // result without a further attempt, unlike a status the server returned.
      opened.emplace(co_await std::move(task));
    } catch (const std::exception& failure) {
      co_return std::unexpected(grpc::other_error(failure.what()).context("subscribing to notification stream"));
    }
    if (*opened) {
      note("Subscription to stream successful");
      NotificationSubscription subscription;
      // The loop outlives the subscribing call: a lasting share of the
      // call's relay carries its events to that call's callback.
      std::optional<interface::RelayShare> share;
      if (context) share = interface::take_relay_share(*context);
      // Both sources are copied into the loop and also returned to the subscriber, which is how
      // the two sides reach each other. Creating the awaitable runs nothing yet; the loop starts
      // with the spawn below.
      auto loop = notification_event_loop(std::move(**opened), repository, subscription.cancel, subscription.ended,
                                          std::move(share));
      asio::co_spawn(vossel::storage::ExecutionContextExecutor(asio::any_io_executor(net.executor()), context),
                     std::move(loop), asio::detached);
      co_return subscription;
    }
    const RemoteStatus refused = opened->error();
    note("Subscription to stream failure: " + grpc::display_remote_status(refused));
    if (refused.code == kPermissionDenied || refused.code == kUnauthenticated)
      co_return std::unexpected(grpc::map_remote_status_error(refused).context("subscribing to the notification stream"));
    auto waited = co_await wait(retry);
    // A false result means that no further attempt is due, and the subscribing fails with a
    // general error; the server's last refusal is then found only in the log.
    if (!waited) co_return std::unexpected(grpc::other_error("subscribing to stream"));
    // The subscribing call's caller gave up, by its call's token or by
    // cancelling the awaiting coroutine (which the wait reads as finished):
    // no further attempt.
    bool gone = vossel::repository::current_call_cancellation().is_cancelled();
    if (!gone) gone = vossel::base::was_cancelled(co_await asio::this_coro::cancellation_state);
    if (gone) co_return std::unexpected(grpc::other_error("subscribing to stream cancelled"));
  }
}

}  // namespace vossel::client::detail
