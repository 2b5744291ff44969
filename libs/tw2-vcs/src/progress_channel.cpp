#include "tw2/vcs/progress_channel.hpp"

#include "tw2/vcs/progress.hpp"

#include <atomic>
#include <mutex>
#include <tuple>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace tw2::vcs {

// The asio channel has one slot more than the progress channel: `queued`
// keeps updates to kProgressChannelSlots, so the spare slot is always free for
// the one end-of-channel marker. (Closing the asio channel instead would drop
// the updates still queued.)
struct ProgressChannelState {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, ProgressUpdate)>;

  explicit ProgressChannelState(const asio::any_io_executor& executor)
      : channel(executor, kProgressChannelSlots + 1) {}

  Channel channel;  // thread-safe (internal mutex)
  // Updates offered and not yet taken by the receiver; may run ahead of the
  // channel's own count for a moment, which only makes offers drop earlier.
  std::atomic<std::size_t> queued{0};
};

// Shared by every copy of one ProgressSender; its end marks the channel's end.
// A narrowed sender's core has no channel of its own: it forwards to its
// parent.
struct ProgressSenderCore {
  explicit ProgressSenderCore(std::shared_ptr<ProgressChannelState> s) : state(std::move(s)) {}
  ProgressSenderCore(ProgressSender to, float from_offset, float by_scale)
      : parent(std::move(to)), offset(from_offset), scale(by_scale) {}
  ProgressSenderCore(const ProgressSenderCore&) = delete;
  ProgressSenderCore& operator=(const ProgressSenderCore&) = delete;
  ~ProgressSenderCore() {
    if (state) state->channel.try_send(asio::error::eof, ProgressUpdate{});
  }

  std::shared_ptr<ProgressChannelState> state;
  std::optional<ProgressSender> parent;
  float offset = 0.0f;
  float scale = 1.0f;
  std::mutex forwarding;  // keeps the order of offers and guards `last`
  std::uint8_t last = 0;
};

ProgressSender narrowed_progress_sender(const ProgressSender& parent, float offset, float scale) {
  return ProgressSender(std::make_shared<ProgressSenderCore>(parent, offset, scale));
}

void ProgressSender::try_send(ProgressUpdate update) const {
  if (!core_) return;  // moved from
  if (core_->parent) {
    std::lock_guard lock(core_->forwarding);
    if (const auto* percent = std::get_if<progress_updates::Percent>(&update)) {
      const std::uint8_t mapped = map_progress_percent(core_->offset, core_->scale, percent->value);
      if (mapped < core_->last) return;  // shown progress never goes back within one part
      core_->last = mapped;
      core_->parent->try_send(progress_updates::Percent{mapped});
    } else {
      core_->parent->try_send(std::move(update));
    }
    return;
  }
  ProgressChannelState& state = *core_->state;
  if (state.queued.fetch_add(1, std::memory_order_acq_rel) >= kProgressChannelSlots) {
    state.queued.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  if (!state.channel.try_send(asio::error_code{}, std::move(update))) {
    state.queued.fetch_sub(1, std::memory_order_acq_rel);
  }
}

ProgressReceiver& ProgressReceiver::operator=(ProgressReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->channel.close();
    state_ = std::move(other.state_);
    finished_ = std::exchange(other.finished_, false);
  }
  return *this;
}

ProgressReceiver::~ProgressReceiver() {
  if (state_) state_->channel.close();
}

std::optional<ProgressUpdate> ProgressReceiver::take(bool ended, ProgressUpdate update) {
  if (ended) {
    finished_ = true;
    return std::nullopt;
  }
  state_->queued.fetch_sub(1, std::memory_order_acq_rel);
  return update;
}

asio::awaitable<std::optional<ProgressUpdate>> ProgressReceiver::receive() {
  if (finished_ || !state_) co_return std::nullopt;
  auto [ec, update] =
      co_await state_->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return take(static_cast<bool>(ec), std::move(update));
}

std::optional<ProgressUpdate> ProgressReceiver::try_receive() {
  if (finished_ || !state_) return std::nullopt;
  std::optional<ProgressUpdate> out;
  state_->channel.try_receive([&](asio::error_code ec, ProgressUpdate update) {
    out = take(static_cast<bool>(ec), std::move(update));
  });
  return out;
}

ProgressChannel make_progress_channel(const asio::any_io_executor& executor) {
  auto state = std::make_shared<ProgressChannelState>(executor);
  auto core = std::make_shared<ProgressSenderCore>(state);
  return ProgressChannel{ProgressSender(std::move(core)), ProgressReceiver(std::move(state))};
}

void try_send_progress(const std::optional<ProgressSender>& sender, ProgressUpdate update) {
  if (sender.has_value()) sender->try_send(std::move(update));
}

void try_send_progress(const ProgressSender& sender, ProgressUpdate update) { sender.try_send(std::move(update)); }

}  // namespace tw2::vcs
