#include "vossel/status/collected_changes.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::status {

namespace {

// Waits until the buffer behind `out` may take a record under `limits`;
// false when its reader has gone. `held`: the buffer filled up and has not
// yet drained to the resume mark.
asio::awaitable<bool> wait_for_buffer_room(const state::DiffSender& out, DiffBufferLimits limits, bool& held) {
  const auto shared = out.share_state();
  if (!shared) co_return false;
  for (;;) {
    auto registration = shared->writable.register_waiter();
    {
      std::lock_guard guard(shared->lock);
      if (shared->receiver_gone) co_return false;
      const std::size_t queued = shared->queue.size();
      if (held && queued <= limits.resume) held = false;
      if (!held && queued >= limits.hold) held = true;
      if (!held) co_return true;
    }
    if (!co_await shared->writable.wait(registration)) co_return false;
  }
}

// Moves every record of `inner` (a producer behind a one-record channel)
// into the limited buffer; the relay is that buffer's only sender.
asio::awaitable<state::StateResult<void>> relay_into_limited_buffer(std::shared_ptr<state::StateDiffStream> inner,
                                                                    DiffBufferLimits limits, state::DiffSender out) {
  bool held = false;
  for (;;) {
    auto item = co_await state::recv_state_diff_item(*inner);
    if (!item) break;
    if (!co_await wait_for_buffer_room(out, limits, held)) {
      co_await state::close_state_diff_stream(*inner);
      co_return std::unexpected(state::internal_error("Diff receiver dropped"));
    }
    auto sent = co_await state::send_state_diff_item(out, std::move(*item));
    if (!sent) {
      co_await state::close_state_diff_stream(*inner);
      co_return sent;
    }
  }
  co_return co_await state::join_state_diff_task(inner->task);
}

// The diff's producer. A free coroutine: a coroutine lambda would read its
// captures through the lambda object, which the stream does not keep alive.
asio::awaitable<state::StateResult<void>> produce_collected_diff(std::shared_ptr<diff::StateDiffRequest> request,
                                                                 state::DiffSender sender) {
  auto produced = co_await diff::diff_states_below_path(std::move(*request), std::move(sender));
  if (!produced) co_return std::unexpected(std::move(produced).error());
  co_return state::StateResult<void>{};
}

}  // namespace

asio::awaitable<state::StateDiffStream> spawn_limited_diff_stream(state::StreamProducer producer, DiffBufferLimits limits) {
  if (limits.hold == 0) limits.hold = 1;
  if (limits.resume >= limits.hold) limits.resume = limits.hold - 1;
  auto started = co_await state::spawn_state_stream_producer(std::move(producer), 1);
  auto inner = std::make_shared<state::StateDiffStream>(std::move(started));
  state::StreamProducer relay = [inner, limits](state::DiffSender out) {
    return relay_into_limited_buffer(inner, limits, std::move(out));
  };
  auto stream = co_await state::spawn_state_stream_producer(std::move(relay), limits.hold);
  co_return stream;
}

asio::awaitable<state::StateDiffStream> spawn_state_diff_stream(diff::StateDiffRequest request) {
  auto shared = std::make_shared<diff::StateDiffRequest>(std::move(request));
  state::StreamProducer diff = [shared](state::DiffSender sender) {
    return produce_collected_diff(shared, std::move(sender));
  };
  auto stream = co_await spawn_limited_diff_stream(std::move(diff), kStatusDiffBuffer);
  co_return stream;
}

asio::awaitable<StatusResult<state::ChangeList>> collect_state_changes(diff::StateDiffRequest request) {
  auto stream = co_await spawn_state_diff_stream(std::move(request));
  auto changes = co_await state::collect_state_diff_stream(stream);
  if (!changes) co_return std::unexpected(StatusError(std::move(changes).error()));
  state::pair_changes_by_content(*changes);
  state::sort_change_records(*changes);
  co_return std::move(*changes);
}

}  // namespace vossel::status
