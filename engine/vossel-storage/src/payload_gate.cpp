#include "vossel/storage/payload_gate.hpp"

#include "payload_gate_detail.hpp"
#include "vossel/storage/payload_gate_wait.hpp"

namespace vossel::storage {

std::size_t enter_payload_gate(PayloadGate& gate) {
  for (;;) {
    const std::uint64_t phase = gate.phase.load();
    const std::size_t side = static_cast<std::size_t>(phase & 1);
    gate.readers[side].fetch_add(1);
    // A drain that advanced the phase meanwhile may already have seen this
    // side empty; staying here would let it reuse bytes under this reader.
    if (gate.phase.load() == phase) return side;
    leave_payload_gate(gate, side);
  }
}

void leave_payload_gate(PayloadGate& gate, std::size_t side) {
  if (side > 1) detail::side_out_of_bounds(side);
  const std::uint64_t before = gate.readers[side].fetch_sub(1);
  if (before == 1 && side != static_cast<std::size_t>(gate.phase.load() & 1)) {
    gate.notification.notify_waiters();
  }
}

asio::awaitable<bool> drain_payload_gate(std::shared_ptr<PayloadGate> gate) {
  auto guard = co_await gate->writer_lock.lock();
  if (!guard) co_return false;
  const std::size_t current = static_cast<std::size_t>(gate->phase.load() & 1);
  if (!co_await wait_payload_gate_side_drained(gate, 1 - current)) co_return false;
  gate->phase.fetch_add(1);
  co_return co_await wait_payload_gate_side_drained(gate, current);
}

}  // namespace vossel::storage
