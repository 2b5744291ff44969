// The live log view in the real window across page reloads: a reloaded page
// starts its channel numbers again, so the streams of the pages before it
// must end rather than follow the window into the new page's channels.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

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

// A subscribe the old page sent just before it reloaded may run only after
// the new page is up (the command runtime was busy): it is still the old
// page's, and must not stream into the new page's channel of that number.
TEST_F(LogViewWindow, ASubscribeSentJustBeforeAReloadStaysWithTheOldPage) {
  start_program();
  ASSERT_TRUE(logging::install_collector(collector_));
  const std::string marker = "log view late subscribe marker";
  std::size_t delivered = 0;  // main thread
  app_->set_event_observer([&](const std::string& event, const json& payload) {
    if (event == "tw2://channel" && payload["message"].value("message", "") == marker) ++delivered;
  });

  // Every worker of the command runtime waits, so the subscribe stays queued.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
    bool released = false;
    void release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  struct Release {
    std::shared_ptr<Hold> hold;
    ~Release() { hold->release(); }
  } release_at_end{hold};
  const std::size_t workers = app_->task_runtime().worker_count();
  for (std::size_t i = 0; i < workers; ++i)
    app_->task_runtime().spawn([hold] {
      std::unique_lock lock(hold->mutex);
      ++hold->held;
      hold->changed.notify_all();
      hold->changed.wait(lock, [&] { return hold->released; });
    });
  {
    std::unique_lock lock(hold->mutex);
    hold->changed.wait(lock, [&] { return hold->held == workers; });
  }

  const std::uint64_t old_page = app_->command_context().page_of("main");
  logged_.clear();
  js("window.webkit.messageHandlers.tw2.postMessage(JSON.stringify("
     "{cmd: 'log_subscribe', args: {channel: '__CHANNEL__:1'}})); location.reload();");
  web_shell::Shell::run_until([&] { return app_->command_context().page_of("main") != old_page; });
  hold->release();
  wait_until_ready();
  auto subscribed = invoke_from_page("log_subscribe", {{"channel", "__CHANNEL__:1"}});
  ASSERT_EQ(subscribed["ok"], true) << subscribed.dump();
  // Both subscriptions run: the late one has not met a record yet.
  web_shell::Shell::run_until([&] { return app_->running_log_streams() >= 2; });

  logging::log(logging::Level::Warn, "app", marker);
  web_shell::Shell::run_until([&] { return app_->running_log_streams() <= 1 || delivered > 1; });
  web_shell::Shell::run_until([&] { return delivered >= 1; });
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(app_->running_log_streams(), 1u);
}

}  // namespace
}  // namespace tw2::desktop
