#pragma once
// What the window tests share: the program's data folder, a guard that ends a
// run whose page never answers, the page's log lines, and scripts and
// invokes run in a window as the page runs them.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <vossel/testing/test_support.hpp>

#include "tw2/desktop/desktop_app.hpp"

namespace tw2::desktop::test {

class WindowTestBase : public ::testing::Test {
 protected:
  explicit WindowTestBase(unsigned limit_seconds) : limit_seconds_(limit_seconds) {}

  void SetUp() override {
    setenv("TW2_DATA_DIR", data_.path().c_str(), 1);
    guard_ = g_timeout_add_seconds(limit_seconds_, [](gpointer limit) -> gboolean {
      ADD_FAILURE() << "the window test did not finish within " << *static_cast<unsigned*>(limit) << " s";
      std::abort();
    }, &limit_seconds_);
  }
  void TearDown() override {
    g_source_remove(guard_);
    app_.reset();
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

  vossel::testing::TempDir data_;
  std::unique_ptr<DesktopApp> app_;
  std::vector<std::string> logged_;

 private:
  unsigned limit_seconds_;
  guint guard_ = 0;
};

}  // namespace tw2::desktop::test
