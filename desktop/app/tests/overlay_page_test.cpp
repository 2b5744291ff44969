// The capture overlay page driven with real pointer and key input (xdotool on
// the virtual display): exactly one finish or cancel per page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vossel/testing/test_support.hpp>

#include "tw2/desktop/desktop_app.hpp"
#include "test_options.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;

class OverlayPage : public ::testing::Test {
 protected:
  void SetUp() override {
    AppOptions o = test_options(data_.path(), true);
    auto app = DesktopApp::create(o, app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    for (auto name : {"finish_region_capture", "cancel_region_capture", "list_operations"})
      app_->dispatcher().set_body(name, [this, name](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
        std::lock_guard lock(mutex_);
        calls_.push_back({name, a.values});
        return nullptr;
      });
  }

  std::string js(const std::string& body) {
    std::optional<std::expected<std::string, std::string>> result;
    app_->shell().evaluate(label_, body, [&](auto r) { result = std::move(r); });
    web_shell::Shell::run_until([&] { return result.has_value(); });
    EXPECT_TRUE(*result) << result->error();
    return result->value_or("");
  }

  // A fresh overlay over the whole screen, loaded and holding the focus.
  void open_overlay(const std::string& purpose) {
    if (app_->shell().has_window(label_)) app_->shell().destroy(label_);
    auto monitor = app_->shell().monitors().at(0);
    web_shell::WindowOptions o;
    o.label = label_;
    o.page = "/overlay.html?monitor=0&purpose=" + purpose;
    o.title = "Select a thumbnail region";
    o.x = monitor.x;
    o.y = monitor.y;
    o.width = monitor.width;
    o.height = monitor.height;
    o.decorations = false;
    o.visible = true;
    ASSERT_TRUE(app_->shell().create_window(o));
    while (json::parse(js("return document.getElementById('hint')?.textContent ?? '';")).get<std::string>().empty()) {
    }
    app_->shell().focus(label_);
    while (js("return document.hasFocus();") != "true") {
    }
    // The page takes the focus again at the first pointer movement; let that
    // happen before the input under test.
    input("mousemove 5 5");
    wait_for("document.hasFocus()");
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Waits, one page round trip at a time, until `condition` holds in the page.
  void wait_for(const std::string& condition) {
    while (js("return Boolean(" + condition + ");") != "true") {
    }
  }

  void input(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

  // Waits for the page's first finish or cancel, then makes sure a later
  // round trip through the same page brings no second one.
  std::vector<std::pair<std::string, json>> settle() {
    web_shell::Shell::run_until([&] {
      std::lock_guard lock(mutex_);
      return !calls_.empty();
    });
    js("await window.webkit.messageHandlers.tw2.postMessage(JSON.stringify({cmd: 'list_operations', args: {}}));");
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, json>> out;
    for (auto& c : calls_)
      if (c.first != "list_operations") out.push_back(c);
    return out;
  }

  vossel::testing::TempDir data_;
  std::unique_ptr<DesktopApp> app_;
  std::string label_ = "tw-screenshot-0";
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> calls_;
};

TEST_F(OverlayPage, DragSendsOneSelectionInPagePixels) {
  open_overlay("thumbnail");
  EXPECT_EQ(json::parse(js("return document.getElementById('hint').textContent;")),
            "Drag to select the thumbnail region. Press any key to cancel.");
  input("mousemove 100 120");
  input("mousedown 1");
  wait_for("document.getElementById('overlay').classList.contains('selecting')");
  input("mousemove 200 200 mousemove 340 300");
  wait_for("document.getElementById('size').textContent === '240 \u00d7 180'");
  input("mouseup 1");
  input("mousemove 400 400 mousedown 1 mousemove 500 500 mouseup 1 key a");
  auto calls = settle();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "finish_region_capture");
  const json& s = calls[0].second["selection"];
  EXPECT_EQ(calls[0].second["monitor"], 0);
  EXPECT_EQ(s["x"], 100);
  EXPECT_EQ(s["y"], 120);
  EXPECT_EQ(s["width"], 240);
  EXPECT_EQ(s["height"], 180);
  EXPECT_EQ(s["viewportWidth"], app_->shell().monitors().at(0).width);
  EXPECT_EQ(s["viewportHeight"], app_->shell().monitors().at(0).height);
}

TEST_F(OverlayPage, CancelsByTheRules) {
  struct Case {
    std::string purpose;
    std::string input;
  } cases[] = {
      {"picture", "key Escape"},
      {"thumbnail", "key a"},
      {"thumbnail", "key shift key ctrl key x"},             // modifiers alone do nothing
      {"thumbnail", "mousemove 200 200 click 3"},            // another button
      {"thumbnail", "mousemove 200 200 mousedown 1 mouseup 1"},  // an empty rectangle
  };
  for (const auto& c : cases) {
    open_overlay(c.purpose);
    input(c.input);
    input("mousemove 300 300 mousedown 1 mousemove 400 400 mouseup 1");  // too late to count
    auto calls = settle();
    ASSERT_EQ(calls.size(), 1u) << c.input;
    EXPECT_EQ(calls[0].first, "cancel_region_capture") << c.input;
  }
  EXPECT_EQ(json::parse(js("return document.getElementById('hint').textContent;")),
            "Drag to select the thumbnail region. Press any key to cancel.");
}

}  // namespace
}  // namespace tw2::desktop
