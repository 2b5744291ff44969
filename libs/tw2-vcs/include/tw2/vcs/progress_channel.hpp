#pragma once
// Progress channels: bounded, multi-producer, single-consumer queues of small
// updates. Offers never wait; an update that finds its channel full or closed
// is dropped, so progress reporting never slows the work.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tw2::vcs {

namespace progress_updates {
struct Message { std::string text; };        // new description, wrapping
struct MessageNoWrap { std::string text; };  // new description, one line
struct Percent { std::uint8_t value = 0; };  // 0 to 100
struct Cancelable { bool value = false; };   // whether the operation may be cancelled from now on
}  // namespace progress_updates

using ProgressUpdate = std::variant<progress_updates::Message, progress_updates::MessageNoWrap,
                                    progress_updates::Percent, progress_updates::Cancelable>;

// Room of every progress channel.
inline constexpr std::size_t kProgressChannelSlots = 64;

struct ProgressChannelState;  // defined in the source
struct ProgressSenderCore;    // defined in the source
struct ProgressChannel;

// A reference to the sending side of a channel. Copies are further references;
// when the last one is released the receiver sees the end of the channel after
// the updates already queued. A moved-from sender drops every offer. Thread-safe.
class ProgressSender {
 public:
  // Offers `update` without waiting; drops it when the channel is full or its
  // receiver is gone.
  void try_send(ProgressUpdate update) const;

 private:
  friend ProgressChannel make_progress_channel(const asio::any_io_executor& executor);
  friend ProgressSender narrowed_progress_sender(const ProgressSender& parent, float offset, float scale);
  explicit ProgressSender(std::shared_ptr<ProgressSenderCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ProgressSenderCore> core_;
};

// The one consumer of a channel. Releasing it makes every further offer fail
// (and be dropped). Move-only; use from one task at a time.
class ProgressReceiver {
 public:
  ProgressReceiver(ProgressReceiver&&) noexcept = default;
  ProgressReceiver& operator=(ProgressReceiver&& other) noexcept;
  ~ProgressReceiver();

  // The next update, waiting for one; nothing once every sender has been
  // released and the queue is drained.
  asio::awaitable<std::optional<ProgressUpdate>> receive();

  // The next queued update without waiting; nothing when the queue is empty or
  // the channel has ended.
  std::optional<ProgressUpdate> try_receive();

  // True once receive() or try_receive() has seen the end of the channel.
  bool finished() const { return finished_; }

 private:
  friend ProgressChannel make_progress_channel(const asio::any_io_executor& executor);
  explicit ProgressReceiver(std::shared_ptr<ProgressChannelState> state) : state_(std::move(state)) {}
  std::optional<ProgressUpdate> take(bool ended, ProgressUpdate update);
  std::shared_ptr<ProgressChannelState> state_;
  bool finished_ = false;
};

struct ProgressChannel {
  ProgressSender sender;
  ProgressReceiver receiver;
};

// A new channel with kProgressChannelSlots slots; a receiver waiting on it
// resumes on `executor`.
ProgressChannel make_progress_channel(const asio::any_io_executor& executor);

// A sender that maps percentages into [offset, offset + scale] of `parent`'s
// range and forwards every update at once, in the order offered (no relay
// task, so the parts of one operation never overtake each other); a
// percentage lower than the last one it forwarded is dropped.
ProgressSender narrowed_progress_sender(const ProgressSender& parent, float offset, float scale);

// Offers `update` on `sender` without waiting; with no sender, a full channel
// or a closed one the update is dropped. Never fails, never blocks.
void try_send_progress(const std::optional<ProgressSender>& sender, ProgressUpdate update);
void try_send_progress(const ProgressSender& sender, ProgressUpdate update);

}  // namespace tw2::vcs
