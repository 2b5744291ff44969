#pragma once

#include <string>

namespace tw2::telemetry {

// A random (version 4) UUID, lower-case hexadecimal with hyphens (8-4-4-4-12).
std::string new_event_uuid();

}  // namespace tw2::telemetry
