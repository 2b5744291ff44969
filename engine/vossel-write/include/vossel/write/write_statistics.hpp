#pragma once
// The counters of one write: how many fragments were asked for, how many
// needed no work, what went to the local store and what reached the server.
// Shared by every put of the write; each counter is updated atomically
// (relaxed), so any thread may count.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vossel::write {

// Positions of the 24 counters, in their fixed order.
enum class WriteCounter : std::size_t {
  PutsRequested = 0,
  LeafBytesRequested,       // size_content of requested leaves
  PutsNoWork,               // already stored, or handed to a follower check
  LeafBytesNoWork,
  Batches,                  // puts that reached store_put_batch
  LeafBytesBatched,
  LeavesPrepared,           // leaves prepared for a local write
  LeafPayloadBytesPrepared, // after compression
  LeafContentBytesPrepared,
  ListsPrepared,
  ListPayloadBytesPrepared,
  BatchesWithoutLocalPayload,
  LeafBytesWithoutLocalPayload,
  LocalPuts,
  LocalPutsEntryOnly,
  LocalPutsWithPayload,
  LocalPayloadBytes,
  MadeDurable,              // copies and uploads
  ServerCopies,
  Uploads,
  UploadedBytes,
  ServerAlreadyHeld,        // batches with a session whose fragment the server held
  BatchesWithoutSession,
  NotMadeDurable,           // batches with a session the server did not take
};
inline constexpr std::size_t kWriteCounterCount = 24;

class WriteStatistics {
 public:
  void add(WriteCounter counter, std::uint64_t amount = 1) {
    counters_[static_cast<std::size_t>(counter)].fetch_add(amount, std::memory_order_relaxed);
  }
  std::uint64_t get(WriteCounter counter) const {
    return counters_[static_cast<std::size_t>(counter)].load(std::memory_order_relaxed);
  }
  std::array<std::uint64_t, kWriteCounterCount> snapshot() const {
    std::array<std::uint64_t, kWriteCounterCount> out{};
    for (std::size_t i = 0; i < kWriteCounterCount; ++i) out[i] = counters_[i].load(std::memory_order_relaxed);
    return out;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kWriteCounterCount> counters_{};
};

}  // namespace vossel::write
