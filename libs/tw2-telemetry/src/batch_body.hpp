#pragma once
// The request body of one delivery.

#include <string>
#include <string_view>
#include <vector>

#include "tw2/telemetry/telemetry.hpp"

namespace tw2::telemetry {

// Identification of this client library, added to each event's properties
// under "$lib", "$lib_version" and "$lib_version__major/minor/patch" unless
// the event has those keys already.
inline constexpr std::string_view kLibName = "tw2-telemetry";
inline constexpr std::string_view kLibVersion = "1.0.0";
inline constexpr unsigned kLibVersionMajor = 1;
inline constexpr unsigned kLibVersionMinor = 0;
inline constexpr unsigned kLibVersionPatch = 0;

// {"api_key", "historical_migration": false, "batch": [events, oldest first]},
// each event {"api_key", "uuid", "event", "$distinct_id", "properties",
// "timestamp": null}, serialised compactly. Text that is not valid UTF-8 is
// sent with replacement characters.
std::string build_batch_body(std::string_view api_key, const std::vector<TelemetryEvent>& events);

}  // namespace tw2::telemetry
