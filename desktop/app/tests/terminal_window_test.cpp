// The integrated terminal in the real window across a page reload: the shell
// lives on with its project, but its output must not follow the window into
// the new page, whose channels are numbered from one again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "window_test_base.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;

class TerminalWindow : public test::WindowTestBase {
 protected:
  TerminalWindow() : WindowTestBase(120) {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    std::filesystem::create_directories(data_.path() / "home");
    setenv("HOME", (data_.path() / "home").c_str(), 1);
  }
  ~TerminalWindow() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
    else unsetenv("HOME");
  }
  std::optional<std::string> saved_home_;
};

TEST_F(TerminalWindow, AReloadedPageGetsNoOutputOfTheShellItsPredecessorOpened) {
  start_program();
  const std::string marker = "terminal-reload-marker";
  std::string output;  // the shell's output to the window since the reload; main thread
  bool reloaded = false;
  app_->set_event_observer([&](const std::string& event, const json& payload) {
    if (event != "tw2://channel" || !reloaded) return;
    const auto& message = payload["message"];
    if (message.value("type", "") == "output")
      for (int b : message["data"]) output += static_cast<char>(b);
  });
  auto opened = invoke_from_page("terminal_open", {{"rows", 24}, {"cols", 80}, {"channel", "__CHANNEL__:1"}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  ASSERT_EQ(app_->app_state().terminals.running_readers(), 1u);

  logged_.clear();
  js("location.reload();");
  wait_until_ready();
  reloaded = true;

  // The shell stays (the new page may show it again); what it writes now has
  // no page to go to, and its reader ends at it.
  auto written = invoke_from_page("terminal_write", {{"data", "echo " + marker + "\n"}});
  ASSERT_EQ(written["ok"], true) << written.dump();
  web_shell::Shell::run_until([&] {
    return app_->app_state().terminals.running_readers() == 0 || output.find(marker) != std::string::npos;
  });
  EXPECT_EQ(output.find(marker), std::string::npos) << output;
  EXPECT_EQ(app_->app_state().terminals.running_readers(), 0u);
  EXPECT_EQ(app_->app_state().terminals.size(), 1u);
}

}  // namespace
}  // namespace tw2::desktop
