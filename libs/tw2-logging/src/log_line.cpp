/*
 * Renders an event as a single line of JSON, with a UTC timestamp first and the fields in event
 * order. Text values go through scrub_text on the way, and an exception while building the line is
 * replaced by a fixed fallback line.
 */
#include "tw2/logging/log_line.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include "tw2/logging/scrub.hpp"

namespace tw2::logging {

std::string format_utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms_total = duration_cast<milliseconds>(when.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ms_total / 1000);
  // Division truncates toward zero: -1 ms gives 0 s and -1 ms, which the correction turns into -1
  // s and 999 ms, printed as 1969-12-31T23:59:59.999Z.
  auto ms = ms_total % 1000;
  if (ms < 0) {  // before 1970: floor, so the millisecond part stays positive
    ms += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string format_log_line(const Event& event, std::chrono::system_clock::time_point now) {
  try {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["ts"] = format_utc_timestamp(now);
    for (const Field& field : event.fields) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, double>) {
              // JSON has no NaN or infinity, so such a field is left out.
              if (std::isfinite(v)) obj[field.name] = v;
            } else if constexpr (std::is_same_v<V, std::string>) {
              obj[field.name] = scrub_text(v);
            } else if constexpr (std::is_same_v<V, DebugText>) {
              obj[field.name] = scrub_text(v.text);
            } else {
              obj[field.name] = v;
            }
          },
          field.value);
    }
    // scrub_text leaves texts valid UTF-8; field names are replaced rather
    // than losing the whole line.
    std::string line = obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The compact dump escapes line breaks inside strings, so this is the only newline and one
    // event stays one line.
    line.push_back('\n');
    return line;
  } catch (...) {
    return "{\"ts\":\"?\",\"error\":\"serialize_failed\"}\n";
  }
}

}  // namespace tw2::logging
