#pragma once
// The start-up step that prepares analytics for the run: the installation's
// anonymous id, the version seen last time (and "app_updated" when it
// changed), the user's on/off setting and the client itself.

#include <filesystem>
#include <memory>
#include <string>

#include "tw2/telemetry/telemetry.hpp"

namespace tw2::desktop {

// The program's own version text.
inline constexpr const char* kProgramVersion = "1.0.0";

// Where analytics go: part of the build configuration, not the source.
// Without a host and a key the program runs without analytics.
struct AnalyticsEndpoint {
  std::string host;
  std::string api_key;
};
AnalyticsEndpoint built_in_analytics_endpoint();

struct TelemetryStart {
  std::shared_ptr<tw2::telemetry::Telemetry> client;  // null: no analytics this run
  std::string install_id;
};

// Never fails: a settings file that cannot be saved is logged ("telemetry:
// settings save failed") and only costs this run's "app_updated".
TelemetryStart init_telemetry_client(const std::filesystem::path& data_dir, const AnalyticsEndpoint& endpoint,
                                     const std::string& version = kProgramVersion);

// A random (version 4) UUID, lower-case hexadecimal with hyphens.
std::string new_install_id();

}  // namespace tw2::desktop
