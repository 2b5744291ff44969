#include "tw2/screen_capture/screen_capture.hpp"

#include <gtest/gtest.h>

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
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    ASSERT_EQ(image->pixels[i], 255) << i;
    ASSERT_EQ(image->pixels[i + 1], 0) << i;
  }
  auto wider = capture_rect(9, 20, 2, 1);
  ASSERT_TRUE(wider);
  EXPECT_NE(wider->pixels[0], 255) << "the pixel left of the rectangle is background";
  EXPECT_FALSE(capture_rect(300, 0, 30, 10)) << "outside the screen";
}

}  // namespace
}  // namespace tw2::screen_capture
