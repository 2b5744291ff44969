#pragma once
// The unseen-notice indicator: the tray tooltip text and the red dot drawn
// on a copy of the application icon. Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tw2::desktop {

// "Tarnwick", "Tarnwick — 1 lock notice", "Tarnwick — N lock notices".
std::string badge_tooltip(std::uint32_t unseen);

// A copy of the RGBA icon (8 bits a channel, `width` × `height`) with an
// anti-aliased red dot (220, 72, 72) in its top-right corner; an unchanged
// copy when `rgba` does not hold exactly `width` × `height` pixels.
std::vector<std::uint8_t> draw_badge_dot(std::span<const std::uint8_t> rgba, int width, int height);

}  // namespace tw2::desktop
