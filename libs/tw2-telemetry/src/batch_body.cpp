/*
 * Turns a list of queued events into the JSON text of one delivery request, working on a copy of
 * each event's properties so that the input stays unchanged.
 */
#include "batch_body.hpp"

namespace tw2::telemetry {
namespace {

// Looks at the key alone: a key the event set to null counts as present and stays null.
void add_if_absent(Properties& properties, const char* key, Properties value) {
  if (!properties.contains(key)) properties[key] = std::move(value);
}

}  // namespace

std::string build_batch_body(std::string_view api_key, const std::vector<TelemetryEvent>& events) {
  Properties batch = Properties::array();
  for (const TelemetryEvent& event : events) {
    // Adding keys needs an object, so properties of another JSON type are replaced by an empty
    // one.
    Properties properties = event.properties.is_object() ? event.properties : Properties::object();
    add_if_absent(properties, "$lib", std::string(kLibName));
    add_if_absent(properties, "$lib_version", std::string(kLibVersion));
    add_if_absent(properties, "$lib_version__major", kLibVersionMajor);
    add_if_absent(properties, "$lib_version__minor", kLibVersionMinor);
    add_if_absent(properties, "$lib_version__patch", kLibVersionPatch);

    Properties item = Properties::object();
    item["api_key"] = std::string(api_key);
    item["uuid"] = event.uuid;
    item["event"] = event.name;
    item["$distinct_id"] = event.distinct_id;
    item["properties"] = std::move(properties);
    item["timestamp"] = nullptr;
    batch.push_back(std::move(item));
  }
  Properties body = Properties::object();
  body["api_key"] = std::string(api_key);
  body["historical_migration"] = false;
  body["batch"] = std::move(batch);
  // With the default strict handler dump() throws on invalid UTF-8, and one bad event would cost
  // the whole batch.
  return body.dump(-1, ' ', false, Properties::error_handler_t::replace);
}

}  // namespace tw2::telemetry
