/*
 * Queues usage events in memory and posts them in batches from a background thread. The capture,
 * alias and identify functions build an event with a distinct id and a fresh UUID and append it
 * under the queue mutex. deliver() swaps the whole queue out, then sends it through
 * build_batch_body and post_json; the loop, both flush functions and client creation share it, so
 * whichever comes first takes the events queued so far. The destructor raises one flag to end the
 * loop and another to abort a request in flight, then joins the thread.
 */
#include "tw2/telemetry/telemetry.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "batch_body.hpp"
#include "event_uuid.hpp"
#include "http_post.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::telemetry {
namespace {

using Clock = std::chrono::steady_clock;
using tw2::logging::Level;

constexpr std::size_t kQueueLimit = 1000;
constexpr std::chrono::seconds kExitFlushLimit{2};

void warn(std::string_view message) { tw2::logging::log(Level::Warn, "app", message); }
void warn(std::string_view message, std::string error) {
  tw2::logging::log(Level::Warn, "app", message, {{"error", std::move(error)}});
}

}  // namespace

class Telemetry {
 public:
  Telemetry(TelemetryConfig config, std::string api_key)
      : api_key_(std::move(api_key)),
        endpoint_(config.host + "/batch/"),
        period_(std::max<std::uint64_t>(config.flush_interval_ms, 1)),
        request_timeout_(std::max<std::uint64_t>(config.request_timeout_ms, 1)),
        enabled_(config.enabled),
        distinct_id_(std::move(config.install_id)) {
    default_properties_["app_version"] = std::move(config.app_version);
    default_properties_["channel"] = std::move(config.channel);
    default_properties_["os"] = std::move(config.os);
  }

  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  ~Telemetry() {
    {
      // Set under the mutex so that the change cannot fall between the loop's check of stopping_
      // and its going to sleep, where the notification would be missed.
      std::lock_guard lock(loop_mutex_);
      stopping_ = true;
    }
    // Must come before the join: the loop may be inside post_json, and the join would otherwise
    // wait for the request to end by itself.
    abandon_.store(true, std::memory_order_relaxed);
    loop_wake_.notify_all();
    // Not joinable when the thread was never started, as after a failed start_flush_loop().
    if (loop_.joinable()) loop_.join();
  }

  // Separate from the constructor so that the thread sees a fully built object. Call it at most
  // once, since assigning over a running std::thread terminates the program. Throws
  // std::system_error when no thread can be created.
  void start_flush_loop() {
    loop_ = std::thread([this] { run_flush_loop(); });
  }

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

  // Returns a copy, because a reference would be read after the lock is gone.
  std::string distinct_id() const {
    std::shared_lock lock(distinct_id_mutex_);
    return distinct_id_;
  }
  void set_distinct_id(std::string id) {
    std::unique_lock lock(distinct_id_mutex_);
    distinct_id_ = std::move(id);
  }

  const Properties& default_properties() const { return default_properties_; }

  void enqueue(TelemetryEvent event) {
    // Remembered so that the warning is logged after the mutex is released and does not hold up
    // other captures.
    bool full = false;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.size() < kQueueLimit) {
        queue_.push_back(std::move(event));
      } else {
        full = true;
      }
    }
    if (full) warn("telemetry queue full, dropping event");
  }

  // Done also covers an empty queue, analytics being off and a failure already logged. Abandoned
  // is left for the caller to report.
  enum class Delivery { Done, Abandoned };

  // Takes everything queued and posts it. The queue lock is never held across I/O.
  Delivery deliver(std::optional<Clock::time_point> deadline) {
    std::vector<TelemetryEvent> events;
    {
      std::lock_guard lock(queue_mutex_);
      events.swap(queue_);
    }
    // Events queued before analytics was switched off are never sent.
    if (events.empty() || !enabled()) return Delivery::Done;
    const std::string body = build_batch_body(api_key_, events);
    // Without a deadline, the request timeout and abandon_ are what end the request.
    auto posted = post_json(endpoint_, body, PostLimits{request_timeout_, deadline, &abandon_});
    if (posted) return Delivery::Done;
    if (posted.error().end == PostEnd::Abandoned) return Delivery::Abandoned;
    warn("telemetry flush failed", std::move(posted.error().error));
    return Delivery::Done;
  }

 private:
  void run_flush_loop() {
    // Linux allows 15 characters plus the terminator, and this name uses all 15; a longer one
    // would be refused.
    pthread_setname_np(pthread_self(), "telemetry-flush");
    // The tick at creation found the queue empty (create_telemetry_client runs it).
    Clock::time_point next = Clock::now() + period_;
    std::unique_lock lock(loop_mutex_);
    // False means the period ran out, so a delivery is due; true means stopping_ was set and the
    // loop ends. With a 10 s period, a delivery started at 10 s and finished at 35 s sets the next
    // tick to max(20, 35) = 35, and the one after to 45.
    while (!loop_wake_.wait_until(lock, next, [this] { return stopping_; })) {
      // Released during the delivery so that the destructor can take the mutex and raise abandon_
      // while a request runs.
      lock.unlock();
      deliver(std::nullopt);
      lock.lock();
      // A delivery longer than the period is not made up for by a burst of ticks.
      next = std::max(next + period_, Clock::now());
    }
  }

  const std::string api_key_;
  const std::string endpoint_;
  const std::chrono::milliseconds period_;
  const std::chrono::milliseconds request_timeout_;

  std::atomic<bool> enabled_;  // no ordering needed: it gates whole captures and deliveries

  mutable std::shared_mutex distinct_id_mutex_;  // guards distinct_id_
  std::string distinct_id_;

  Properties default_properties_ = Properties::object();  // fixed after construction

  std::mutex queue_mutex_;  // guards queue_
  std::vector<TelemetryEvent> queue_;

  std::mutex loop_mutex_;  // guards stopping_
  std::condition_variable loop_wake_;
  bool stopping_ = false;
  std::atomic<bool> abandon_{false};  // raised on destruction: cuts a delivery in flight short
  std::thread loop_;
};

