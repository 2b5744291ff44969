/*
 * Maps the progress of nested stages onto slices of one overall range. A scope holds an offset and
 * a scale as fractions of the whole; starting a relay gives the stage its own channel, whose
 * percentages are mapped and forwarded to the scope's sender. An uncancellable stage adds messages
 * that turn cancelling off and later on again.
 */
#include "tw2/vcs/progress.hpp"

#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace tw2::vcs {
namespace {

// One relay: maps and forwards until the child channel ends. Holding the
// parent sender keeps the parent channel open for as long as the relay runs.
asio::awaitable<void> run_relay(std::optional<ProgressSender> parent, ProgressReceiver child, float offset,
                                float scale) {
  std::uint8_t last = 0;
  while (auto update = co_await child.receive()) {
    if (const auto* percent = std::get_if<progress_updates::Percent>(&*update)) {
      const std::uint8_t mapped = map_progress_percent(offset, scale, percent->value);
      if (mapped < last) continue;  // shown progress never goes back within a relay
      last = mapped;
      try_send_progress(parent, progress_updates::Percent{mapped});
    } else {
      // Updates other than percentages carry no position in the range, so they pass through
      // unchanged.
      try_send_progress(parent, std::move(*update));
    }
  }
}

}  // namespace

ProgressScope open_progress_scope(const ProgressHandle& handle) {
  return ProgressScope{handle.owner, handle.sender, 0.0f, 1.0f};
}

// start and span are fractions of the given scope, not of the whole. Narrowing offset 0.5, scale
// 0.5 by start 0.5, span 0.5 gives offset 0.75, scale 0.25.
ProgressScope narrow_progress_scope(const ProgressScope& scope, float start, float span) {
  return ProgressScope{scope.owner, scope.sender, scope.offset + start * scope.scale, span * scope.scale};
}

// With offset 0.5 and scale 0.25, 50 percent maps to 62.5 and rounds to 63. The clamps come before
// the cast because converting an out-of-range float to an integer is undefined.
std::uint8_t map_progress_percent(float offset, float scale, std::uint8_t percent) {
  const float v = std::round((offset + (static_cast<float>(percent) / 100.0f) * scale) * 100.0f);
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v > 100.0f) return 100;
  return static_cast<std::uint8_t>(v);
}

ProgressHandle start_progress_relay(const ProgressScope& scope, CancellationToken cancel,
                                    const asio::any_io_executor& executor) {
  ProgressChannel channel = make_progress_channel(executor);
  // The coroutine takes its arguments by value, so it can outlive the scope passed in here.
  asio::co_spawn(executor, run_relay(scope.sender, std::move(channel.receiver), scope.offset, scope.scale),
                 asio::detached);
  return ProgressHandle{std::move(cancel), std::move(channel.sender), scope.owner};
}

UncancellableGuard& UncancellableGuard::operator=(UncancellableGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own stage must be ended first; overwriting sender_ would lose the channel on
    // which cancelling has to be turned back on.
    release();
    sender_ = std::move(other.sender_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

void UncancellableGuard::release() {
  if (!armed_) return;
  // Disarming makes a repeated release do nothing, so the message goes out once per stage.
  armed_ = false;
  try_send_progress(sender_, progress_updates::Cancelable{true});
  sender_.reset();
}

std::pair<ProgressHandle, UncancellableGuard> enter_uncancellable_stage(const ProgressScope& scope,
                                                                        const asio::any_io_executor& executor) {
  // Sent before the relay exists, so it is offered ahead of any progress from the stage.
  try_send_progress(scope.sender, progress_updates::Cancelable{false});
  // The stage receives a newly made token, not one supplied by the caller.
  ProgressHandle handle = start_progress_relay(scope, CancellationToken(), executor);
  return {std::move(handle), UncancellableGuard(scope.sender)};
}

}  // namespace tw2::vcs
