// System notifications on the private session bus: a recording service gets
// them, and its click opens the notification's route.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <vossel/testing/test_support.hpp>

#include "test_options.hpp"
#include "tw2/desktop/desktop_app.hpp"
#include "tw2/desktop/system_notifications.hpp"
#include "tw2/frontend_assets/frontend_assets.hpp"
#include "tw2/tools/notification_recorder.hpp"

namespace tw2::desktop {
namespace {

using nlohmann::json;

TEST(SystemNotifications, Identifiers) {
  const std::uint32_t tag = 4242;
  EXPECT_EQ(notification_identifier(tag, 7), "tarnwick-4242-7");
  struct Case {
    const char* text;
    std::optional<std::int32_t> id;
  } cases[] = {
      {"tarnwick-4242-7", 7},        {"tarnwick-+4242-+7", 7},   {"tarnwick-4242--3", -3},
      {"tarnwick-4242", std::nullopt}, {"tarnwick-4243-7", std::nullopt}, {"tarnwick-4242-x", std::nullopt},
      {"tarnwick-4242-", std::nullopt}, {"tarnwick-+-7", std::nullopt},  {"tarnwick--7", std::nullopt},
      {"other-4242-7", std::nullopt},   {"tarnwick-4242-99999999999", std::nullopt},
      {"tarnwick-4242-+-3", std::nullopt}, {"tarnwick-4242--+3", std::nullopt}, {"tarnwick-4242-++3", std::nullopt},
      {"tarnwick-4242---3", std::nullopt}, {"tarnwick-4242--", std::nullopt},   {"tarnwick--4242-7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_notification_identifier(c.text, tag), c.id) << c.text;
  EXPECT_EQ(notification_process_tag(), notification_process_tag());
}

class NotificationWindows : public ::testing::Test {
 protected:
  std::unique_ptr<DesktopApp> start() {
    auto app = DesktopApp::create(test_options(data_.path(), false),
                                  app_context::generate_app_context(frontend_assets::asset_table(), {}, {}));
    EXPECT_TRUE(app) << app.error();
    (*app)->set_event_observer([this](const std::string& e, const json& p) { events_.emplace_back(e, p); });
    return std::move(*app);
  }
  vossel::testing::TempDir data_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(NotificationWindows, RecordedAndClickOpensTheRoute) {
  tw2::tools::NotificationRecorder recorder;
  ASSERT_TRUE(recorder.owned());
  auto app = start();
  ASSERT_TRUE(app->notifications_native());
  // Off, as this build leaves it: nothing is posted.
  app->send_system_notification("Hidden", "never shown", std::nullopt);
  app->set_show_notifications(true);
  app->send_system_notification("Update ready", "Version 1.0.1 is ready", Route{"open_settings", "updates"});
  ASSERT_TRUE(recorder.wait_for(1, std::chrono::seconds(30)));
  auto got = recorder.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "Update ready");
  EXPECT_EQ(got[0].body, "Version 1.0.1 is ready");

  recorder.click(got[0].id);
  auto opened = [&] {
    for (const auto& [e, p] : events_)
      if (e == "app://open-route") return p;
    return json();
  };
  web_shell::Shell::run_until([&] { return !opened().is_null(); });
  EXPECT_EQ(opened()["page"], "updates");
  EXPECT_EQ(opened()["kind"], "open_settings");
}

// A service that replaces the old one numbers from 1 again: a click on its
// notification 1, another program's, must not open a route of the old one's 1.
TEST_F(NotificationWindows, ClicksCountOnlyFromTheServiceThatShowedTheNotification) {
  std::unique_ptr<DesktopApp> app;
  {
    tw2::tools::NotificationRecorder first;
    ASSERT_TRUE(first.owned());
    app = start();
    ASSERT_TRUE(app->notifications_native());
    app->set_show_notifications(true);
    app->send_system_notification("Old", "old", Route{"open_settings", "old"});
    ASSERT_TRUE(first.wait_for(1, std::chrono::seconds(30)));
    ASSERT_EQ(first.received()[0].id, 1u);
  }
  tw2::tools::NotificationRecorder second;
  ASSERT_TRUE(second.owned());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* other = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Other", 0u, "", "other", "other", nullptr, nullptr, -1), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  g_variant_unref(other);
  g_object_unref(bus);
  second.click(1);
  app->send_system_notification("New", "new", Route{"open_settings", "new"});
  ASSERT_TRUE(second.wait_for(2, std::chrono::seconds(30)));
  second.click(second.received()[1].id);
  auto routes = [&] {
    std::vector<json> out;
    for (const auto& [e, p] : events_)
      if (e == "app://open-route") out.push_back(p);
    return out;
  };
  web_shell::Shell::run_until([&] { return !routes().empty(); });
  // Clicks are handled in the order they were sent, so the first one was seen.
  ASSERT_EQ(routes().size(), 1u);
  EXPECT_EQ(routes()[0]["page"], "new");
}

// A service that reads bodies as markup still shows the text as it was given.
TEST_F(NotificationWindows, BodiesReachTheServiceAsText) {
  const std::string body = "Fish & chips <b>now</b>";
  const struct {
    std::vector<std::string> capabilities;
    std::string received;
  } cases[] = {
      {{"actions", "body"}, body},
      {{"actions", "body", "body-markup"}, "Fish &amp; chips &lt;b&gt;now&lt;/b&gt;"},
  };
  for (const auto& c : cases) {
    tw2::tools::NotificationRecorder recorder(c.capabilities);
    ASSERT_TRUE(recorder.owned());
    auto app = start();
    ASSERT_TRUE(app->notifications_native());
    app->set_show_notifications(true);
    app->send_system_notification("A & B", body, std::nullopt);
    ASSERT_TRUE(recorder.wait_for(1, std::chrono::seconds(30)));
    auto got = recorder.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].title, "A & B");
    EXPECT_EQ(got[0].body, c.received) << c.capabilities.size();
  }
}

TEST_F(NotificationWindows, WithoutAServiceTheStandInFileGetsThem) {
  auto app = start();
  ASSERT_FALSE(app->notifications_native());
  app->set_show_notifications(true);
  app->send_system_notification("Title \"quoted\"", "Body", std::nullopt);
  std::ifstream in(data_.path() / "notifications.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  json n = json::parse(line);
  EXPECT_EQ(n["title"], "Title \"quoted\"");
  EXPECT_TRUE(parse_notification_identifier(n["identifier"].get<std::string>(), notification_process_tag()));
}

// Start-up reads both switches from application.ini; each save of the
// application settings changes the very switches the program reads.
TEST_F(NotificationWindows, ApplicationSettingsReachTheSwitchesTheProgramReads) {
  std::ofstream(data_.path() / "application.ini")
      << "[git]\nperformance_optimizations = false\n[app]\nnotification_style = tarnwick\n";
  auto app = start();
  const auto& settings = app->application_settings_state();
  EXPECT_FALSE(app->app_state().performance_optimizations->load());
  EXPECT_EQ(settings->switches(), (commands::BackgroundSwitches{false, false, true, 0}));
  app->set_show_notifications(true);
  auto save = [&](json record) {
    std::promise<std::pair<bool, json>> answer;
    dispatch::Invoke invoke{"set_application_settings", json{{"settings", std::move(record)}}, "main", true, {}};
    invoke.reply = dispatch::IpcReply([&](bool ok, json value) { answer.set_value({ok, std::move(value)}); });
    EXPECT_TRUE(app->dispatcher().dispatch_ipc_command(invoke));
    return answer.get_future().get();
  };
  const struct {
    json record;
    bool performance, product_style;
  } cases[] = {
      {{{"performance_optimizations", true}, {"notification_style", "system"}}, true, false},
      {{{"performance_optimizations", false}, {"notification_style", "tarnwick"}}, false, true},
      {json::object(), true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.record), (std::pair<bool, json>{true, nullptr})) << c.record;
    EXPECT_EQ(app->app_state().performance_optimizations->load(), c.performance) << c.record;
    // The other three switches are off after every save.
    EXPECT_EQ(settings->switches(), (commands::BackgroundSwitches{false, false, c.product_style, 0})) << c.record;
  }
}

}  // namespace
}  // namespace tw2::desktop
