#pragma once
// The progress object a preview conversion job lends to `convert_to_gltf`:
// cancellation through a flag the preview's cancel command sets, and
// "three_d:progress" updates throttled to one per 50 ms per stage (always on
// a stage change, and only when the whole per-cent value moved).
//
// Locking: one internal mutex guards the throttle state; the sink is called
// under it and must not call back into this object.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "tw2/convert3d/convert_types.hpp"

namespace tw2::convert3d {

class PreviewProgress : public ConversionProgress {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives the stage name ("reading", "building", "writing") and the
  // clamped fraction of each update that passes the throttle.
  using Sink = std::function<void(std::string_view stage, float fraction)>;

  PreviewProgress(std::shared_ptr<std::atomic<bool>> cancel, Sink sink,
                  std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : cancel_(std::move(cancel)), sink_(std::move(sink)), now_(std::move(now)) {}

  bool is_cancelled() const override { return cancel_->load(std::memory_order_acquire); }
  void report_progress(ConversionStage stage, float fraction) override;

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  Sink sink_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::optional<ConversionStage> last_stage_;
  int last_percent_ = -1;
  Clock::time_point last_emit_{};
};

}  // namespace tw2::convert3d
