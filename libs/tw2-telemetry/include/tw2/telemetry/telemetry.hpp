#pragma once
// The product-analytics client: named usage events with JSON properties,
// queued in memory and delivered in batches to the analytics service's
// batch endpoint (POST host + "/batch/").
//
// Analytics never blocks or fails its caller: capturing only appends to a
// queue of at most 1000 events, a background thread delivers the queue every
// flush interval, and every failure is a warning under the log target "app".
// No feature flags are requested. The project key goes into request bodies
// only and is never logged.
//
// Every function here is thread-safe and accepts a null client (then does
// nothing). Inside the client: the queue has its own mutex, the distinct id a
// reader/writer lock, the enabled flag is an atomic; no two are held at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw2::telemetry {

// Handed over once at creation.
struct TelemetryConfig {
  std::string host;         // base URL of the service: scheme and host, no path
  std::string app_version;  // sent as the default property "app_version"
  std::string channel;      // sent as the default property "channel"
  std::string os;           // sent as the default property "os"
  std::string install_id;   // the anonymous distinct id until a user is identified
  std::optional<std::string> api_key;  // the project key; absent or empty means no client
  std::uint64_t flush_interval_ms = 10000;  // period of the background delivery; 0 counts as 1
  bool enabled = true;                      // initial value of the enabled flag
  // Time limit of one delivery request; 0 counts as 1. The exit flush's own
  // 2-second limit still bounds the last delivery.
  std::uint64_t request_timeout_ms = 30000;
  // Feature flags: how often their definitions are polled, and the time
  // limit of one request for them. This client evaluates no flags itself;
  // the service does, as no personal key is given.
  std::uint64_t flag_poll_interval_ms = 30000;
  std::uint64_t flag_request_timeout_ms = 3000;
};

// Insertion-ordered JSON properties of an event.
using Properties = nlohmann::ordered_json;

// One queued event.
struct TelemetryEvent {
  std::string name;
  std::string distinct_id;
  Properties properties = Properties::object();
  std::string uuid;  // fresh per event, lower-case hyphenated; the timestamp is never set (sent as null)
};

// The client. Shared by its holders; when the last one releases it the
// background thread stops (abandoning a delivery in flight) without a final
// delivery: call flush_telemetry first for that.
class Telemetry;

// Creates the client and starts its background delivery, which finds the
// queue empty at creation and then runs once per `flush_interval_ms`.
// Gives null when `api_key` is absent or empty (nothing logged) or when
// `host` is not an http(s) URL (warning "telemetry disabled: bad client options").
std::shared_ptr<Telemetry> create_telemetry_client(TelemetryConfig config);

// Queues event `name` with the default properties ("app_version", "channel",
// "os") followed by `properties` (a JSON object; anything else adds nothing);
// a caller key equal to a default key replaces that default in this event.
// Does nothing while analytics is off. Never waits on I/O.
void capture_telemetry_event(const std::shared_ptr<Telemetry>& client, std::string_view name,
                             const std::optional<Properties>& properties = std::nullopt);

// Appends a finished event (no default properties are added). With 1000
// events queued already it drops `event` and logs "telemetry queue full, dropping event".
void enqueue_telemetry_event(Telemetry& client, TelemetryEvent event);

// Queues "$create_alias" for `anonymous_id` with the property "alias" = `user_id`.
// Does nothing while analytics is off.
void alias_telemetry_user(const std::shared_ptr<Telemetry>& client, std::string_view anonymous_id,
                          std::string_view user_id);

// Queues "$identify" for `user_id` with "$set" holding "email" and "name"
// when given, then makes `user_id` the distinct id of every later capture.
// While analytics is off does nothing at all (the distinct id stays).
void identify_telemetry_user(const std::shared_ptr<Telemetry>& client, std::string_view user_id,
                             const std::optional<std::string>& email, const std::optional<std::string>& name);

// Switches analytics on or off from the next capture and the next delivery on.
// Events queued while on but not yet delivered are discarded by a delivery while off.
void set_telemetry_enabled(const std::shared_ptr<Telemetry>& client, bool on);

// The exit flush: delivers everything queued, giving up after 2 seconds
// (warning "telemetry shutdown flush timed out, dropping buffered events";
// the events taken for it are lost). Blocks the caller for at most about 2 s.
void flush_telemetry(const std::shared_ptr<Telemetry>& client);

// One delivery of everything queued, as the background thread runs it: no
// request when the queue is empty or analytics is off (the queue is emptied
// either way). A failure logs "telemetry flush failed" with the field
// `error`; its events are lost, nothing is retried.
void flush_telemetry_queue(Telemetry& client);

}  // namespace tw2::telemetry
