#pragma once
// Options of a program started by a test: its own data folder, the test environment.
#include "analytics_stand_in.hpp"
#include "tw2/desktop/desktop_app.hpp"

namespace tw2::desktop {

inline AppOptions test_options(const std::filesystem::path& data_dir, bool minimized) {
  AppOptions o;
  o.data_dir = data_dir;
  o.started_minimized = minimized;
  o.test_environment = true;
  return o;
}

// An analytics client that delivers to `server` only when flushed.
inline std::shared_ptr<tw2::telemetry::Telemetry> flush_only_telemetry(
    const tw2::telemetry::testing::AnalyticsStandIn& server) {
  tw2::telemetry::TelemetryConfig config;
  config.host = server.host();
  config.api_key = "phc_test_key";
  config.install_id = "5f0c2f55-3c1d-4d4e-8f00-000000000001";
  config.flush_interval_ms = 3'600'000;
  return tw2::telemetry::create_telemetry_client(config);
}

}  // namespace tw2::desktop
