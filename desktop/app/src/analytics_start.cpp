/*
 * Prepares the usage-analytics client at program start. The settings file in the data folder
 * supplies the install id, the last version that ran and the on/off choice; this start's values
 * are written back before the client is built from them. An update is reported once the client
 * exists, and only if the new version was stored.
 */
#include "tw2/desktop/analytics_start.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <random>

#include "tw2/logging/event.hpp"
#include "tw2/settings/application_settings.hpp"

namespace tw2::desktop {

// Both macros must be defined together; with just one of them the endpoint stays empty.
AnalyticsEndpoint built_in_analytics_endpoint() {
#if defined(TW2_ANALYTICS_HOST) && defined(TW2_ANALYTICS_KEY)
  return {TW2_ANALYTICS_HOST, TW2_ANALYTICS_KEY};
#else
  return {};
#endif
}

std::string new_install_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The id is anonymous, not secret: any randomness source serves.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Marks the random bytes as a version 4 UUID: the top four bits of byte 6 become 0100 and the
  // top two of byte 8 become 10, so 0xff turns into 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

TelemetryStart init_telemetry_client(const std::filesystem::path& data_dir, const AnalyticsEndpoint& endpoint,
                                     const std::string& version) {
  const auto path = data_dir / tw2::settings::kApplicationIniName;
  auto settings = tw2::settings::load_application_settings(path);
  if (!settings.install_id) settings.install_id = new_install_id();
  std::optional<std::string> previous;
  // A first run has no stored version and so counts as no update.
  if (settings.last_run_version && *settings.last_run_version != version) previous = settings.last_run_version;
  settings.last_run_version = version;
  bool enabled = settings.telemetry.value_or(true);
  if (auto saved = tw2::settings::save_application_settings(settings, path); !saved) {
    tw2::logging::log(tw2::logging::Level::Warn, "app", "telemetry: settings save failed",
                      {{"error", saved.error().message()}});
    // The file still names the old version, so the next start would find the same update and
    // report it again.
    previous.reset();
  }
  tw2::telemetry::TelemetryConfig config;
  config.host = endpoint.host;
  config.app_version = version;
  config.channel = "stable";
  config.os = "linux";
  config.install_id = *settings.install_id;
  if (!endpoint.api_key.empty()) config.api_key = endpoint.api_key;
  config.enabled = enabled;
  // Set here, not inherited: a change of the library's defaults must not
  // change what the program asks of the service.
  config.request_timeout_ms = 30000;
  config.flag_poll_interval_ms = 30000;
  config.flag_request_timeout_ms = 3000;
  // The id is read from the settings because the config has been moved away.
  TelemetryStart out{tw2::telemetry::create_telemetry_client(std::move(config)), *settings.install_id};
  if (previous) {
    tw2::telemetry::Properties props = tw2::telemetry::Properties::object();
    props["from_version"] = *previous;
    props["to_version"] = version;
    tw2::telemetry::capture_telemetry_event(out.client, "app_updated", props);
  }
  return out;
}

}  // namespace tw2::desktop
