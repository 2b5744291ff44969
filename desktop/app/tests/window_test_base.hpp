#pragma once
// What the window tests share: the program's data folder, a guard that ends a
// run whose page never answers, the page's log lines, and scripts and
// invokes run in a window as the page runs them.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <vossel/testing/test_support.hpp>

#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop::test {

class WindowTestBase : public ::testing::Test {
 protected:
  explicit WindowTestBase(unsigned limit_seconds) : limit_seconds_(limit_seconds) {}

  void SetUp() override {
    setenv("TW2_DATA_DIR", data_.path().c_str(), 1);
    // What the run was waiting on, and the page's last log lines, say where
    // a run that never finishes stood: the abort leaves nothing else.
    guard_ = g_timeout_add_seconds(limit_seconds_, [](gpointer self) -> gboolean {
      const auto& test = *static_cast<WindowTestBase*>(self);
      std::string log;
      const std::size_t from = test.logged_.size() > 20 ? test.logged_.size() - 20 : 0;
      for (std::size_t i = from; i < test.logged_.size(); ++i) log += "\n  " + test.logged_[i];
      ADD_FAILURE() << "the window test did not finish within " << test.limit_seconds_ << " s; waiting for: "
                    << test.waiting_for_ << "\npage log:" << log;
      std::abort();
    }, this);
  }
  void TearDown() override {
    g_source_remove(guard_);
    app_.reset();
  }

  // The program with the test options and the real pages, once its main
  // page says it is ready.
  void start_program() {
    auto app = DesktopApp::create(test_options(data_.path(), false),
                                  app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    record_page_log();
    wait_until_ready();
  }

  // Collects what the page logs through "log_frontend".
  void record_page_log() {
    app_->dispatcher().set_body("log_frontend", [this](const dispatch::CommandArgs& a) -> dispatch::CommandResult {
      logged_.push_back(a.get("message")->get<std::string>());
      return nullptr;
    });
  }
  void wait_until_ready() {
    web_shell::Shell::run_until([&] {
      return std::find(logged_.begin(), logged_.end(), "main page ready") != logged_.end();
    });
  }

  // The script's result as the shell hands it over (JSON text); empty when
  // the script failed.
  std::string run_script(const std::string& body, const std::string& label = "main") {
    std::optional<std::expected<std::string, std::string>> result;
    if (waiting_for_.empty() || waiting_for_.starts_with("script: ")) waiting_for_ = "script: " + body.substr(0, 300);
    app_->shell().evaluate(label, body, [&](auto r) { result = std::move(r); });
    web_shell::Shell::run_until([&] { return result.has_value(); });
    EXPECT_TRUE(*result) << result->error();
    return result->value_or("");
  }
  // An invoke from the page itself, through the same handler as the page's
  // scripts; the reply object {"ok", "value"/"error"}.
  nlohmann::json invoke_from_page(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                                  const std::string& label = "main") {
    const std::string body = "return await window.webkit.messageHandlers.tw2.postMessage(" +
                             nlohmann::json(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump()).dump() + ");";
    return nlohmann::json::parse(nlohmann::json::parse(run_script(body, label)).get<std::string>());
  }

  // A script's result as JSON (null when it returned nothing).
  nlohmann::json js(const std::string& body) {
    const std::string text = run_script(body);
    return nlohmann::json::parse(text.empty() ? "null" : text);
  }
  // Fills the page's new-project form with `name` and `folder` and submits it.
  void submit_new_project(const std::string& name, const std::filesystem::path& folder) {
    js("document.getElementById('create-name').value = " + nlohmann::json(name).dump() + ";"
       "document.getElementById('create-path').value = " + nlohmann::json(folder.string()).dump() + ";"
       "document.getElementById('create-submit').click();");
  }
  std::string text_of(const std::string& selector) {
    auto t = js("const e = document.querySelector(" + nlohmann::json(selector).dump() +
                "); return e ? e.textContent : null;");
    return t.is_string() ? t.get<std::string>() : std::string();
  }
  void click(const std::string& selector) {
    ASSERT_EQ(js("const e = document.querySelector(" + nlohmann::json(selector).dump() +
                 "); if (!e) return false; e.click(); return true;"),
              true)
        << "nothing to click at " << selector;
  }
  // One short turn of the main loop. Waits check between turns: a script run
  // from inside the loop's own callbacks could wait on a source that is being
  // dispatched.
  static void pump_a_turn() {
    // The bounded form: on an idle loop the plain one waits for an event
    // that may never come.
    web_shell::Shell::run_until([] { return false; }, std::chrono::milliseconds(20));
  }
  // Waits until the page's `condition` holds. An error the page shows in
  // `error_selector` (when given) ends the wait as a failure; so does the
  // limit (when not zero), with what the `diagnosis` script returns.
  ::testing::AssertionResult wait_for(const std::string& condition, const std::string& error_selector,
                                      std::chrono::seconds limit = std::chrono::seconds(0),
                                      const std::string& diagnosis = "return null;") {
    const auto end = std::chrono::steady_clock::now() + limit;
    waiting_for_ = "condition: " + condition;
    struct Done {
      std::string& what;
      ~Done() { what.clear(); }
    } done{waiting_for_};
    while (js("return Boolean(" + condition + ");") != true) {
      if (!error_selector.empty()) {
        const auto shown = js("const e = document.querySelector(" + nlohmann::json(error_selector).dump() +
                              "); return e && !e.hidden ? e.textContent : null;");
        if (shown.is_string())
          return ::testing::AssertionFailure() << "the page shows an error while waiting for " << condition << ": "
                                               << shown.get<std::string>();
      }
      if (limit.count() != 0 && std::chrono::steady_clock::now() > end)
        return ::testing::AssertionFailure() << "still waiting for " << condition << "\npage: " << js(diagnosis).dump();
      pump_a_turn();
    }
    return ::testing::AssertionSuccess();
  }
  // The window as a PNG file under the test artefacts folder.
  void screenshot_to(const std::filesystem::path& file) {
    std::optional<std::expected<std::string, std::string>> png;
    app_->shell().snapshot("main", [&](auto r) { png = std::move(r); });
    web_shell::Shell::run_until([&] { return png.has_value(); });
    ASSERT_TRUE(*png) << png->error();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << **png;
  }

  vossel::testing::TempDir data_;
  std::unique_ptr<DesktopApp> app_;
  std::vector<std::string> logged_;

 private:
  unsigned limit_seconds_;
  guint guard_ = 0;
  // The script or page condition the test waits on now.
  std::string waiting_for_;
};

}  // namespace tw2::desktop::test
