// The live log view in the real window across page reloads: a reloaded page
// starts its channel numbers again, so the streams of the pages before it
// must end rather than follow the window into the new page's channels.
#include <gtest/gtest.h>

#include "window_test_base.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/logging/log_bus.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;

// Feeds the process's bus the way the log router does.
class BusCollector : public logging::Collector {
 public:
  void collect(const logging::Event& e) override { logging::LogBus::global().publish(e); }
};

class LogViewWindow : public test::WindowTestBase {
 protected:
  LogViewWindow() : WindowTestBase(120) {}
  void TearDown() override {
    if (collector_) logging::uninstall_collector(collector_.get());
    WindowTestBase::TearDown();
  }
  std::shared_ptr<BusCollector> collector_ = std::make_shared<BusCollector>();
};

TEST_F(LogViewWindow, AReloadedPageTakesItsStreamAlong) {
  start_program();
  ASSERT_TRUE(logging::install_collector(collector_));
  const std::string marker = "log view reload marker";
  std::size_t delivered = 0;  // main thread
  app_->set_event_observer([&](const std::string& event, const json& payload) {
    if (event == "tw2://channel" && payload["message"].value("message", "") == marker) ++delivered;
  });

  // Each page opens the log view on its first channel, then the window reloads.
  constexpr int kReloads = 20;
  for (int i = 0; i < kReloads; ++i) {
    auto subscribed = invoke_from_page("log_subscribe", {{"channel", "__CHANNEL__:1"}});
    ASSERT_EQ(subscribed["ok"], true) << subscribed.dump();
    logged_.clear();
    js("location.reload();");
    wait_until_ready();
  }
  auto subscribed = invoke_from_page("log_subscribe", {{"channel", "__CHANNEL__:1"}});
  ASSERT_EQ(subscribed["ok"], true) << subscribed.dump();

  // One record: the streams of the pages that are gone end at it, and only
  // the page that shows now receives it on its channel.
  logging::log(logging::Level::Warn, "app", marker);
  web_shell::Shell::run_until([&] { return app_->running_log_streams() <= 1 || delivered > 1; });
  web_shell::Shell::run_until([&] { return delivered >= 1; });
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(app_->running_log_streams(), 1u);
}

}  // namespace
}  // namespace tw2::desktop
