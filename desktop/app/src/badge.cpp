/*
 * Shows the number of unseen notices as tooltip text, as a red dot drawn onto an icon's pixels,
 * and as the badge count of a window. The count is atomic; the shell is told about it on the main
 * thread.
 */
#include "tw2/desktop/badge.hpp"

#include <algorithm>
#include <cmath>

#include "tw2/desktop/desktop_app.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::desktop {

std::string badge_tooltip(std::uint32_t unseen) {
  if (unseen == 0) return "Tarnwick";
  if (unseen == 1) return "Tarnwick \u2014 1 lock notice";
  return "Tarnwick \u2014 " + std::to_string(unseen) + " lock notices";
}

std::vector<std::uint8_t> draw_badge_dot(std::span<const std::uint8_t> rgba, int width, int height) {
  std::vector<std::uint8_t> out(rgba.begin(), rgba.end());
  // A buffer that does not match the stated size is returned as it is:
  // drawing would write past its end.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return out;
  // The dot sits in the top right corner. For a 32 by 32 icon the radius is 7.04 and the inset
  // 0.64, which puts the centre at (24.32, 7.68).
  const double m = std::min(width, height);
  const double r = std::max(0.22 * m, 2.0);
  const double inset = 0.02 * m;
  const double cx = width - inset - r, cy = inset + r;
  constexpr double dot[3] = {220, 72, 72};
  auto to_byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      // Coverage falls from 1 to 0 over one pixel around the radius, which gives a smooth edge.
      const double c = r + 0.5 - d;
      if (c <= 0) continue;
      const double a = std::min(c, 1.0);
      std::uint8_t* px = &out[(static_cast<std::size_t>(y) * width + x) * 4];
      const double alpha = px[3] / 255.0;
      // Blends over straight, not premultiplied, alpha. At coverage 0.5 a fully transparent pixel
      // takes the plain dot colour with alpha 128. Coverage is above 0 here, so the division below
      // never divides by zero.
      const double out_alpha = a + (1 - a) * alpha;
      for (int k = 0; k < 3; ++k) px[k] = to_byte((a * dot[k] + (1 - a) * alpha * px[k]) / out_alpha);
      px[3] = to_byte(out_alpha * 255);
    }
  }
  return out;
}

void DesktopApp::update_dock_badge() {
  const std::uint32_t n = unseen_notices_.load(std::memory_order_acquire);
  // No tray icon in this build: only the badge.
  for (const auto& label : shell_->labels()) {
    if (!is_user_window(label)) continue;
    if (!shell_->set_badge_count(label, n > 0 ? std::optional<std::uint32_t>(n) : std::nullopt))
      tw2::logging::log(tw2::logging::Level::Debug, "app", "setting the badge count failed", {{"label", label}});
    // One user window carries the badge: the first the shell lists.
    return;
  }
}

void DesktopApp::clear_unseen_notices_on_focus() {
  // The exchange lets just one of several racing calls see the old count and post the update.
  if (unseen_notices_.exchange(0, std::memory_order_acq_rel) != 0) post_to_main([this] { update_dock_badge(); });
}

}  // namespace tw2::desktop
