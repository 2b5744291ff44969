#include "vossel/interface/call_relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/base/relay_log.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/event_channel.hpp"

namespace vossel::interface {

struct RelayJoinHandle::State {
  std::mutex lock;
  std::condition_variable done_changed;
  bool done = false;

  void finish() {
    {
      std::lock_guard guard(lock);
      done = true;
    }
    done_changed.notify_all();
  }
};

struct RelayChannelEnds {
  storage::EventChannel channel;
  // Kept past close_sending, to tell whether shares still hold the relay.
  std::shared_ptr<storage::channel_detail::ChannelState<storage::EventMessage>> state = channel.owner.share_state();
};

namespace {

// Events handled before the relay lets other tasks of the runtime run.
constexpr std::size_t kRelayYieldBudget = 128;

// Marks the join state finished however the loop ends (also when the
// runtime drops the task unfinished at shutdown).
struct RelayFinishGuard {
  std::shared_ptr<RelayJoinHandle::State> state;
  ~RelayFinishGuard() {
    if (state) state->finish();
  }
};

// A callback that throws loses only its own event (its hook is not called):
// the relay goes on with the call's later events instead of ending unseen.
void deliver(const VosselEventCallback& callback, storage::EventMessage& message) {
  std::optional<storage::EventAnswer> answer;
  try {
    answer = callback(message.event);
  } catch (const std::exception& thrown) {
    VOSSEL_LOG(base::kLogWarn, base::kRelayLogTarget,
               "The event callback failed on an event of kind " + std::to_string(message.event.kind) + ": " +
                   thrown.what());
  } catch (...) {
    VOSSEL_LOG(base::kLogWarn, base::kRelayLogTarget,
               "The event callback failed on an event of kind " + std::to_string(message.event.kind));
  }
  if (answer && message.completion) message.completion(*answer);
}

asio::awaitable<void> relay_event_loop(storage::ChannelReceiver<storage::EventMessage> receiver,
                                       VosselEventCallback callback, base::CancelToken token,
                                       std::shared_ptr<RelayJoinHandle::State> join) {
  RelayFinishGuard guard{std::move(join)};
  std::size_t handled = 0;
  for (;;) {
    auto message = receiver.try_receive();
    if (!message) {
      handled = 0;
      message = co_await receiver.receive();
      if (!message) break;
    } else if (++handled >= kRelayYieldBudget) {
      handled = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    deliver(callback, *message);
  }
  // The callback and what it holds go before the task counts as finished.
  callback = nullptr;
  token = base::CancelToken();
}

}  // namespace

storage::EngineEvent make_message_event(std::string_view text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  MessageEvent payload{static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
                       storage::EventText::copy(text)};
  return storage::EngineEvent{kMessageEventKind, std::any(std::move(payload))};
}

bool close_relay_if_idle(RelayIdleRecord& record) {
  std::lock_guard guard(record.lock);
  const bool idle = record.counter == 0;
  if (idle) record.closed = true;
  return idle;
}

bool RelayJoinHandle::finished() const {
  std::lock_guard guard(state_->lock);
  return state_->done;
}

void RelayJoinHandle::wait() const {
  std::unique_lock guard(state_->lock);
  state_->done_changed.wait(guard, [&] { return state_->done; });
}

bool RelayJoinHandle::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock guard(state_->lock);
  return state_->done_changed.wait_for(guard, limit, [&] { return state_->done; });
}

CallRelay::CallRelay(std::shared_ptr<RelayChannelEnds> ends) : ends_(std::move(ends)) {}

CallRelay::~CallRelay() { close_sending(); }

storage::EventSender CallRelay::event_sender() const {
  if (!ends_) return storage::EventSender();
  return ends_->channel.handle();
}

void CallRelay::close_sending() {
  if (ends_) ends_->channel.owner.reset();
}

bool CallRelay::shared() const {
  if (!ends_ || !ends_->state) return false;
  std::lock_guard guard(ends_->state->lock);
  const std::size_t own = ends_->channel.owner.share_state() ? 1 : 0;
  return ends_->state->senders > own;
}

CallRelay spawn_relay_task(std::optional<VosselEventCallback> callback) {
  auto ends = std::make_shared<RelayChannelEnds>(RelayChannelEnds{storage::make_event_channel()});
  if (!callback || !*callback) {
    // Nobody listens: closing the receiving end at once makes every send a
    // no-op instead of a queue that grows for the whole call.
    ends->channel.receiver = storage::ChannelReceiver<storage::EventMessage>();
    CallRelay relay(std::move(ends));
    relay.cancel.cancel();
    return relay;
  }
  auto join = std::make_shared<RelayJoinHandle::State>();
  auto receiver = std::move(ends->channel.receiver);
  CallRelay relay(std::move(ends));
  relay.task.emplace(join);
  const base::RuntimeHandle runtime = base::main_runtime_handle();
  auto loop = relay_event_loop(std::move(receiver), std::move(*callback), relay.cancel.token(), join);
  if (auto context = storage::try_current_execution_context()) {
    asio::co_spawn(storage::ExecutionContextExecutor(asio::any_io_executor(runtime.executor()), std::move(context)),
                   std::move(loop), asio::detached);
  } else {
    asio::co_spawn(runtime.executor(), std::move(loop), asio::detached);
  }
  return relay;
}

void attach_relay(storage::ExecutionContext& context, const CallRelay& relay) {
  context.event_sender = relay.event_sender();
}

std::optional<RelayShare> take_relay_share(const storage::ExecutionContext& context) {
  const auto& state = context.event_sender.channel();
  if (!state) return std::nullopt;
  {
    std::lock_guard guard(state->lock);
    if (state->receiver_gone) return std::nullopt;
  }
  auto sender = storage::ChannelSender<storage::EventMessage>::upgrade(state);
  if (!sender) return std::nullopt;
  return RelayShare(std::move(*sender));
}

std::shared_ptr<CallReportState> new_call_report_state() {
  auto state = std::make_shared<CallReportState>();
  if (auto context = storage::try_current_execution_context()) state->reporting = context->event_level != 0;
  return state;
}

std::chrono::milliseconds report_interval(const storage::ExecutionContext& context) {
  if (context.event_interval_ms == 0) return std::chrono::milliseconds(100);
  return std::chrono::milliseconds(context.event_interval_ms < 10 ? 10 : context.event_interval_ms);
}

}  // namespace vossel::interface
