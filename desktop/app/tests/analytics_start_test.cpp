#include "tw2/desktop/analytics_start.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vossel/testing/test_support.hpp>

#include "analytics_stand_in.hpp"
#include "tw2/settings/application_settings.hpp"

namespace tw2::desktop {
namespace {

using tw2::telemetry::testing::AnalyticsStandIn;
namespace fs = std::filesystem;

// A request can carry several events in its batch; the names are flattened into one list in order
// of arrival.
std::vector<std::string> event_names(AnalyticsStandIn& server) {
  std::vector<std::string> names;
  for (const auto& r : server.requests()) {
    nlohmann::json body = nlohmann::json::parse(r.body);
    for (const auto& e : body["batch"]) names.push_back(e["event"]);
  }
  return names;
}

TEST(AnalyticsStart, InstallIdSurvivesRestartsAndUpdatesAreSentOnce) {
  vossel::testing::TempDir dir;
  AnalyticsStandIn server;
  AnalyticsEndpoint endpoint{server.host(), "phc_test_key"};
  auto ini = dir / "application.ini";

  auto first = init_telemetry_client(dir.path(), endpoint, "1.0.0");
  ASSERT_TRUE(first.client);
  // The pattern is that of a random (version 4) UUID in lower case.
  EXPECT_TRUE(std::regex_match(first.install_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  tw2::telemetry::flush_telemetry(first.client);
  auto stored = tw2::settings::load_application_settings(ini);
  EXPECT_EQ(stored.install_id, first.install_id);
  EXPECT_EQ(stored.last_run_version, "1.0.0");

  // A restart with an unchanged version keeps the id and sends no event.
  auto same = init_telemetry_client(dir.path(), endpoint, "1.0.0");
  EXPECT_EQ(same.install_id, first.install_id);
  tw2::telemetry::flush_telemetry(same.client);
  EXPECT_TRUE(event_names(server).empty());

  // The stored version is now 1.0.0, so this start counts as an update and reports the step from
  // 1.0.0 to 1.1.0.
  auto updated = init_telemetry_client(dir.path(), endpoint, "1.1.0");
  tw2::telemetry::flush_telemetry(updated.client);
  ASSERT_TRUE(server.wait_for_requests(1));
  auto batch = nlohmann::json::parse(server.requests().at(0).body)["batch"];
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["event"], "app_updated");
  EXPECT_EQ(batch[0]["$distinct_id"], first.install_id);
  EXPECT_EQ(batch[0]["properties"]["from_version"], "1.0.0");
  EXPECT_EQ(batch[0]["properties"]["to_version"], "1.1.0");
  // The new version is stored as well, so the next start on 1.1.0 has no difference to report.
  EXPECT_EQ(tw2::settings::load_application_settings(ini).last_run_version, "1.1.0");
}

TEST(AnalyticsStart, WithoutAnEndpointOrWithAnalyticsOffNothingIsSent) {
  vossel::testing::TempDir dir;
  auto none = init_telemetry_client(dir.path(), {}, "1.0.0");
  EXPECT_FALSE(none.client);
  // An id is made even without a client: 32 hex digits and 4 hyphens.
  EXPECT_EQ(none.install_id.size(), 36u);

  AnalyticsStandIn server;
  auto settings = tw2::settings::load_application_settings(dir / "application.ini");
  settings.telemetry = false;
  // An older stored version makes the next start an update, so the silence checked below is due to
  // the setting and not to a lack of news.
  settings.last_run_version = "0.9.0";
  ASSERT_TRUE(tw2::settings::save_application_settings(settings, dir / "application.ini"));
  auto off = init_telemetry_client(dir.path(), {server.host(), "phc_test_key"}, "1.0.0");
  tw2::telemetry::flush_telemetry(off.client);
  EXPECT_TRUE(event_names(server).empty());
  // The version is recorded although nothing was sent.
  EXPECT_EQ(tw2::settings::load_application_settings(dir / "application.ini").last_run_version, "1.0.0");
}

TEST(AnalyticsStart, AnUnwritableSettingsFileCostsOnlyThisRunsUpdateEvent) {
  vossel::testing::TempDir dir;
  // A folder where the settings file should be: loading finds nothing, saving fails.
  fs::create_directories(dir / "application.ini");
  AnalyticsStandIn server;
  auto a = init_telemetry_client(dir.path(), {server.host(), "phc_test_key"}, "1.0.0");
  auto b = init_telemetry_client(dir.path(), {server.host(), "phc_test_key"}, "1.0.0");
  // With no id stored, each start makes its own.
  EXPECT_NE(a.install_id, b.install_id);
  tw2::telemetry::flush_telemetry(b.client);
  EXPECT_TRUE(event_names(server).empty());
}

}  // namespace
}  // namespace tw2::desktop
