/*
 * Checks the popup's size and place, the choice of monitor, the list of notices and the store of
 * routes as plain values, without starting an application or a window. The geometry and monitor
 * cases run through tables in which an empty optional means that there is no answer. The two state
 * classes are driven through short sequences of calls, because what they return depends on the
 * calls before.
 */
#include "tw2/desktop/notices.hpp"
#include "tw2/web_shell/web_shell.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tw2::desktop {
namespace {

TEST(Notices, PlacementAndFit) {
  EXPECT_EQ(notice_popup_height(1), 200);
  EXPECT_EQ(notice_popup_height(2), 392);
  // Sizes double at scale 2: 416 by 200 becomes 832 by 400 and the margin of 8 becomes 16, so x =
  // 2880 - 832 - 16 and y = 25 + 1775 - 400 - 16.
  auto p = place_notice_popup(0, 25, 2880, 1775, 2.0, 200);
  EXPECT_EQ(std::tie(p.x, p.y, p.width, p.height), std::make_tuple(2032, 1384, 832, 400));
  struct Case {
    double requested;
    std::size_t count;
    // Empty for a request that is not finite or a count of zero; otherwise the request held
    // between 16 and the height for that count.
    std::optional<double> height;
  } cases[] = {
      {5, 1, 16},       {1000, 1, 200}, {1000, 2, 392},         {120.5, 2, 120.5},
      {NAN, 1, std::nullopt}, {INFINITY, 1, std::nullopt}, {100, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_height(c.requested, c.count), c.height) << c.requested << " " << c.count;
}

TEST(Notices, ThePopupGoesOnThePrimaryMonitor) {
  web_shell::Monitor left{"left", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, false};
  web_shell::Monitor right{"right", 1920, 0, 1440, 900, 1920, 25, 1440, 875, 2.0, true};
  struct Case {
    std::vector<web_shell::Monitor> monitors;
    std::optional<std::string> chosen;
  } cases[] = {
      {{left, right}, "right"},  // the primary is second
      {{right, left}, "right"},
      {{left, {"other", 1920, 0, 800, 600}}, "left"},  // none marked: the first
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = web_shell::primary_monitor(c.monitors);
    EXPECT_EQ(m ? std::optional<std::string>(m->name) : std::nullopt, c.chosen);
  }
}

TEST(Notices, DismissingKeepsTheOrderOfTheRest) {
  NoticePopupState s;
  for (std::uint32_t id : {1, 2, 3}) s.append({id, "t", "b", std::nullopt});
  // An unknown id changes nothing.
  auto [before, after] = s.dismiss(7);
  EXPECT_EQ(before, after);
  std::tie(before, after) = s.dismiss(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, 1u);
  EXPECT_EQ(after[1].id, 3u);
  EXPECT_EQ(to_json(after[0]).dump(), R"({"id":1,"title":"t","body":"b","action":null})");
}

TEST(Notices, RoutesAreUsedOnceAndTheRingKeepsTheNewest) {
  NoticeRouteState routes;
  routes.push(1, Route{"open_locks", "7d3c1a52-2b4e-4c6f-9a8b-1c2d3e4f5a6b"});
  auto first = routes.take(1);
  // Two layers: the outer says the id was found, the inner that it has a route.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(route_payload(**first),
            (nlohmann::json{{"kind", "open_locks"}, {"projectId", "7d3c1a52-2b4e-4c6f-9a8b-1c2d3e4f5a6b"}}));
  EXPECT_FALSE(routes.take(1));
  // Both ends count, so this pushes 101 routes, one more than are kept.
  for (std::uint32_t id = 100; id <= 200; ++id) routes.push(id, Route{"open_settings", "general"});
  EXPECT_FALSE(routes.take(100));  // the 101st push dropped it
  EXPECT_TRUE(routes.take(101));
  EXPECT_FALSE(route_payload(Route{"show", ""}));
}

}  // namespace
}  // namespace tw2::desktop
