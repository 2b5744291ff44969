#pragma once
// The wait of a payload gate side: completes when the side has been seen
// without readers.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "vossel/storage/payload_gate.hpp"

namespace vossel::storage {

// Waits until `gate`'s reader count of `side` is seen at zero; at once when it
// already is. No time limit. Returns true then; false only when a cancellation
// signal on the awaiting coroutine ended the sleep (the gate is left unchanged).
// A side above 1 ends the process (index out of bounds).
//
// Only readers that leave a side which is not current wake the gate, so a wait
// on the current side completes only when something else wakes it.
asio::awaitable<bool> wait_payload_gate_side_drained(std::shared_ptr<PayloadGate> gate, std::size_t side);

}  // namespace vossel::storage
