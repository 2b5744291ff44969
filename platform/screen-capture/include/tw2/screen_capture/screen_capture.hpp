#pragma once
// The screen-capture facility over X11: the active displays (one per XRandR
// monitor, or the whole screen when the server has none) and the pixels of a
// rectangle of the screen in global coordinates. On X11 display points and
// pixels coincide, and every client may read the screen, so the recording
// permission is always granted. Each call opens its own server connection
// (the DISPLAY variable) and leaves the process-wide Xlib error handler,
// which GDK owns, alone, so any thread may call while the toolkit runs.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tw2::screen_capture {

struct Display {
  std::uint32_t id = 0;
  double x = 0, y = 0, width = 0, height = 0;  // global display points
};

// 8 bits per channel, straight alpha (always 255), rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// Errors: "no X display: {DISPLAY}", "cannot watch the X display's errors".
std::expected<std::vector<Display>, std::string> list_displays();
// The rectangle must lie inside the screen; error texts are the server's.
std::expected<RgbaImage, std::string> capture_rect(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                   std::uint32_t height);

bool preflight_screen_capture_access();
bool request_screen_capture_access();

}  // namespace tw2::screen_capture
