/*
 * Collects received requests in arrival order and hands them out as a JSON array, with one mutex
 * guarding adding, reading and clearing. Reading leaves the records in place; they go only with
 * clear().
 */
#include "common/request_record.hpp"

namespace vossel_host {

void RequestRecord::add(ReceivedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

nlohmann::json RequestRecord::to_json() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : requests_) {
    nlohmann::json form = nlohmann::json::array();
    // Pairs rather than an object, so that repeated names and their order survive.
    for (const auto& [k, v] : r.form) form.push_back({k, v});
    out.push_back({{"service", r.service}, {"method", r.method}, {"path", r.path}, {"form", form},
                   {"authorization", r.authorization}, {"peer", r.peer}});
  }
  return out;
}

void RequestRecord::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace vossel_host
