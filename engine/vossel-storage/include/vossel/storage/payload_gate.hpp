#pragma once
// The payload gate of a local immutable store: readers of packfile bytes stay
// inside it, and the packstore compactor drains it before it reuses or
// truncates bytes, so that no reader can still be using them.
//
// Only what the gate wait needs is here so far: the gate record, entering,
// leaving and the drain. The immutable store (its reads, the compactor and
// obliteration, with a scoped reader guard) completes it.
//
// Thread-safe without a lock of its own: the reader counts and the phase are
// atomics used with sequentially consistent operations; `writer_lock`
// serialises drains; `notification` has its own lock.

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vossel/storage/async_mutex.hpp"
#include "vossel/storage/wake_all_notification.hpp"

namespace vossel::storage {

struct PayloadGate {
  // Woken when a side that is no longer current drains to zero.
  WakeAllNotification notification;
  // Readers inside the gate on side 0 and side 1.
  std::array<std::atomic<std::uint64_t>, 2> readers{};
  // Only grows; its lowest bit names the side new readers enter.
  std::atomic<std::uint64_t> phase{0};
  // One drain at a time.
  AsyncMutex writer_lock;
};

// Enters the current side and returns it (0 or 1). A reader that raced with a
// phase advance leaves the old side again and retries. Never blocks.
std::size_t enter_payload_gate(PayloadGate& gate);

// Leaves `side`; the last reader of a side that is no longer current wakes the
// gate's waiters. A side above 1 ends the process (index out of bounds).
void leave_payload_gate(PayloadGate& gate, std::size_t side);

// Completes once every reader that entered before the call has left: waits for
// the side that is not current (stragglers of an earlier drain), advances the
// phase, then waits for the side that was current. Returns false only when a
// cancellation signal on the awaiting coroutine ended a wait first.
asio::awaitable<bool> drain_payload_gate(std::shared_ptr<PayloadGate> gate);

}  // namespace vossel::storage
