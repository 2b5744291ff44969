#pragma once
// The engine's process-wide allocator: four entry points through which the
// program allocates, chosen once at first use from the environment:
//
//   VOSSEL_ALLOCATOR      contains "system"   -> the C library's allocator,
//                         otherwise (or unset) -> mimalloc;
//                         contains "tracking" -> every allocation is recorded
//                                                 to "allocations.dmp" (alloc_stats.hpp).
//   VOSSEL_MEMORY_STATS   set, and neither empty nor exactly "0" -> live and
//                                                 peak byte counters are kept.
//
// Both words are matched case-sensitively anywhere in the value. The choice is
// fixed for the life of the process; later environment changes do nothing.
//
// Beside the global backend there are two purpose allocators, one for the
// chunks of chunked arrays and one for the revision tree's node blocks. They
// allocate from the global mimalloc heap (mimalloc's own heaps belong to the
// thread that made them, so a shared heap cannot be locked and used from every
// thread) and keep their own statistics, so the memory report can still tell
// what each purpose holds.
//
// Counters are atomics updated with relaxed ordering: statistics, not a
// synchronisation point.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vossel::base {

// Bits of `allocator_flags`.
inline constexpr std::uint8_t kAllocatorTracking = 2;
inline constexpr std::uint8_t kAllocatorMemoryStats = 4;

// Allocations whose alignment is at most this need no aligned call.
inline constexpr std::size_t kNaturalAlignment = 16;

// The allocator interface. Alignment is a power of two. A null result means
// the memory could not be obtained; nothing else fails.
class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual void* allocate(std::size_t alignment, std::size_t size) noexcept = 0;
  // `size` and `alignment` are those of the allocation; a null address is allowed.
  virtual void free(void* address, std::size_t alignment, std::size_t size) noexcept = 0;
  virtual void* allocate_zeroed(std::size_t alignment, std::size_t size) noexcept = 0;
  // On null the old block stays valid and unchanged.
  virtual void* reallocate(void* address, std::size_t alignment, std::size_t old_size,
                           std::size_t new_size) noexcept = 0;
  // The usable size of a live block of this allocator (at least its requested size).
  virtual std::size_t usable_size(const void* address) noexcept = 0;
};

// mimalloc's process-wide allocation functions. Stateless.
Allocator& mimalloc_backend();
// The C library's malloc family; posix_memalign for alignments above 16 or
// above the size; alignments above 2^31 give null. Stateless.
Allocator& platform_backend();

enum class AllocatorBackend : std::uint8_t { Mimalloc, Platform };

struct AllocatorChoice {
  AllocatorBackend backend = AllocatorBackend::Mimalloc;
  std::uint8_t flags = 0;  // kAllocatorTracking | kAllocatorMemoryStats
  bool operator==(const AllocatorChoice&) const = default;
};

// The choice the environment values make; null means unset.
AllocatorChoice choose_allocator(const char* vossel_allocator, const char* vossel_memory_stats);

// True when a VOSSEL_MEMORY_STATS value switches statistics on (null: unset).
bool memory_stats_value_enabled(const char* value);

// Live and peak bytes of one accounting scope. Lock-free.
struct AllocationCounters {
  std::atomic<std::uint64_t> live_bytes{0};
  std::atomic<std::uint64_t> peak_bytes{0};

  void add(std::uint64_t size);  // live += size; peak = max(peak, live)
  void sub(std::uint64_t size);  // live -= size
};

// The entry-point algorithms over one backend, flag set and counters. The
// process has one instance (behind the vossel_* functions); tests build their
// own. Thread-safe: the members are immutable or atomic.
class EngineAllocator {
 public:
  EngineAllocator(Allocator& backend, std::uint8_t flags) : backend_(backend), flags_(flags) {}

  void* alloc(std::size_t alignment, std::size_t size) noexcept;
  void* alloc_zeroed(std::size_t alignment, std::size_t size) noexcept;
  void dealloc(void* address, std::size_t alignment, std::size_t size) noexcept;
  void* realloc(void* address, std::size_t alignment, std::size_t old_size, std::size_t new_size) noexcept;

  // For callers that do not know the size at free (global operator new and
  // delete): both sides count the block's usable size instead.
  void* alloc_unsized(std::size_t alignment, std::size_t size) noexcept;
  void dealloc_unsized(void* address, std::size_t alignment) noexcept;

