#pragma once
// A loopback stand-in for the crash-report ingestion service: takes envelopes
// on "/api/<project>/envelope/" over plain HTTP on 127.0.0.1 and keeps them.
// Thread-safe; the server runs on its own thread until destruction.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tw2/tools/listen_in_background.hpp"

namespace tw2::tools {

class CrashIngestStandIn {
 public:
  struct Received {
    std::string path;
    std::string key;  // the "X-Crash-Key" header
    std::string body;
  };

  CrashIngestStandIn() {
    server_.Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      received_.push_back({req.path, req.get_header_value("X-Crash-Key"), req.body});
      changed_.notify_all();
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = listen_in_background(server_);
  }
  ~CrashIngestStandIn() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  CrashIngestStandIn(const CrashIngestStandIn&) = delete;
  CrashIngestStandIn& operator=(const CrashIngestStandIn&) = delete;

  int port() const { return port_; }
  // A DSN that reports here.
  std::string dsn(const std::string& key = "0123456789abcdef0123456789abcdef") const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/42";
  }

  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits until `count` envelopes arrived or `limit` passed; true when they did.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
};

}  // namespace tw2::tools
