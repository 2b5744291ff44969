/*
 * Flattens an event into a record whose field values are all text, then renders that record as
 * JSON. make_log_record converts each value with field_text, scrubs the result and keeps the field
 * named "message" apart from the rest. log_record_json writes the keys in a fixed order with the
 * remaining fields nested under "fields".
 */
#include "tw2/logging/log_record.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "tw2/logging/scrub.hpp"

namespace tw2::logging {
namespace {

std::string decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, never in exponent form (1e21 is
  // "1000000000000000000000"); DBL_MAX needs 309 digits.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "NaN";
  // to_chars writes no terminating zero, so the end comes from res.ptr.
  return std::string(buf, res.ptr);
}

}  // namespace

// Returns the text unscrubbed; callers that store or show it must scrub it themselves, as
// make_log_record does. A double 1.0 becomes "1" and a bool becomes "true" or "false".
std::string field_text(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          return decimal(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, DebugText>) {
          return v.text;
        } else {
          return std::to_string(v);
        }
      },
      value);
}

// The caller supplies the time, and `id` is not assigned here. If a name occurs twice, the later
// value wins, for the message as well as for other fields.
LogRecord make_log_record(const Event& event, std::int64_t ts_ms) {
  LogRecord record;
  record.ts_ms = ts_ms;
  record.level = event.level;
  record.target = std::string(event.target);
  for (const Field& field : event.fields) {
    std::string text = scrub_text(field_text(field.value));
    if (field.name == "message") {
      record.message = std::move(text);
    } else {
      record.fields.insert_or_assign(field.name, std::move(text));
    }
  }
  return record;
}

std::int64_t unix_millis(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

nlohmann::ordered_json log_record_json(const LogRecord& record) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (const auto& [name, text] : record.fields) fields[name] = text;  // std::map: sorted
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = record.id;
  json["ts_ms"] = record.ts_ms;
  json["level"] = std::string(level_name(record.level));
  json["target"] = record.target;
  json["message"] = record.message;
  json["fields"] = std::move(fields);
  return json;
}

// nlohmann::json finds this overload by argument-dependent lookup, so a LogRecord can be assigned
// straight to an ordered_json.
void to_json(nlohmann::ordered_json& json, const LogRecord& record) { json = log_record_json(record); }

}  // namespace tw2::logging
