// Faults inside the main loop's callbacks: an exception never unwinds into
// GLib (which would end the process), and a notice route whose payload cannot
// be written is logged and dropped after the windows came forward.
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vossel/testing/test_support.hpp>

#include "analytics_stand_in.hpp"
#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;
using tw2::telemetry::testing::LogCapture;

// Tests here make work on the main loop fail, then read the failure back from a LogCapture and
// from the events the app's observer saw. The two app tests start minimized and drain the loop
// once before the fault, so startup work is done before the collector goes in and only the fault's
// records are counted. Each fault must leave a single log record, and the event whose payload
// failed must never reach the observer. The time limit turns a lost callback into a failed check
// instead of a hang.
constexpr std::chrono::seconds kLimit{20};

// Runs the main loop until everything queued before this call has run.
void drain_main_loop() {
  bool drained = false;
  // Posted work runs in the order it was queued, so once this marker has run, everything posted
  // earlier has run too.
  web_shell::Shell::post([&drained] { drained = true; });
  // A fatal assertion in a helper returns only from the helper: after a timeout the calling test
  // is marked failed but still carries on.
  ASSERT_TRUE(web_shell::Shell::run_until([&] { return drained; }, kLimit));
}

// Matches by prefix because some messages end in the serializer's own error text. Records without
// a message field are skipped, and the matches are copies that stay usable after the collector is
// uninstalled.
std::vector<LogCapture::Record> with_message(LogCapture& logs, std::string_view prefix) {
  std::vector<LogCapture::Record> out;
  for (const auto& r : logs.records())
    if (r.fields.contains("message") && r.fields.at("message").starts_with(prefix)) out.push_back(r);
  return out;
}

TEST(MainLoopFaults, APostedTaskThatThrowsIsLoggedAndTheLoopGoesOn) {
  auto logs = std::make_shared<LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  bool later_ran = false;
  // The join puts both tasks in the queue before the loop turns, the throwing one first. The
  // second can only run if the loop outlived the exception.
  std::thread([&] {
    web_shell::Shell::post([] { throw std::runtime_error("posted boom"); });
    web_shell::Shell::post([&] { later_ran = true; });
  }).join();
  EXPECT_TRUE(web_shell::Shell::run_until([&] { return later_ran; }, kLimit));
  tw2::logging::uninstall_collector(logs.get());
  auto failed = with_message(*logs, "a main-loop callback failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, tw2::logging::Level::Error);
  EXPECT_EQ(failed[0].fields["callback"], "posted task");
  EXPECT_EQ(failed[0].fields["error"], "posted boom");
}

TEST(MainLoopFaults, ARoutePayloadThatCannotBeWrittenIsLoggedAndDropped) {
  vossel::testing::TempDir data;
  auto created = DesktopApp::create(test_options(data.path(), /*minimized=*/true),
                                    app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(created) << created.error();
  auto& app = **created;
  std::vector<std::string> events;
  app.set_event_observer([&](const std::string& e, const json&) { events.push_back(e); });
  drain_main_loop();
  // The window must start out of view, or the later visibility check would prove nothing about
  // opening the route.
  ASSERT_FALSE(app.shell().is_visible("main"));

  // A settings page name that is not UTF-8: the JSON writer refuses it.
  app.post_notice({7, "Settings", "open them", std::nullopt}, Route{"open_settings", "pa\xffge"});
  // A well-formed route posted alongside the bad one, opened later to show that the failure left
  // nothing stuck.
  app.post_notice({8, "Locks", "castle.umap", std::nullopt},
                  Route{"open_locks", "7d3c1a52-2b4e-4c6f-9a8b-1c2d3e4f5a6b"});
  auto logs = std::make_shared<LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  app.open_notice_route(7);
  drain_main_loop();
  EXPECT_TRUE(app.shell().is_visible("main")) << "the windows come forward before the payload is written";
  // The observer is not told either: the payload is given up before the event counts as sent.
  EXPECT_EQ(std::count(events.begin(), events.end(), "app://open-route"), 0);
  auto dropped = with_message(*logs, "app://open-route payload did not serialize, dropping: ");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, tw2::logging::Level::Warn);
  EXPECT_NE(dropped[0].fields["message"].find("UTF-8"), std::string::npos) << dropped[0].fields["message"];

  // The next route goes out as usual.
  app.open_notice_route(8);
  drain_main_loop();
  tw2::logging::uninstall_collector(logs.get());
  // The total is 0 from notice 7 plus 1 from notice 8.
  EXPECT_EQ(std::count(events.begin(), events.end(), "app://open-route"), 1);
}

TEST(MainLoopFaults, APopupListThatCannotBeWrittenIsLoggedUnderThePopupsName) {
  vossel::testing::TempDir data;
  auto created = DesktopApp::create(test_options(data.path(), /*minimized=*/true),
                                    app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
  ASSERT_TRUE(created) << created.error();
  auto& app = **created;
  std::vector<std::string> events;
  app.set_event_observer([&](const std::string& e, const json&) { events.push_back(e); });
  drain_main_loop();
  auto logs = std::make_shared<LogCapture>();
  ASSERT_TRUE(tw2::logging::install_collector(logs));
  // The byte 0xFF never occurs in UTF-8, so the title cannot be written as JSON. The notice has no
  // route, which leaves the popup's list as the only payload that can fail.
  app.post_notice({9, "Sy\xffnced", "3 files", std::nullopt}, std::nullopt);
  drain_main_loop();
  tw2::logging::uninstall_collector(logs.get());
  auto failed = with_message(*logs, "updating the notification popup failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, tw2::logging::Level::Warn);
  EXPECT_NE(failed[0].fields["error"].find("UTF-8"), std::string::npos) << failed[0].fields["error"];
  EXPECT_EQ(std::count(events.begin(), events.end(), "notice-popup://changed"), 0);
}

}  // namespace
}  // namespace tw2::desktop