std::shared_ptr<Telemetry> create_telemetry_client(TelemetryConfig config) {
  if (!config.api_key || config.api_key->empty()) return nullptr;
  if (auto checked = check_service_host(config.host); !checked) {
    warn("telemetry disabled: bad client options", std::move(checked.error()));
    return nullptr;
  }
  // Taken out first: the constructor's by-value parameters are initialised in unspecified order,
  // so passing the key straight from `config` could find it already moved away.
  std::string api_key = std::move(*config.api_key);
  auto client = std::make_shared<Telemetry>(std::move(config), std::move(api_key));
  // The first tick fires at once; at creation it can only find an empty queue.
  client->deliver(std::nullopt);
  // If the thread cannot start, the caller gets a null client and runs on without analytics.
  try {
    client->start_flush_loop();
  } catch (const std::system_error& e) {
    warn("telemetry disabled: bad client options", e.what());
    return nullptr;
  }
  return client;
}

void capture_telemetry_event(const std::shared_ptr<Telemetry>& client, std::string_view name,
                             const std::optional<Properties>& properties) {
  if (!client || !client->enabled()) return;
  TelemetryEvent event{std::string(name), client->distinct_id(), client->default_properties(), new_event_uuid()};
  if (properties && properties->is_object()) {
    // Assigning to an existing key keeps its place, so a caller's "app_version" changes the value
    // but stays first.
    for (const auto& [key, value] : properties->items()) event.properties[key] = value;
  }
  client->enqueue(std::move(event));
}

void enqueue_telemetry_event(Telemetry& client, TelemetryEvent event) { client.enqueue(std::move(event)); }

void alias_telemetry_user(const std::shared_ptr<Telemetry>& client, std::string_view anonymous_id,
                          std::string_view user_id) {
  if (!client || !client->enabled()) return;
  Properties properties = Properties::object();
  properties["alias"] = std::string(user_id);
  client->enqueue(TelemetryEvent{"$create_alias", std::string(anonymous_id), std::move(properties), new_event_uuid()});
}

void identify_telemetry_user(const std::shared_ptr<Telemetry>& client, std::string_view user_id,
                             const std::optional<std::string>& email, const std::optional<std::string>& name) {
  if (!client || !client->enabled()) return;
  // "$set" is sent as an empty object when neither value is given.
  Properties set = Properties::object();
  if (email) set["email"] = *email;
  if (name) set["name"] = *name;
  Properties properties = Properties::object();
  properties["$set"] = std::move(set);
  // The event names `user_id` itself, so it does not depend on the distinct id being switched on
  // the next line.
  client->enqueue(TelemetryEvent{"$identify", std::string(user_id), std::move(properties), new_event_uuid()});
  client->set_distinct_id(std::string(user_id));
}

void set_telemetry_enabled(const std::shared_ptr<Telemetry>& client, bool on) {
  if (client) client->set_enabled(on);
}

void flush_telemetry(const std::shared_ptr<Telemetry>& client) {
  if (!client) return;
  // A request timeout shorter than 2 seconds ends the request first; that is logged inside
  // deliver() as a failed flush, not here.
  if (client->deliver(Clock::now() + kExitFlushLimit) == Telemetry::Delivery::Abandoned) {
    warn("telemetry shutdown flush timed out, dropping buffered events");
  }
}

void flush_telemetry_queue(Telemetry& client) { client.deliver(std::nullopt); }

}  // namespace tw2::telemetry
