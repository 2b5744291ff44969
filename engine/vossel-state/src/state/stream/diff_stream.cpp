/*
 * Runs diff producers as background tasks that send their changes through a bounded channel, and
 * offers ways to drain, collect, close or relay such a stream. The channel's end only says that no
 * more items come; the task's outcome says whether the diff succeeded. Readers must therefore
 * drain or close the receiver first and join the task afterwards. Joining first could wait forever
 * on a producer that is blocked on a full channel.
 */
#include "vossel/state/diff_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <exception>

#include "vossel/storage/context_carry.hpp"
#include "vossel/storage/execution_context.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::state {

namespace {

// Collecting in chunks keeps the growing list small: once a chunk is full it is set aside, and its
// items move only once more, at the end.
constexpr std::size_t kCollectChunk = 65'536;

}  // namespace

DiffTask DiffTask::spawn(const asio::any_io_executor& executor, asio::awaitable<StateResult<void>> body) {
  DiffTask task;
  task.state_ = std::make_shared<Shared>();
  // The lambda captures nothing and takes the shared state as a parameter, which is kept in the
  // coroutine frame. The state therefore survives even if the DiffTask is dropped before the body
  // ends.
  auto run = [](std::shared_ptr<Shared> shared, asio::awaitable<StateResult<void>> b) -> asio::awaitable<void> {
    Outcome outcome;
    try {
      outcome.result.emplace(co_await std::move(b));
    } catch (...) {
      outcome.fault = task_fault_text(std::current_exception());
    }
    {
      // The outcome must be stored before the waiters are notified, because a woken waiter looks
      // for it at once.
      std::lock_guard guard(shared->lock);
      shared->outcome.emplace(std::move(outcome));
    }
    shared->done.notify_waiters();
  };
  asio::post(executor, [executor, body = run(task.state_, std::move(body))]() mutable {
    asio::co_spawn(executor, std::move(body), asio::detached);
  });
  return task;
}

bool DiffTask::finished() const {
  if (!state_) return true;
  std::lock_guard guard(state_->lock);
  return state_->outcome.has_value();
}

// Can be used once and needs a task that has a state. Moving the state out leaves the DiffTask
// empty, after which finished() returns true.
asio::awaitable<DiffTask::Outcome> DiffTask::wait() {
  auto shared = std::move(state_);
  for (;;) {
    // Registering before looking at the outcome closes a gap: a notification that arrives between
    // the look and the wait still reaches this waiter.
    auto registration = shared->done.register_waiter();
    {
      std::lock_guard guard(shared->lock);
      if (shared->outcome) co_return std::move(*shared->outcome);
    }
    if (!co_await shared->done.wait(registration)) {
      // A cancelled wait: the task is left to end on its own.
      co_return Outcome{std::nullopt, "the wait for the task was cancelled"};
    }
  }
}

asio::awaitable<std::optional<NodeChange>> recv_state_diff_item(StateDiffStream& stream) {
  co_return co_await stream.receiver.receive();
}

// A task without state, as in an empty stream, joins as a success. An exception caught in the body
// comes back here as an error holding its text.
asio::awaitable<StateResult<void>> join_state_diff_task(DiffTask& task) {
  if (!task.valid()) co_return StateResult<void>{};
  auto outcome = co_await task.wait();
  if (outcome.result) co_return std::move(*outcome.result);
  co_return std::unexpected(StateErrorSet::wrap(error_set::make_message_error(outcome.fault), "Diff task failed"));
}

asio::awaitable<StateResult<void>> finish_state_diff_stream(StateDiffStream& stream) {
  // A named item each round: g++ 12 mishandles a co_await temporary used
  // directly as a loop condition.
  for (;;) {
    auto item = co_await stream.receiver.receive();
    if (!item) break;
  }
  co_return co_await join_state_diff_task(stream.task);
}

// Closing the receiver before the join makes the producer's next send fail, so it can stop early.
// That failure is expected, which is why the result is dropped.
asio::awaitable<void> close_state_diff_stream(StateDiffStream& stream) {
  DiffReceiver gone = std::move(stream.receiver);
  gone.close();
  auto discarded = co_await join_state_diff_task(stream.task);
  (void)discarded;
}

// If the task failed, the items gathered so far are discarded and only the error is returned.
asio::awaitable<StateResult<ChangeList>> collect_state_diff_stream(StateDiffStream& stream) {
  std::vector<ChangeList> full;
  ChangeList current;
  while (auto item = co_await stream.receiver.receive()) {
    if (current.size() == kCollectChunk) {
      full.push_back(std::move(current));
      current = ChangeList();
      current.reserve(kCollectChunk);
    }
    current.push_back(std::move(*item));
  }
  if (auto joined = co_await join_state_diff_task(stream.task); !joined) co_return std::unexpected(joined.error());
  // The split happens on the item after a full chunk, so exactly 65,536 items still take this
  // short way, while 65,537 give one full chunk plus one item.
  if (full.empty()) co_return current;
  ChangeList all;
  all.reserve(kCollectChunk * full.size() + current.size());
  for (auto& chunk : full)
    for (auto& c : chunk) all.push_back(std::move(c));
  for (auto& c : current) all.push_back(std::move(c));
  co_return all;
}

asio::awaitable<StateResult<void>> send_state_diff_item(const DiffSender& sender, NodeChange item) {
  if (auto back = co_await sender.send(std::move(item)))
    co_return std::unexpected(internal_error("Diff receiver dropped"));
  co_return StateResult<void>{};
}

asio::awaitable<StateDiffStream> spawn_state_stream_producer(StreamProducer producer, std::size_t capacity) {
  auto [sender, receiver] = storage::make_bounded_channel<NodeChange>(capacity);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Wrapping the executor carries the caller's execution context into the task, so producer code
  // that asks for the current context finds it.
  if (auto context = storage::try_current_execution_context())
    executor = storage::ExecutionContextExecutor(executor, std::move(context));
  // The producer is a parameter, so it lives in this frame for as long as the coroutine it
  // returned is running.
  auto body = [](StreamProducer p, DiffSender s) -> asio::awaitable<StateResult<void>> {
    co_return co_await p(std::move(s));
  };
  StateDiffStream stream;
  stream.task = DiffTask::spawn(executor, body(std::move(producer), std::move(sender)));
  stream.receiver = std::move(receiver);
  co_return stream;
}

// With its sender gone the channel ends at once, and the task stays empty, so reading gives
// nothing and joining succeeds.
StateDiffStream empty_state_stream() {
  auto [sender, receiver] = storage::make_bounded_channel<NodeChange>(1);
  sender.reset();
  StateDiffStream stream;
  stream.receiver = std::move(receiver);
  return stream;
}

asio::awaitable<StateResult<void>> relay_revision_diff(StreamProducer inner, const DiffSender& outer) {
  auto stream = co_await spawn_state_stream_producer(std::move(inner), kRevisionRelayCapacity);
  while (auto item = co_await stream.receiver.receive()) {
    auto refused = co_await outer.send(std::move(*item));
    if (refused) {
      // The inner stream is closed and joined before returning, so its task does not stay blocked
      // on a channel nobody reads.
      co_await close_state_diff_stream(stream);
      co_return std::unexpected(internal_error("revision diff receiver dropped"));
    }
  }
  if (auto finished = co_await finish_state_diff_stream(stream); !finished)
    co_return std::unexpected(std::move(finished.error()).context("calculating revision diff"));
  co_return StateResult<void>{};
}

}  // namespace vossel::state
