#pragma once
// A loopback stand-in for the analytics service's batch endpoint, and a log
// collector, for the client's tests.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tw2/logging/event.hpp"
#include "tw2/tools/listen_in_background.hpp"

namespace tw2::telemetry::testing {

// Generous: the machine running the tests may be slow and busy.
inline constexpr auto kWait = std::chrono::seconds(30);

class AnalyticsStandIn {
 public:
  enum class Mode {
    Accept,  // answers 200
    Fail,    // answers 500
    Hang,    // answers only when released (or after kWait)
  };

  struct Request {
    std::string path;
    std::string content_type;
    std::string body;
  };

  explicit AnalyticsStandIn(Mode mode = Mode::Accept) : mode_(mode) {
    server_.Post("/batch/", [this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      requests_.push_back({request.path, request.get_header_value("Content-Type"), request.body});
      changed_.notify_all();
      // Waiting gives up the mutex, so the test can still read the recorded request while its
      // answer is held back.
      if (mode_ == Mode::Hang) changed_.wait_for(lock, kWait, [this] { return released_; });
      response.status = mode_ == Mode::Fail ? 500 : 200;
      response.set_content("{\"status\":1}", "application/json");
    });
    // The system picks a free port, so no fixed number can clash. Binding before listening means
    // port() and host() are valid once the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = tw2::tools::listen_in_background(server_);
  }

  ~AnalyticsStandIn() { stop(); }
  AnalyticsStandIn(const AnalyticsStandIn&) = delete;
  AnalyticsStandIn& operator=(const AnalyticsStandIn&) = delete;

  // Releases hanging requests and shuts the server down; the port is closed afterwards.
  void stop() {
    // The thread is joinable until the first stop(), so a later call, such as the destructor's
    // after an explicit stop(), does nothing.
    if (!thread_.joinable()) return;
    {
      // Released before the server is stopped, so a handler in Hang mode answers at once instead
      // of holding out for kWait.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy, so the caller can look through it while further requests arrive.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // `count` is the total since construction, not since the call: after two earlier requests,
  // waiting for one more takes 3. Gives false when kWait runs out first.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return requests_.size() >= count; });
  }

 private:
  const Mode mode_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;  // guards requests_ and released_
  std::condition_variable changed_;
  std::vector<Request> requests_;
  bool released_ = false;
};

// Keeps every log event as text.
class LogCapture : public tw2::logging::Collector {
 public:
  struct Record {
    tw2::logging::Level level;
    std::string target;
    std::map<std::string, std::string> fields;  // "message" included
  };

  // Can run on the client's background thread as well as the test's. The record is built before
  // locking, and if a field name repeats, its last value stays.
  void collect(const tw2::logging::Event& event) override {
    Record record{event.level, std::string(event.target), {}};
    for (const auto& field : event.fields) {
      record.fields[field.name] = std::visit(
          [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
              return value;
            } else if constexpr (std::is_same_v<T, tw2::logging::DebugText>) {
              return value.text;
            } else {
              // The remaining field types must be ones std::to_string accepts, or this does not
              // compile.
              return std::to_string(value);
            }
          },
          field.value);
    }
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Warnings under "app" with `message`.
  std::vector<Record> warnings(const std::string& message) {
    std::vector<Record> found;
    // Walks a copy, so no lock is held here, and the empty entry that fields["message"] adds where
    // none exists does not reach the stored records.
    for (auto& r : records()) {
      if (r.level == tw2::logging::Level::Warn && r.target == "app" && r.fields["message"] == message) {
        found.push_back(r);
      }
    }
    return found;
  }

 private:
  std::mutex mutex_;  // guards records_
  std::vector<Record> records_;
};

}  // namespace tw2::telemetry::testing
