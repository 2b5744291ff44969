#include "tw2/screen_capture/screen_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
// XESetError, the one way to see an error on a single connection.
#include <X11/Xlibint.h>

#include <bit>
#include <cstdlib>
#include <memory>

namespace tw2::screen_capture {

namespace {

struct DisplayCloser {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<::Display, DisplayCloser>;

// An error in a reply to this connection's requests is taken here, and the
// request then returns nothing. The process-wide handler belongs to GDK,
// whose main thread uses it while captures run on workers: swapping it from
// a worker would hand the toolkit's errors to the capture, and two captures
// at once could leave the capture's handler installed for good.
int answer_reply_error(::Display*, xError*, XExtCodes*, int* ret_code) {
  *ret_code = 0;
  return True;
}

std::expected<Connection, std::string> connect() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* name = std::getenv("DISPLAY");
    return std::unexpected(std::string("no X display: ") + (name ? name : "(unset)"));
  }
  Connection conn(d);
  XExtCodes* codes = XAddExtension(d);
  if (!codes) return std::unexpected(std::string("cannot watch the X display's errors"));
  XESetError(d, codes->extension, answer_reply_error);
  return conn;
}

int channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = std::countr_zero(mask);
  unsigned long max = mask >> shift;
  return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

std::expected<std::vector<Display>, std::string> list_displays() {
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  ::Display* d = conn->get();
  Window root = DefaultRootWindow(d);
  std::vector<Display> out;
  int count = 0;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(d, &event_base, &error_base)) {
    if (XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count)) {
      for (int i = 0; i < count; ++i)
        out.push_back({static_cast<std::uint32_t>(i + 1), double(monitors[i].x), double(monitors[i].y),
                       double(monitors[i].width), double(monitors[i].height)});
      XRRFreeMonitors(monitors);
    }
  }
  if (out.empty()) {
    const int screen = DefaultScreen(d);
    out.push_back({1, 0, 0, double(DisplayWidth(d, screen)), double(DisplayHeight(d, screen))});
  }
  return out;
}

std::expected<RgbaImage, std::string> capture_rect(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                   std::uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected(std::string("empty rectangle"));
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  ::Display* d = conn->get();
  const int screen = DefaultScreen(d);
  if (x < 0 || y < 0 || std::int64_t(x) + width > DisplayWidth(d, screen) ||
      std::int64_t(y) + height > DisplayHeight(d, screen))
    return std::unexpected(std::string("rectangle outside the screen"));
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
  if (!image) return std::unexpected(std::string("XGetImage failed"));
  RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (std::uint32_t row = 0; row < height; ++row)
    for (std::uint32_t col = 0; col < width; ++col) {
      unsigned long p = XGetPixel(image, int(col), int(row));
      std::uint8_t* o = &out.pixels[(std::size_t(row) * width + col) * 4];
      o[0] = std::uint8_t(channel(p, image->red_mask));
      o[1] = std::uint8_t(channel(p, image->green_mask));
      o[2] = std::uint8_t(channel(p, image->blue_mask));
      o[3] = 255;
    }
  XDestroyImage(image);
  return out;
}

bool preflight_screen_capture_access() { return true; }
bool request_screen_capture_access() { return true; }

}  // namespace tw2::screen_capture
