#pragma once
// A record of the log bus: one event, its texts redacted.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tw2/logging/event.hpp"

namespace tw2::logging {

struct LogRecord {
  std::uint64_t id = 0;     // sequence number in this process, from 0
  std::int64_t ts_ms = 0;   // milliseconds since 1970-01-01 00:00 UTC
  Level level = Level::Info;
  std::string target;
  std::string message;                        // redacted `message` field; empty when absent
  std::map<std::string, std::string> fields;  // every other field, redacted, by name

  bool operator==(const LogRecord&) const = default;
};

// A field value as record text: numbers in plain decimal ("NaN", "inf",
// "-inf" for non-finite floats), "true"/"false", texts as they are.
std::string field_text(const FieldValue& value);

// The record of `event` at `ts_ms` (id left 0). Every text goes through
// scrub_text; a later field of a repeated name replaces the earlier one.
LogRecord make_log_record(const Event& event, std::int64_t ts_ms);

// Milliseconds since the epoch of `when`.
std::int64_t unix_millis(std::chrono::system_clock::time_point when);

// {"id","ts_ms","level","target","message","fields"} in this order; "level"
// is the lower-case level name and "fields" has its keys sorted.
nlohmann::ordered_json log_record_json(const LogRecord& record);
void to_json(nlohmann::ordered_json& json, const LogRecord& record);

}  // namespace tw2::logging
