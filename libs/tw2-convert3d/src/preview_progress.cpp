/*
 * Passes progress on to a sink as a stage name and a fraction held to 0 to 1, thinning out
 * frequent reports under a lock.
 */
#include "tw2/convert3d/preview_progress.hpp"

#include <cmath>

namespace tw2::convert3d {

void PreviewProgress::report_progress(ConversionStage stage, float fraction) {
  if (!(fraction > 0)) fraction = 0;  // negative and NaN count as 0
  if (fraction > 1) fraction = 1;
  int percent = static_cast<int>(std::round(fraction * 100));
  std::lock_guard lock(mutex_);
  auto now = now_();
  bool stage_changed = last_stage_ != stage;
  // 0.501 after 0.5 is dropped, both being 50 percent; a new stage passes at once.
  if (!stage_changed && (percent == last_percent_ || now - last_emit_ < std::chrono::milliseconds(50))) return;
  last_stage_ = stage;
  last_percent_ = percent;
  last_emit_ = now;
  static constexpr std::string_view names[] = {"reading", "building", "writing"};
  sink_(names[static_cast<int>(stage)], fraction);
}

}  // namespace tw2::convert3d
