// The unseen-notice badge: tooltip texts, the dot's pixels, and the shell's
// badge following the counter until a window gains focus.
#include <gtest/gtest.h>

#include <vossel/testing/test_support.hpp>

#include "test_options.hpp"
#include "tw2/desktop/badge.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

TEST(Badge, Tooltips) {
  EXPECT_EQ(badge_tooltip(0), "Tarnwick");
  EXPECT_EQ(badge_tooltip(1), "Tarnwick \u2014 1 lock notice");
  EXPECT_EQ(badge_tooltip(2), "Tarnwick \u2014 2 lock notices");
}

TEST(Badge, DotPixels) {
  std::vector<std::uint8_t> icon(32 * 32 * 4);
  for (std::size_t i = 0; i < icon.size(); i += 4) icon[i] = 10, icon[i + 1] = 20, icon[i + 2] = 30, icon[i + 3] = 255;
  auto out = draw_badge_dot(icon, 32, 32);
  auto px = [&](const std::vector<std::uint8_t>& v, int x, int y) {
    const auto* p = &v[(y * 32 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(out, 24, 7), (std::vector<int>{220, 72, 72, 255}));
  // Farther than r + 0.5 = 7.54 from (24.32, 7.68): unchanged.
  EXPECT_EQ(px(out, 15, 7), px(icon, 15, 7));
  EXPECT_EQ(px(out, 0, 31), px(icon, 0, 31));
  // A tiny icon gets the minimum radius 2 around (5.84, 2.16).
  std::vector<std::uint8_t> tiny(8 * 8 * 4, 0);
  auto small = draw_badge_dot(tiny, 8, 8);
  EXPECT_EQ(small[(2 * 8 + 5) * 4 + 3], 255);  // centre pixel fully covered
  EXPECT_EQ(small[(7 * 8 + 0) * 4 + 3], 0);
}

TEST(Badge, AnIconOfTheWrongSizeIsLeftAlone) {
  const std::vector<std::uint8_t> short_icon(16 * 16 * 4, 7);
  struct Case {
    std::vector<std::uint8_t> icon;
    int width, height;
  } cases[] = {
      {{}, 32, 32},          // no pixels at all
      {short_icon, 32, 32},  // fewer pixels than stated
      {short_icon, 16, 17},
      {short_icon, 0, 16},
      {short_icon, -16, -16},
  };
  for (const auto& c : cases)
    EXPECT_EQ(draw_badge_dot(c.icon, c.width, c.height), c.icon) << c.icon.size() << " " << c.width << "x" << c.height;
}

TEST(Badge, FollowsTheCounterUntilFocus) {
  vossel::testing::TempDir data;
  auto created = DesktopApp::create(test_options(data.path(), true),
                                    app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(created) << created.error();
  auto& app = **created;
  app.add_unseen_notice();
  app.add_unseen_notice();
  app.update_dock_badge();
  EXPECT_EQ(app.shell().badge_count(), 2u);
  EXPECT_TRUE(app.shell().urgency_hint("main"));
  app.clear_unseen_notices_on_focus();
  EXPECT_EQ(app.shell().badge_count(), std::nullopt);
  EXPECT_FALSE(app.shell().urgency_hint("main"));
}

TEST(Badge, OnlyTheWindowCarryingTheBadgeIsMarked) {
  vossel::testing::TempDir data;
  auto created = DesktopApp::create(test_options(data.path(), true),
                                    app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(created) << created.error();
  auto& app = **created;
  app.add_unseen_notice();
  app.update_dock_badge();
  ASSERT_TRUE(app.shell().urgency_hint("main"));
  // A window listed before "main" carries the badge from now on; the
  // application has one badge, so "main" must not stay marked.
  web_shell::WindowOptions archive;
  archive.label = "archive";
  ASSERT_TRUE(app.shell().create_window(archive));
  app.add_unseen_notice();
  app.update_dock_badge();
  EXPECT_EQ(app.shell().badge_count(), 2u);
  EXPECT_TRUE(app.shell().urgency_hint("archive"));
  EXPECT_FALSE(app.shell().urgency_hint("main"));
  // Marked through "main" again, then cleared through "archive".
  ASSERT_TRUE(app.shell().set_badge_count("main", 3));
  app.clear_unseen_notices_on_focus();
  EXPECT_EQ(app.shell().badge_count(), std::nullopt);
  EXPECT_FALSE(app.shell().urgency_hint("archive"));
  EXPECT_FALSE(app.shell().urgency_hint("main"));
}

}  // namespace
}  // namespace tw2::desktop
