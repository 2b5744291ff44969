#include "tw2/git/progress.hpp"

#include <cmath>

namespace tw2::git {
namespace {

// Maps a stage's percentages into its parent's slice. Lock: `mutex_` guards
// `last_` so that concurrent offers keep the never-backwards rule.
class ScaledForwarder final : public ProgressSink {
 public:
  ScaledForwarder(ProgressSender parent, float offset, float scale)
      : parent_(std::move(parent)), offset_(offset), scale_(scale) {}

  bool offer(ProgressUpdate update) override {
    if (!parent_) return false;
    if (update.kind != ProgressUpdate::Kind::Percent) return parent_->offer(std::move(update));
    float v = (offset_ + (static_cast<float>(update.percent) / 100.0F) * scale_) * 100.0F;
    float rounded = std::round(v);  // halves away from zero
    std::uint8_t mapped = rounded < 0.0F ? 0 : rounded > 100.0F ? 100 : static_cast<std::uint8_t>(rounded);
    // Offered under the lock: otherwise a lower value checked first could
    // reach the parent after a higher one. Offers never wait, so holding it is cheap.
    std::lock_guard lock(mutex_);
    if (mapped < last_) return false;
    last_ = mapped;
    return parent_->offer(ProgressUpdate::percentage(mapped));
  }

 private:
  ProgressSender parent_;
  float offset_;
  float scale_;
  std::mutex mutex_;
  std::uint8_t last_ = 0;
};

}  // namespace

void try_send_progress(const ProgressSender& sender, ProgressUpdate update) {
  if (sender) sender->offer(std::move(update));
}

bool ProgressChannel::offer(ProgressUpdate update) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(update));
  return true;
}

std::optional<ProgressUpdate> ProgressChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  ProgressUpdate u = std::move(queue_.front());
  queue_.pop_front();
  return u;
}

std::vector<ProgressUpdate> ProgressChannel::drain() {
  std::lock_guard lock(mutex_);
  std::vector<ProgressUpdate> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

ProgressScope open_progress_scope(const ProgressRelay& relay) {
  return ProgressScope{relay.sender, 0.0F, 1.0F, relay.owner};
}

ProgressScope narrow_progress_scope(const ProgressScope& scope, float start, float span) {
  return ProgressScope{scope.sender, scope.offset + start * scope.scale, span * scope.scale, scope.owner};
}

ProgressRelay start_progress_relay(const ProgressScope& scope, vcs::CancellationToken cancel) {
  ProgressSender sender;
  if (scope.sender) sender = std::make_shared<ScaledForwarder>(scope.sender, scope.offset, scope.scale);
  return ProgressRelay{std::move(cancel), std::move(sender), scope.owner};
}

}  // namespace tw2::git
