#pragma once
// Progress scopes and relays: a stage reports 0 to 100 percent of its own work
// and its percentages arrive at the parent mapped into the stage's slice,
// never going down within one relay.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "tw2/vcs/cancellation.hpp"
#include "tw2/vcs/progress_channel.hpp"

namespace tw2::vcs {

// Any shared object of the operation; scopes and relays only carry it along.
using ProgressOwner = std::shared_ptr<void>;

// What a stage receives from the code that starts it. `cancel` is for the
// stage's own work; nothing in the progress path watches it.
struct ProgressHandle {
  CancellationToken cancel;
  ProgressSender sender;
  ProgressOwner owner;
};

// A sender with a range mapping: stage progress q (0.0 to 1.0) is parent
// progress offset + q * scale. Without a sender every offer is dropped.
struct ProgressScope {
  ProgressOwner owner;
  std::optional<ProgressSender> sender;
  float offset = 0.0f;
  float scale = 1.0f;
};

// The handle's owner and sender over the whole range.
ProgressScope open_progress_scope(const ProgressHandle& handle);

// The part [start, start + span] of `scope`'s range, both as fractions of it.
ProgressScope narrow_progress_scope(const ProgressScope& scope, float start, float span);

// The parent percentage for a child's `percent` under (offset, scale): rounded
// half away from zero, clamped to 0..100.
std::uint8_t map_progress_percent(float offset, float scale, std::uint8_t percent);

// A handle whose updates a relay task (started on `executor`) maps into
// `scope`'s range and forwards to its sender: percentages lower than the last
// one forwarded are dropped, everything else passes in order. The relay ends
// once every sender of the returned handle (and of what is derived from it)
// has been released and its queue is drained.
ProgressHandle start_progress_relay(const ProgressScope& scope, CancellationToken cancel,
                                    const asio::any_io_executor& executor);

// Offers `Cancelable` true on its sender when released (or destroyed).
class UncancellableGuard {
 public:
  UncancellableGuard() = default;
  explicit UncancellableGuard(std::optional<ProgressSender> sender) : sender_(std::move(sender)), armed_(true) {}
  UncancellableGuard(UncancellableGuard&& other) noexcept
      : sender_(std::move(other.sender_)), armed_(std::exchange(other.armed_, false)) {}
  UncancellableGuard& operator=(UncancellableGuard&& other) noexcept;
  UncancellableGuard(const UncancellableGuard&) = delete;
  UncancellableGuard& operator=(const UncancellableGuard&) = delete;
  ~UncancellableGuard() { release(); }

  void release();

 private:
  std::optional<ProgressSender> sender_;
  bool armed_ = false;
};

// Offers `Cancelable` false on `scope`'s sender and starts a relay for `scope`
// under a fresh cancellation token that nothing else holds, so cancelling the
// operation does not reach the work done with the returned handle. Releasing
// the guard offers `Cancelable` true again.
std::pair<ProgressHandle, UncancellableGuard> enter_uncancellable_stage(const ProgressScope& scope,
                                                                        const asio::any_io_executor& executor);

}  // namespace tw2::vcs
