#pragma once
// The least of the shared progress channel that the git runners need: updates,
// a bounded channel, scopes that map a stage's 0..100 into a slice of its
// parent's range, and the relay record handed to a long git run.
//
// Offers never wait: a full or absent channel drops the update, so reporting
// progress can never slow git down.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tw2/vcs/cancellation.hpp"

namespace tw2::git {

// One update. Message and MessageNoWrap carry `text`; Percent carries `percent`.
struct ProgressUpdate {
  enum class Kind : std::uint8_t { Message = 0, MessageNoWrap = 1, Percent = 2, Cancelable = 3 };
  Kind kind = Kind::Message;
  std::string text;
  std::uint8_t percent = 0;
  bool flag = false;

  static ProgressUpdate message(std::string text) { return {Kind::Message, std::move(text), 0, false}; }
  static ProgressUpdate message_no_wrap(std::string text) {
    return {Kind::MessageNoWrap, std::move(text), 0, false};
  }
  static ProgressUpdate percentage(std::uint8_t value) { return {Kind::Percent, {}, value, false}; }
  bool operator==(const ProgressUpdate&) const = default;
};

// Anything an update can be offered to. Implementations must be thread-safe
// and must never block in offer().
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Takes the update when there is room; returns false when it was dropped.
  virtual bool offer(ProgressUpdate update) = 0;
};

using ProgressSender = std::shared_ptr<ProgressSink>;

// Offers `update` to `sender` without waiting; drops it when there is no
// sender or no room. Never fails, never blocks.
void try_send_progress(const ProgressSender& sender, ProgressUpdate update);

// A bounded multi-producer queue of updates (the receiving end of a progress
// channel). Lock: `mutex_` guards `queue_`.
class ProgressChannel final : public ProgressSink {
 public:
  explicit ProgressChannel(std::size_t capacity = 64) : capacity_(capacity) {}
  bool offer(ProgressUpdate update) override;
  // Takes the oldest queued update, if any.
  std::optional<ProgressUpdate> try_receive();
  // Takes every queued update, oldest first.
  std::vector<ProgressUpdate> drain();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::deque<ProgressUpdate> queue_;
};

// What a git operation receives to report progress and learn of cancellation.
struct ProgressRelay {
  vcs::CancellationToken cancel;
  ProgressSender sender;               // absent: progress is discarded
  std::shared_ptr<const void> owner;   // keeps the relay's owner alive
};

// A progress range in its parent's terms: stage progress q in 0..1 means
// parent progress offset + q * scale.
struct ProgressScope {
  ProgressSender sender;
  float offset = 0.0F;
  float scale = 1.0F;
  std::shared_ptr<const void> owner;
};

// The root scope of a relay: its sender, offset 0, scale 1.
ProgressScope open_progress_scope(const ProgressRelay& relay);

// A child scope covering [start, start + span) of `scope`'s range.
ProgressScope narrow_progress_scope(const ProgressScope& scope, float start, float span);

// A relay whose percentages are mapped into `scope`'s slice (rounded, clamped
// to 0..100, never going backwards) and forwarded to the scope's sender; other
// updates pass unchanged. The mapping happens on the offering thread.
ProgressRelay start_progress_relay(const ProgressScope& scope, vcs::CancellationToken cancel);

}  // namespace tw2::git