  std::uint8_t flags() const { return flags_; }
  Allocator& backend() const { return backend_; }
  std::uint64_t live_bytes() const { return counters_.live_bytes.load(std::memory_order_relaxed); }
  std::uint64_t peak_bytes() const { return counters_.peak_bytes.load(std::memory_order_relaxed); }

 private:
  void* finish_alloc(void* result, std::size_t size) noexcept;

  Allocator& backend_;
  const std::uint8_t flags_;
  AllocationCounters counters_;
};

// --- The process-wide entry points -------------------------------------------

void* vossel_alloc(std::size_t alignment, std::size_t size) noexcept;
void* vossel_alloc_zeroed(std::size_t alignment, std::size_t size) noexcept;
// `alignment` and `size` are those of the allocation.
void vossel_dealloc(void* address, std::size_t alignment, std::size_t size) noexcept;
// Returns the new block, or null with the old block still valid.
void* vossel_realloc(void* address, std::size_t alignment, std::size_t old_size, std::size_t new_size) noexcept;
// Counterparts for callers that do not know a block's size when freeing it.
void* vossel_alloc_unsized(std::size_t alignment, std::size_t size) noexcept;
void vossel_dealloc_unsized(void* address, std::size_t alignment) noexcept;

// Runs the one-time choice (if not yet run) and returns the process's allocator.
EngineAllocator& select_global_allocator();

// The process's flag byte (0 before the choice has run).
std::uint8_t allocator_flags();

// Whether VOSSEL_MEMORY_STATS switches statistics on; read once, then cached.
bool memory_stats_enabled();

std::uint64_t live_bytes();
std::uint64_t peak_bytes();

// --- Purpose allocators ----------------------------------------------------------

// An allocator for one purpose (chunked-array chunks, node blocks). Blocks come
// from mimalloc's global heap; the purpose keeps its own byte counters (usable
// sizes), which the process's live and peak bytes do not include. Thread-safe
// and lock-free. "Created" once it has served its first allocation.
class HeapAllocator final : public Allocator {
 public:
  void* allocate(std::size_t alignment, std::size_t size) noexcept override;
  void free(void* address, std::size_t alignment, std::size_t size) noexcept override;
  void* allocate_zeroed(std::size_t alignment, std::size_t size) noexcept override;
  void* reallocate(void* address, std::size_t alignment, std::size_t old_size,
                   std::size_t new_size) noexcept override;
  std::size_t usable_size(const void* address) noexcept override;

  // Forgets the purpose's accounting; its blocks must have been freed already
  // (mimalloc frees blocks one by one, there is no heap to drop at once).
  void release() noexcept;

  bool created() const { return created_.load(std::memory_order_relaxed); }
  // Bytes currently held by the purpose (usable sizes), and their peak.
  std::uint64_t allocated_bytes() const { return counters_.live_bytes.load(std::memory_order_relaxed); }
  std::uint64_t peak_bytes() const { return counters_.peak_bytes.load(std::memory_order_relaxed); }

 private:
  void* finish(void* result) noexcept;

  std::atomic<bool> created_{false};
  AllocationCounters counters_;
};

HeapAllocator& chunk_heap();
HeapAllocator& node_block_heap();

// Serves every chunk of the chunked arrays: the platform backend when
// VOSSEL_ALLOCATOR contains "system", else `chunk_heap()`. Chosen once.
Allocator& chunk_allocator();
// The node-block allocator, or null (node blocks then come from
// vossel_alloc_zeroed) when VOSSEL_ALLOCATOR contains "system". Chosen once.
HeapAllocator* node_block_allocator();

// Bytes held in chunked-array chunks; maintained by the chunked arrays.
std::atomic<std::uint64_t>& growvec_used_bytes();

// The one-line memory report written by working-copy realisation when memory
// statistics are on. Of mimalloc's figures it gives the memory reserved from
// the system ("mapped", now and at its peak) and committed; the bytes in live
// blocks ("active"), the peak of huge allocations and the heap count read 0,
// because the system's mimalloc is built without the statistics that hold
// them. Byte figures are whole MiB, rounded down.
std::string format_memory_statistics();

// Returns mimalloc's cached memory to the system. Called once at engine
// shutdown, after both runtimes have stopped; allocation keeps working after it.
void finalize_engine_allocator() noexcept;

}  // namespace vossel::base
