#pragma once
// Allocation tracking: with "tracking" in VOSSEL_ALLOCATOR every allocation,
// free and reallocation through the engine's allocators becomes a fixed-size
// record (timestamp, address, size, an 8-frame stack sample). Records travel
// over one unbounded channel to a single writer thread that appends them to
// "allocations.dmp" in the current working directory, 96 bytes each:
//
//   offset  width  field (all unsigned 64-bit little-endian)
//        0      8  microseconds since the tracking epoch (the first record)
//        8      8  block address
//       16      8  block size; 0xFFFFFFFFFFFFFFFF for a free
//       24      8  number of frame slots that follow: always 8
//       32     64  eight return addresses, innermost first; unused slots 0
//
// No header, no trailer; the program never reads the file back.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vossel::base {

inline constexpr std::uint64_t kFreeRecordSize = 0xFFFFFFFFFFFFFFFFull;
inline constexpr std::size_t kAllocationEntrySize = 96;
inline constexpr std::size_t kAllocationFrames = 8;
inline constexpr const char* kAllocationDumpFile = "allocations.dmp";

struct AllocationRecord {
  std::uint64_t timestamp_us = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;  // kFreeRecordSize for a free
  std::array<std::uint64_t, kAllocationFrames> frames{};
  bool operator==(const AllocationRecord&) const = default;
};

// The 96-byte dump entry of `record`.
std::array<std::uint8_t, kAllocationEntrySize> encode_allocation_entry(const AllocationRecord& record);

// Reads one entry; nullopt when `bytes` is not exactly 96 bytes long or the
// frame count is not 8.
std::optional<AllocationRecord> decode_allocation_entry(std::span<const std::uint8_t> bytes);

// 1 while the calling thread is producing a record: allocations it makes then
// are not recorded. Permanently 1 on a writer thread.
std::uint8_t& tracking_guard();

// Microseconds since the process's tracking epoch (taken at the first call).
std::uint64_t tracking_timestamp_us();

// Up to 8 return addresses of the caller's stack, innermost first, skipping
// `skip` innermost frames of the capture itself; unused slots are 0.
std::array<std::uint64_t, kAllocationFrames> capture_stack_sample(int skip);

// One record channel and its writer. The process has one (behind the
// record_*_event functions, writing kAllocationDumpFile in the working
// directory, never destroyed); tests build their own.
// Lock: `mutex_` guards the queue and the open/closed state; it is never held
// while writing to the file, and no allocator lock is taken under it.
class AllocationTracker {
 public:
  // Starts the writer on `dump_path` when `start_writer`; otherwise records
  // are dropped as soon as they are sent.
  AllocationTracker(std::filesystem::path dump_path, bool start_writer);
  // Closes the channel, lets the writer drain what was sent and joins it.
  ~AllocationTracker();
  AllocationTracker(const AllocationTracker&) = delete;
  AllocationTracker& operator=(const AllocationTracker&) = delete;

  // Each records nothing when the calling thread's guard is already 1.
  // `flags` are the allocator flags; only kAllocatorTracking produces a record.
  void record_allocation(std::uint8_t flags, const void* address, std::size_t size);
  void record_free(const void* address);
  // A free record of `old_address` (when non-null), then an allocation record
  // of `new_address` (when non-null), with one shared stack sample.
  void record_reallocation(std::uint8_t flags, const void* old_address, const void* new_address, std::size_t size);

  // Entries written whole to the file so far (for tests and diagnostics); a
  // failed or short write is not counted.
  std::uint64_t entries_written() const { return written_.load(std::memory_order_relaxed); }

 private:
  struct Channel;
  void send(const AllocationRecord& record);
  void write_allocation_records();

  std::filesystem::path dump_path_;
  std::unique_ptr<Channel> channel_;
  std::atomic<std::uint64_t> written_{0};
};

// The process-wide recording calls made by the allocator (alloc_stats.hpp's
// tracker on "allocations.dmp", created by the first record of the process).
void record_allocation_event(std::uint8_t flags, const void* address, std::size_t size);
void record_free_event(const void* address);
void record_reallocation_event(std::uint8_t flags, const void* old_address, const void* new_address,
                               std::size_t size);

}  // namespace vossel::base
