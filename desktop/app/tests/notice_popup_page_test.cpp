// The notice popup window with its page on the virtual display.
#include <gtest/gtest.h>

#include <chrono>
#include <vossel/testing/test_support.hpp>

#include "tw2/desktop/desktop_app.hpp"
#include "test_options.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;

// Each test gets its own application over its own temporary directory. Page scripts answer only
// while the shell's event loop runs, so the helpers that wait go through js or run_until instead
// of sleeping.
class NoticePopupPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = DesktopApp::create(test_options(data_.path(), false),
                                  app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    // Keeps the events in the order they come, so a test can count a name or find its first use
    // afterwards.
    app_->set_event_observer([this](const std::string& e, const json& p) { events_.emplace_back(e, p); });
  }

  std::string js(const std::string& label, const std::string& body) {
    // The answer comes through a callback, so the loop runs until it has been stored. It is JSON
    // text: a page string 1 arrives with its quotes, and a missing value as the word null. A
    // failed script fails the test and yields an empty string.
    std::optional<std::expected<std::string, std::string>> result;
    app_->shell().evaluate(label, body, [&](auto r) { result = std::move(r); });
    web_shell::Shell::run_until([&] { return result.has_value(); });
    EXPECT_TRUE(*result) << result->error();
    return result->value_or("");
  }
  json cards() { return json::parse(js("tw-notice-popup", "return [...document.querySelectorAll('.card')].map(c => Number(c.dataset.id));")); }
  // Order counts: [1,2] and [2,1] differ. The empty loop body is enough because each cards() call
  // runs the event loop for one round trip.
  void wait_for_cards(const json& ids) {
    while (cards() != ids) {
    }
  }

  // Declared before app_, so the directory outlives the application that uses it.
  vossel::testing::TempDir data_;
  std::unique_ptr<DesktopApp> app_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(NoticePopupPage, SitsBottomRightListsOpensAndCloses) {
  // Let the main page listen for its routes first.
  while (js("main", "return document.body?.dataset.ready ?? '';") != "\"1\"") {
  }
  const std::string project = "7d3c1a52-2b4e-4c6f-9a8b-1c2d3e4f5a6b";
  app_->post_notice({1, "Locked", "castle.umap is locked", "Show locks"}, Route{"open_locks", project});
  app_->post_notice({2, "Synced", "3 files", std::nullopt}, std::nullopt);
  app_->post_notice({3, "Update", "ready", std::nullopt}, std::nullopt);
  ASSERT_TRUE(app_->shell().has_window("tw-notice-popup"));
  wait_for_cards({1, 2, 3});

  auto monitor = app_->shell().monitors().at(0);
  // The right and bottom edges sit 8 pixels inside the work area. In a work area of 1920 by 1040
  // at 0,0, a popup 200 high would stand at 1496,832.
  auto placed = [&] {
    auto g = *app_->shell().geometry("tw-notice-popup");
    return g.x + g.width == monitor.workarea_x + monitor.workarea_width - 8 &&
           g.y + g.height == monitor.workarea_y + monitor.workarea_height - 8 && g.width == 416;
  };
  // Placement reaches the window through the X server's configure events.
  web_shell::Shell::run_until(placed);
  auto g = *app_->shell().geometry("tw-notice-popup");
  // The exact height depends on the page's content, so only its bounds are checked.
  EXPECT_GE(g.height, 16);
  EXPECT_LE(g.height, notice_popup_height(3));

  // Opening a notice shows the main window and routes there.
  js("tw-notice-popup", "document.querySelector('.card[data-id=\"1\"]').click(); return null;");
  wait_for_cards({2, 3});
  while (js("main", "return document.body.dataset.route ?? '';") == "\"\"") {
  }
  // Parsed twice: the page keeps the route as JSON text in a data attribute, and js returns that
  // string encoded as JSON once more.
  EXPECT_EQ(json::parse(json::parse(js("main", "return document.body.dataset.route;")).get<std::string>()),
            (json{{"kind", "open_locks"}, {"projectId", project}, {"origin", "main"}}));
  EXPECT_EQ(std::count_if(events_.begin(), events_.end(), [](auto& e) { return e.first == "app://window-shown"; }), 1);
  // With one card fewer the height may change, and the popup must still end in the same corner.
  web_shell::Shell::run_until(placed);

  // The popup hears of the change with the notices' members in the order the
  // list command gives them; closing the rest destroys it.
  js("tw-notice-popup",
     "window.addEventListener('tw2:event', ({detail}) => { if (detail.event === 'notice-popup://changed' && "
     "detail.payload.length === 1) window.changedText = JSON.stringify(detail.payload); }); return null;");
  // The listener has to be in place before this click. It keeps only a list of one notice, which
  // is what closing 2 out of 2 and 3 leaves.
  js("tw-notice-popup", "document.querySelector('.card[data-id=\"2\"] .close').click(); return null;");
  wait_for_cards({3});
  while (js("tw-notice-popup", "return window.changedText ?? null;") == "null") {
  }
  // Compared as text, since parsed objects are equal whatever the order of their members.
  EXPECT_EQ(json::parse(js("tw-notice-popup", "return window.changedText;")).get<std::string>(),
            R"([{"id":3,"title":"Update","body":"ready","action":null}])");
  // The window goes away under this call, so its result is not awaited.
  app_->shell().evaluate("tw-notice-popup", "document.querySelector('.card[data-id=\"3\"] .close').click();",
                         [](auto) {});
  web_shell::Shell::run_until([&] { return !app_->shell().has_window("tw-notice-popup"); });
  EXPECT_TRUE(app_->notice_popup().snapshot().empty());
  auto changed = std::find_if(events_.begin(), events_.end(), [](auto& e) { return e.first == "notice-popup://changed"; });
  ASSERT_NE(changed, events_.end());
}

// A notice the program refuses to open stays in the popup with the reason,
// rather than vanishing with nothing opened.
TEST_F(NoticePopupPage, ANoticeThatCannotBeOpenedStaysWithTheReason) {
  while (js("main", "return document.body?.dataset.ready ?? '';") != "\"1\"") {
  }
  // Replaces the command's body before there is a card to click, so opening a notice fails with
  // this text.
  app_->dispatcher().set_body("notice_popup_open", [](const dispatch::CommandArgs&) -> dispatch::CommandResult {
    return std::unexpected(json("The notice is no longer kept."));
  });
  app_->post_notice({1, "Locked", "castle.umap is locked", "Show locks"},
                    Route{"open_locks", "7d3c1a52-2b4e-4c6f-9a8b-1c2d3e4f5a6b"});
  app_->post_notice({2, "Synced", "3 files", std::nullopt}, std::nullopt);
  ASSERT_TRUE(app_->shell().has_window("tw-notice-popup"));
  wait_for_cards({1, 2});
  js("tw-notice-popup", "document.querySelector('.card[data-id=\"1\"]').click(); return null;");
  const std::string reason = "const e = document.querySelector('#root .error'); return e ? e.textContent : null;";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (js("tw-notice-popup", reason) == "null")
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no reason shown; cards: " << cards().dump();
  EXPECT_EQ(json::parse(js("tw-notice-popup", reason)), "The notice is no longer kept.");
  // The refused notice comes back behind the other one: the cards were 1, 2 and are now 2, 1.
  EXPECT_EQ(cards(), json({2, 1}));
  // The main page was never given a route.
  EXPECT_EQ(js("main", "return document.body.dataset.route ?? null;"), "null");
}

}  // namespace
}  // namespace tw2::desktop
