/*
 * Checks the capture functions against an Xvfb server, first for geometry and exact pixels, then
 * for staying out of another connection's X errors. Each test starts its server before any other
 * call, because the connections opened afterwards take their address from DISPLAY.
 */
#include "tw2/screen_capture/screen_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "xvfb_fixture.hpp"

namespace tw2::screen_capture {
namespace {

TEST(ScreenCapture, ReadsExactlyTheAskedRectangle) {
  testing_support::Xvfb xvfb(320, 200);
  ASSERT_TRUE(xvfb.started()) << "Xvfb (bootstrap) is needed";
  xvfb.fill(10, 20, 30, 40, 0xff0000);
  auto displays = list_displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_FALSE(displays->empty());
  EXPECT_EQ((*displays)[0].width, 320);
  EXPECT_EQ((*displays)[0].height, 200);
  auto image = capture_rect(10, 20, 30, 40);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 30u);
  ASSERT_EQ(image->height, 40u);
  // Steps one pixel at a time, four bytes each: 30 x 40 pixels make 4800 bytes. The fill 0xff0000
  // must read back as red 255, green 0.
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    ASSERT_EQ(image->pixels[i], 255) << i;
    ASSERT_EQ(image->pixels[i + 1], 0) << i;
  }
  // Column 9 lies just outside the fill, which starts at 10, so an offset of one shows up here.
  auto wider = capture_rect(9, 20, 2, 1);
  ASSERT_TRUE(wider);
  EXPECT_NE(wider->pixels[0], 255) << "the pixel left of the rectangle is background";
  // 300 + 30 = 330 exceeds the width of 320.
  EXPECT_FALSE(capture_rect(300, 0, 30, 10)) << "outside the screen";
}

// The process-wide Xlib error handler belongs to the toolkit on the main
// thread; captures run on workers meanwhile.
std::atomic<int> g_owner_errors{0};
int count_owner_error(::Display*, XErrorEvent*) {
  ++g_owner_errors;
  return 0;
}

TEST(ScreenCapture, ErrorsOfAnotherConnectionReachTheirHandlerWhileCapturesRun) {
  testing_support::Xvfb xvfb(640, 480);
  ASSERT_TRUE(xvfb.started()) << "Xvfb (bootstrap) is needed";
  ::Display* owner = XOpenDisplay(nullptr);
  ASSERT_NE(owner, nullptr);
  // A window that is gone: reading it fails on the owner's connection.
  const Window gone = XCreateSimpleWindow(owner, DefaultRootWindow(owner), 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(owner, gone);
  XSync(owner, False);
  // Installed before the loop provokes errors, since Xlib's default handler would end the process.
  auto* previous = XSetErrorHandler(count_owner_error);
  std::atomic<bool> stop{false};
  std::atomic<int> captures{0};
  std::thread worker([&] {
    while (!stop)
      if (capture_rect(0, 0, 640, 480)) ++captures;
  });
  while (captures == 0) std::this_thread::yield();
  // Errors keep coming until many captures ran beside them.
  int made = 0;
  // The target is fixed once on entry; the loop needs both 100 errors and 20 further captures.
  for (const int target = captures + 20; made < 100 || captures < target; ++made) {
    EXPECT_EQ(XGetImage(owner, gone, 0, 0, 1, 1, AllPlanes, ZPixmap), nullptr);
    XSync(owner, False);
  }
  stop = true;
  worker.join();
  // Each failed read raises one error, so equality means none was lost or added.
  EXPECT_EQ(g_owner_errors.load(), made);
  EXPECT_EQ(XSetErrorHandler(previous), &count_owner_error) << "still the owner's handler";
  XCloseDisplay(owner);
}

}  // namespace
}  // namespace tw2::screen_capture
