#include "vossel/storage/payload_gate_wait.hpp"

#include "payload_gate_detail.hpp"

namespace vossel::storage {

asio::awaitable<bool> wait_payload_gate_side_drained(std::shared_ptr<PayloadGate> gate, std::size_t side) {
  for (;;) {
    // Registering before the test: a reader that leaves between the test and
    // the sleep makes its wake-all call after this registration.
    auto registration = gate->notification.register_waiter();
    if (side > 1) detail::side_out_of_bounds(side);
    if (gate->readers[side].load() == 0) co_return true;
    if (!co_await gate->notification.wait(registration)) co_return false;
  }
}

}  // namespace vossel::storage
