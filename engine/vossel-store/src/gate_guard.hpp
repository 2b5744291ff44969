#pragma once
// Scoped presence inside a group's payload gate: a reader or appender that
// never left would block every later drain of its group.

#include <memory>
#include <utility>

#include "vossel/storage/payload_gate.hpp"

namespace vossel::store {

class GateGuard {
 public:
  explicit GateGuard(std::shared_ptr<storage::PayloadGate> gate)
      : gate_(std::move(gate)), side_(storage::enter_payload_gate(*gate_)) {}
  ~GateGuard() {
    if (gate_) storage::leave_payload_gate(*gate_, side_);
  }
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;

 private:
  std::shared_ptr<storage::PayloadGate> gate_;
  std::size_t side_;
};

}  // namespace vossel::store
