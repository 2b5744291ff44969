// The capture overlay page driven with real pointer and key input (xdotool on
// the virtual display): exactly one finish or cancel per page.
#include <gtest/gtest.h>

#include <chrono>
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

  // Every wait is bounded: a lost event fails the test with what the page
  // saw instead of hanging until the runner's limit.
  static constexpr std::chrono::seconds kLimit{90};

  std::string js(const std::string& body) {
    auto result = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
    app_->shell().evaluate(label_, body, [result](auto r) { *result = std::move(r); });
    if (!web_shell::Shell::run_until([&] { return result->has_value(); }, kLimit)) {
      ADD_FAILURE() << "the page did not answer within " << kLimit.count() << " s: " << body;
      return "null";
    }
    EXPECT_TRUE(**result) << (*result)->error();
    return (*result)->value_or("null");
  }

  // What the page has seen of the input, for failure messages.
  std::string seen() { return js("return window.seen;"); }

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
    // The hint is written by the page's script in the same run that installs
    // its handlers: once it shows, the page listens.
    ASSERT_NO_FATAL_FAILURE(wait_for("document.getElementById('hint')?.textContent"));
    // A record of the input that reaches the page, from the capture phase so
    // the page's own handlers cannot hide it.
    js("window.seen = []; for (const type of ['mousemove', 'keydown', 'keyup']) "
       "window.addEventListener(type, (e) => seen.push(type + ' ' + (e.key ?? e.clientX + ',' + e.clientY)), true);");
    app_->shell().focus(label_);
    ASSERT_NO_FATAL_FAILURE(wait_for("document.hasFocus()"));
    // Proof that pointer and keys reach the page before the input under test:
    // a movement, then a modifier (which the page ignores), pressed and released.
    input("mousemove 6 6 mousemove 5 5");
    ASSERT_NO_FATAL_FAILURE(wait_for("seen.includes('mousemove 5,5')"));
    input("key shift");
    ASSERT_NO_FATAL_FAILURE(wait_for("seen.includes('keyup Shift')"));
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Waits, one page round trip at a time, until `condition` holds in the page.
  void wait_for(const std::string& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (js("return Boolean(" + condition + ");") != "true") {
      if (std::chrono::steady_clock::now() > deadline)
        FAIL() << "the page never came to " << condition << "; it saw " << seen();
    }
  }

  void input(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

  // Waits for the page's first finish or cancel, then makes sure a later
  // round trip through the same page brings no second one. The main window's
  // own start-up may list the operations at any moment: that call is no
  // answer of the overlay.
  std::vector<std::pair<std::string, json>> settle() {
    if (!web_shell::Shell::run_until(
            [&] {
              std::lock_guard lock(mutex_);
              for (const auto& c : calls_)
                if (c.first != "list_operations") return true;
              return false;
            },
            kLimit)) {
      ADD_FAILURE() << "the page sent neither finish nor cancel; it saw " << seen();
      return {};
    }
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
  ASSERT_NO_FATAL_FAILURE(open_overlay("thumbnail"));
  EXPECT_EQ(json::parse(js("return document.getElementById('hint').textContent;")),
            "Drag to select the thumbnail region. Press any key to cancel.");
  input("mousemove 100 120");
  input("mousedown 1");
  ASSERT_NO_FATAL_FAILURE(wait_for("document.getElementById('overlay').classList.contains('selecting')"));
  input("mousemove 200 200 mousemove 340 300");
  ASSERT_NO_FATAL_FAILURE(wait_for("document.getElementById('size').textContent === '240 \u00d7 180'"));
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
  // The web view delivers keys and pointer input through separate queues, so
  // a key case waits until the page has handled its key before the pointer
  // input that comes too late to count.
  struct Case {
    std::string purpose;
    std::string input;
    std::string key;    // the key the page cancels on, if any
    bool after_modifiers = false;  // Shift and Control first, which cancel nothing
  } cases[] = {
      {"picture", "key Escape", "Escape"},
      {"thumbnail", "key a", "a"},
      {"thumbnail", "key x", "x", true},
      {"thumbnail", "mousemove 200 200 click 3", ""},                // another button
      {"thumbnail", "mousemove 200 200 mousedown 1 mouseup 1", ""},  // an empty rectangle
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(open_overlay(c.purpose)) << c.input;
    if (c.after_modifiers) {
      input("key shift key ctrl");
      ASSERT_NO_FATAL_FAILURE(wait_for("seen.includes('keyup Control')"));
      std::lock_guard lock(mutex_);
      EXPECT_TRUE(calls_.empty()) << "a modifier alone ended the capture";
    }
    input(c.input);
    if (!c.key.empty()) {
      ASSERT_NO_FATAL_FAILURE(wait_for("seen.includes('keydown " + c.key + "')")) << c.input;
    }
    input("mousemove 300 300 mousedown 1 mousemove 400 400 mouseup 1");  // too late to count
    auto calls = settle();
    ASSERT_EQ(calls.size(), 1u) << c.input;
    EXPECT_EQ(calls[0].first, "cancel_region_capture") << c.input << "; the page saw " << seen();
  }
  EXPECT_EQ(json::parse(js("return document.getElementById('hint').textContent;")),
            "Drag to select the thumbnail region. Press any key to cancel.");
}

}  // namespace
}  // namespace tw2::desktop
