#pragma once
// What a service received, for tests to read ("GET /_control/record").

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vossel_host {

struct ReceivedRequest {
  std::string service;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> form;  // in the order sent
  std::string authorization;  // the header as received; empty when absent
  // The caller's address as gRPC gives it ("ipv4:127.0.0.1:40312"): calls
  // over one connection share it. Empty where no connection is known.
  std::string peer;
};

class RequestRecord {
 public:
  void add(ReceivedRequest request);
  nlohmann::json to_json() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace vossel_host
