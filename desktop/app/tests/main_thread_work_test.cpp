// Work handed to the main thread: it runs there and only there, and work
// queued for an app that is gone by then does nothing.
#include <gtest/gtest.h>

#include <expected>
#include <thread>
#include <vossel/testing/test_support.hpp>

#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;

// Runs the main loop until everything queued before this call has run.
void drain_work_loop() {
  bool drained = false;
  web_shell::Shell::post([&drained] { drained = true; });
  web_shell::Shell::run_until([&] { return drained; });
}

TEST(MainThreadWork, PostedWorkWaitsForTheMainLoopAlsoWhileItIsIdle) {
  const auto main_thread = std::this_thread::get_id();
  // Between loop iterations nobody holds the main context; a poster must
  // still not run the work itself.
  std::thread::id ran_on;
  bool ran = false;
  std::thread([&] { web_shell::Shell::post([&] { ran_on = std::this_thread::get_id(), ran = true; }); }).join();
  EXPECT_FALSE(ran);
  web_shell::Shell::run_until([&] { return ran; });
  EXPECT_EQ(ran_on, main_thread);
}

TEST(MainThreadWork, EventsQueuedForADestroyedAppAreDropped) {
  vossel::testing::TempDir data;
  auto created = DesktopApp::create(test_options(data.path(), true),
                                    app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(created) << created.error();
  drain_work_loop();
  auto seen = std::make_shared<std::vector<std::string>>();
  (*created)->set_event_observer([seen](const std::string& event, const json&) { seen->push_back(event); });
  (*created)->emit("app://delivered", nullptr);
  drain_work_loop();
  ASSERT_EQ(*seen, std::vector<std::string>{"app://delivered"});

  // A task's event still queued when the app goes away.
  std::thread([app = created->get()] { app->emit("notice-popup://changed", json::array()); }).join();
  created->reset();
  drain_work_loop();
  EXPECT_EQ(*seen, std::vector<std::string>{"app://delivered"});
}

// The callbacks the app hands to its commands outlive it where the work that
// holds them does (an engine thread, a service's pool): called after the app
// has gone, they do nothing, and queue nothing on its shell.
TEST(MainThreadWork, CallbacksHandedOutByTheAppDoNothingOnceItIsGone) {
  vossel::testing::TempDir data;
  auto created = DesktopApp::create(test_options(data.path(), true),
                                    app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(created) << created.error();
  drain_work_loop();
  auto seen = std::make_shared<std::vector<std::string>>();
  (*created)->set_event_observer([seen](const std::string& event, const json&) { seen->push_back(event); });
  const auto emit = (*created)->command_context().emit;
  const auto spawn = (*created)->command_context().spawn;
  ASSERT_TRUE(emit && spawn);
  // Work posted from another thread runs in the order it was queued: the
  // marker queued after the emit runs after anything the emit queued.
  bool drained = false;
  std::thread([&] {
    emit("app://delivered", nullptr, std::nullopt);
    web_shell::Shell::post([&drained] { drained = true; });
  }).join();
  web_shell::Shell::run_until([&] { return drained; });
  ASSERT_EQ(*seen, std::vector<std::string>{"app://delivered"});

  created->reset();
  bool spawned = false;
  drained = false;
  std::thread([&] {
    emit("app://after", nullptr, std::nullopt);
    spawn([&spawned] { spawned = true; });
    web_shell::Shell::post([&drained] { drained = true; });
  }).join();
  web_shell::Shell::run_until([&] { return drained; });
  EXPECT_EQ(*seen, std::vector<std::string>{"app://delivered"});
  EXPECT_FALSE(spawned);
}

// The callbacks that wait for the main thread's answer answer "no window"
// at once once the app is gone, without reaching into it.
TEST(MainThreadWork, WindowCallbacksAnswerNoWindowOnceTheAppIsGone) {
  vossel::testing::TempDir data;
  auto created = DesktopApp::create(test_options(data.path(), true),
                                    app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(created) << created.error();
  drain_work_loop();
  const auto window_exists = (*created)->command_context().window_exists;
  const auto send_channel = (*created)->command_context().send_channel;
  const auto capture = (*created)->command_context().capture_main_window;
  ASSERT_TRUE(window_exists && send_channel && capture);
  created->reset();
  bool exists = true, sent = true;
  std::expected<std::string, std::string> png;
  std::thread([&] {
    exists = window_exists("main");
    sent = send_channel("terminal", "main", json{{"data", "x"}});
    png = capture();
  }).join();
  EXPECT_FALSE(exists);
  EXPECT_FALSE(sent);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error(), "main window not found");
}

}  // namespace
}  // namespace tw2::desktop
