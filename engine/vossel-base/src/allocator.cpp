#include "vossel/base/allocator.hpp"

#include <malloc.h>
#include <mimalloc.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "vossel/base/alloc_stats.hpp"
#include "vossel/base/allocator_global.hpp"

namespace vossel::base {
namespace {

// Storage for an object that is never destroyed. Not a heap object: a program
// whose operator new is the engine allocator reaches these on its first new.
template <class T>
union Immortal {
  template <class Make>
  explicit Immortal(Make make) : value(make()) {}
  ~Immortal() {}
  T value;
};

constexpr std::size_t kMaxPlatformAlignment = std::size_t{1} << 31;

// mimalloc aligns blocks below 16 bytes to 8 only, so anything stricter takes
// its aligned call (which is cheap for small alignments).
bool plain_mi(std::size_t alignment) { return alignment <= sizeof(void*); }

class MimallocBackend final : public Allocator {
 public:
  MimallocBackend() { keep_freed_memory_longer(); }

  void* allocate(std::size_t alignment, std::size_t size) noexcept override {
    return plain_mi(alignment) ? mi_malloc(size) : mi_malloc_aligned(size, alignment);
  }
  void free(void* address, std::size_t, std::size_t) noexcept override { mi_free(address); }
  void* allocate_zeroed(std::size_t alignment, std::size_t size) noexcept override {
    return plain_mi(alignment) ? mi_zalloc(size) : mi_zalloc_aligned(size, alignment);
  }
  void* reallocate(void* address, std::size_t alignment, std::size_t, std::size_t new_size) noexcept override {
    return mi_realloc_aligned(address, new_size, alignment);
  }
  std::size_t usable_size(const void* address) noexcept override { return mi_usable_size(address); }

 private:
  // Streaming reads and writes free and allocate a buffer per chunk. Handing
  // freed pages back to the system after mimalloc's short default delay made
  // every new buffer fault its pages in again (a third of a read's time), so
  // freed memory stays a second before it goes. The environment still wins.
  static void keep_freed_memory_longer() {
    constexpr long kDelayMs = 1000;
    if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) mi_option_set(mi_option_decommit_delay, kDelayMs);
    if (std::getenv("MIMALLOC_SEGMENT_DECOMMIT_DELAY") == nullptr)
      mi_option_set(mi_option_segment_decommit_delay, kDelayMs);
    // Loading a large state fills hundreds of megabytes of fresh blocks;
    // faulting them in 4 KiB at a time took three quarters of a tree walk
    // on a virtual machine. Segments backed by 2 MiB pages (transparent huge
    // pages, where the system offers them) fault 512 times less often.
    if (std::getenv("MIMALLOC_LARGE_OS_PAGES") == nullptr) mi_option_enable(mi_option_large_os_pages);
  }
};

class PlatformBackend final : public Allocator {
 public:
  void* allocate(std::size_t alignment, std::size_t size) noexcept override {
    if (plain(alignment, size)) return std::malloc(size);
    return aligned(alignment, size);
  }
  void free(void* address, std::size_t, std::size_t) noexcept override { std::free(address); }
  void* allocate_zeroed(std::size_t alignment, std::size_t size) noexcept override {
    if (plain(alignment, size)) return std::calloc(1, size);
    void* p = aligned(alignment, size);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
  }
  void* reallocate(void* address, std::size_t alignment, std::size_t old_size,
                   std::size_t new_size) noexcept override {
    if (plain(alignment, new_size)) return std::realloc(address, new_size);
    // realloc keeps no alignment above malloc's own, so move the block by hand.
    void* p = aligned(alignment, new_size);
    if (p == nullptr) return nullptr;
    if (address != nullptr) {
      std::memcpy(p, address, old_size < new_size ? old_size : new_size);
      std::free(address);
    }
    return p;
  }
  std::size_t usable_size(const void* address) noexcept override {
    return address == nullptr ? 0 : ::malloc_usable_size(const_cast<void*>(address));
  }

 private:
  static bool plain(std::size_t alignment, std::size_t size) {
    return alignment <= kNaturalAlignment && alignment <= size;
  }
  static void* aligned(std::size_t alignment, std::size_t size) {
    if (alignment > kMaxPlatformAlignment) return nullptr;
    void* p = nullptr;
    const std::size_t a = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    if (::posix_memalign(&p, a, size == 0 ? 1 : size) != 0) return nullptr;
    return p;
  }
};

bool contains(const char* haystack, const char* needle) { return std::strstr(haystack, needle) != nullptr; }

// Written once by the choice (atomic OR), read with relaxed loads.
std::atomic<std::uint8_t> g_allocator_flags{0};

}  // namespace

// The allocators are never destroyed: a block may be freed while the process
// exits, by an owner destroyed after them or by a thread still running.
Allocator& mimalloc_backend() {
  static Immortal<MimallocBackend> backend([] { return MimallocBackend(); });
  return backend.value;
}

Allocator& platform_backend() {
  static Immortal<PlatformBackend> backend([] { return PlatformBackend(); });
  return backend.value;
}

bool memory_stats_value_enabled(const char* value) {
  // Only an empty value or exactly "0" switch statistics off.
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

AllocatorChoice choose_allocator(const char* vossel_allocator, const char* vossel_memory_stats) {
  AllocatorChoice choice;
  if (memory_stats_value_enabled(vossel_memory_stats)) choice.flags |= kAllocatorMemoryStats;
  if (vossel_allocator == nullptr) return choice;
  if (contains(vossel_allocator, "tracking")) choice.flags |= kAllocatorTracking;
  if (contains(vossel_allocator, "system")) choice.backend = AllocatorBackend::Platform;
  return choice;
}

void AllocationCounters::add(std::uint64_t size) {
  const std::uint64_t sum = live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::uint64_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (sum > peak && !peak_bytes.compare_exchange_weak(peak, sum, std::memory_order_relaxed)) {
  }
}

void AllocationCounters::sub(std::uint64_t size) { live_bytes.fetch_sub(size, std::memory_order_relaxed); }

void* EngineAllocator::finish_alloc(void* result, std::size_t size) noexcept {
  if (result != nullptr && flags_ != 0) {
    if (flags_ & kAllocatorMemoryStats) counters_.add(size);
    if (flags_ & ~kAllocatorMemoryStats) record_allocation_event(flags_, result, size);
  }
  return result;
}

void* EngineAllocator::alloc(std::size_t alignment, std::size_t size) noexcept {
  return finish_alloc(backend_.allocate(alignment, size), size);
}

void* EngineAllocator::alloc_zeroed(std::size_t alignment, std::size_t size) noexcept {
  return finish_alloc(backend_.allocate_zeroed(alignment, size), size);
}

void EngineAllocator::dealloc(void* address, std::size_t alignment, std::size_t size) noexcept {
  if (address != nullptr && flags_ != 0) {
    if (flags_ & kAllocatorMemoryStats) counters_.sub(size);
    if (flags_ & kAllocatorTracking) record_free_event(address);
  }
  backend_.free(address, alignment, size);
}

void* EngineAllocator::realloc(void* address, std::size_t alignment, std::size_t old_size,
                               std::size_t new_size) noexcept {
  void* result = backend_.reallocate(address, alignment, old_size, new_size);
  if (flags_ != 0) {
    // The peak counts the old and the new block together at this moment.
    if (result != nullptr && (flags_ & kAllocatorMemoryStats)) {
      counters_.add(new_size);
      counters_.sub(old_size);
    }
    if (flags_ & ~kAllocatorMemoryStats) record_reallocation_event(flags_, address, result, new_size);
  }
  return result;
}

void* EngineAllocator::alloc_unsized(std::size_t alignment, std::size_t size) noexcept {
  void* result = backend_.allocate(alignment, size);
  if (result != nullptr && flags_ != 0) {
    if (flags_ & kAllocatorMemoryStats) counters_.add(backend_.usable_size(result));
    if (flags_ & ~kAllocatorMemoryStats) record_allocation_event(flags_, result, size);
  }
  return result;
}

void EngineAllocator::dealloc_unsized(void* address, std::size_t alignment) noexcept {
  if (address != nullptr && flags_ != 0) {
    if (flags_ & kAllocatorMemoryStats) counters_.sub(backend_.usable_size(address));
    if (flags_ & kAllocatorTracking) record_free_event(address);
  }
  backend_.free(address, alignment, 0);
}

EngineAllocator& select_global_allocator() {
  // A function-local static is the once-flag: the fast path is one acquire
  // load, and concurrent first callers wait for the one choice. Never
  // destroyed, like the backends.
  static Immortal<EngineAllocator> instance([] {
    const AllocatorChoice choice = choose_allocator(std::getenv("VOSSEL_ALLOCATOR"), std::getenv("VOSSEL_MEMORY_STATS"));
    g_allocator_flags.fetch_or(choice.flags, std::memory_order_relaxed);
    Allocator& backend = choice.backend == AllocatorBackend::Platform ? platform_backend() : mimalloc_backend();
    return EngineAllocator(backend, choice.flags);
  });
  return instance.value;
}

void* vossel_alloc(std::size_t alignment, std::size_t size) noexcept {
  return select_global_allocator().alloc(alignment, size);
}
void* vossel_alloc_zeroed(std::size_t alignment, std::size_t size) noexcept {
  return select_global_allocator().alloc_zeroed(alignment, size);
}
void vossel_dealloc(void* address, std::size_t alignment, std::size_t size) noexcept {
  select_global_allocator().dealloc(address, alignment, size);
}
void* vossel_realloc(void* address, std::size_t alignment, std::size_t old_size, std::size_t new_size) noexcept {
  return select_global_allocator().realloc(address, alignment, old_size, new_size);
}
void* vossel_alloc_unsized(std::size_t alignment, std::size_t size) noexcept {
  return select_global_allocator().alloc_unsized(alignment, size);
}
void vossel_dealloc_unsized(void* address, std::size_t alignment) noexcept {
  select_global_allocator().dealloc_unsized(address, alignment);
}

std::uint8_t allocator_flags() { return g_allocator_flags.load(std::memory_order_relaxed); }

bool memory_stats_enabled() {
  static const bool enabled = memory_stats_value_enabled(std::getenv("VOSSEL_MEMORY_STATS"));
  return enabled;
}

std::uint64_t live_bytes() { return select_global_allocator().live_bytes(); }
std::uint64_t peak_bytes() { return select_global_allocator().peak_bytes(); }

// --- Purpose allocators ------------------------------------------------------------

void* HeapAllocator::finish(void* result) noexcept {
  created_.store(true, std::memory_order_relaxed);
  if (result != nullptr) counters_.add(mi_usable_size(result));
  return result;
}

void* HeapAllocator::allocate(std::size_t alignment, std::size_t size) noexcept {
  void* result = finish(plain_mi(alignment) ? mi_malloc(size) : mi_malloc_aligned(size, alignment));
  const std::uint8_t flags = allocator_flags();
  if (result != nullptr && flags != 0) record_allocation_event(flags, result, size);
  return result;
}

void* HeapAllocator::allocate_zeroed(std::size_t alignment, std::size_t size) noexcept {
  void* result = finish(plain_mi(alignment) ? mi_zalloc(size) : mi_zalloc_aligned(size, alignment));
  const std::uint8_t flags = allocator_flags();
  if (result != nullptr && flags != 0) record_allocation_event(flags, result, size);
  return result;
}

void HeapAllocator::free(void* address, std::size_t, std::size_t) noexcept {
  if (address != nullptr && (allocator_flags() & kAllocatorTracking)) record_free_event(address);
  // A purpose that never allocated cannot own the block.
  if (address == nullptr || !created()) return;
  counters_.sub(mi_usable_size(address));
  mi_free(address);
}

void* HeapAllocator::reallocate(void* address, std::size_t alignment, std::size_t, std::size_t new_size) noexcept {
  const std::size_t old_usable = address != nullptr ? mi_usable_size(address) : 0;
  void* result = mi_realloc_aligned(address, new_size, alignment);
  created_.store(true, std::memory_order_relaxed);
  if (result != nullptr) {
    counters_.add(mi_usable_size(result));
    counters_.sub(old_usable);
  }
  const std::uint8_t flags = allocator_flags();
  if (flags != 0) record_reallocation_event(flags, address, result, new_size);
  return result;
}

std::size_t HeapAllocator::usable_size(const void* address) noexcept { return mi_usable_size(address); }

void HeapAllocator::release() noexcept {
  created_.store(false, std::memory_order_relaxed);
  counters_.live_bytes.store(0, std::memory_order_relaxed);
  counters_.peak_bytes.store(0, std::memory_order_relaxed);
}

// Never destroyed, like the backends.
HeapAllocator& chunk_heap() {
  static Immortal<HeapAllocator> heap([] { return HeapAllocator(); });
  return heap.value;
}

HeapAllocator& node_block_heap() {
  static Immortal<HeapAllocator> heap([] { return HeapAllocator(); });
  return heap.value;
}

namespace {
bool system_allocator_requested() {
  static const bool requested = [] {
    const char* value = std::getenv("VOSSEL_ALLOCATOR");
    return value != nullptr && contains(value, "system");
  }();
  return requested;
}
}  // namespace

Allocator& chunk_allocator() {
  static Allocator& chosen = system_allocator_requested() ? platform_backend() : static_cast<Allocator&>(chunk_heap());
  return chosen;
}

HeapAllocator* node_block_allocator() {
  static HeapAllocator* chosen = system_allocator_requested() ? nullptr : &node_block_heap();
  return chosen;
}

std::atomic<std::uint64_t>& growvec_used_bytes() {
  static std::atomic<std::uint64_t> used{0};
  return used;
}

namespace {

// One amount as mimalloc's statistics text prints it ("0", "712", "3.4 KiB",
// "196.0 MiB", "1.2 GiB"), in bytes; `rest` moves past it.
std::optional<std::uint64_t> take_printed_amount(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::uint64_t whole = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])) && digits < 18)
    whole = whole * 10 + static_cast<std::uint64_t>(rest[digits++] - '0');
  if (digits == 0) return std::nullopt;
  rest.remove_prefix(digits);
  std::uint64_t tenths = 0;
  if (rest.size() >= 2 && rest[0] == '.' && std::isdigit(static_cast<unsigned char>(rest[1]))) {
    tenths = static_cast<std::uint64_t>(rest[1] - '0');
    rest.remove_prefix(2);
  }
  std::string_view unit = rest;
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  std::uint64_t scale = 1;
  if (unit.starts_with("KiB")) scale = std::uint64_t{1} << 10;
  else if (unit.starts_with("MiB")) scale = std::uint64_t{1} << 20;
  else if (unit.starts_with("GiB")) scale = std::uint64_t{1} << 30;
  if (scale != 1) rest = unit.substr(3);
  return whole * scale + tenths * scale / 10;
}

// The figures the mimalloc library keeps in every build: the memory it has
// reserved from the system (mapped) and committed, now and at their peak.
// Its per-size and per-thread figures (bytes in live blocks, huge blocks,
// heaps) need a statistics build, which Debian's library is not.
struct MimallocFigures {
  std::uint64_t mapped = 0;
  std::uint64_t mapped_peak = 0;
  std::uint64_t committed = 0;
};

void append_text(const char* text, void* out) { static_cast<std::string*>(out)->append(text); }

MimallocFigures mimalloc_figures() {
  MimallocFigures figures;
  std::size_t elapsed = 0, user = 0, system = 0, rss = 0, peak_rss = 0, commit = 0, peak_commit = 0, faults = 0;
  mi_process_info(&elapsed, &user, &system, &rss, &peak_rss, &commit, &peak_commit, &faults);
  figures.committed = commit;
  // The reserved bytes have no call of their own; the statistics text has
  // them as "reserved: <peak> <total> <freed> <current> ...", exact to the
  // MiB below 1 GiB and to a tenth of a GiB above.
  std::string text;
  mi_stats_print_out(&append_text, &text);
  const std::string_view all(text);
  const auto at = all.find("reserved:");
  if (at == std::string_view::npos) return figures;
  std::string_view rest = all.substr(at + std::strlen("reserved:"));
  const auto line_end = rest.find('\n');
  if (line_end != std::string_view::npos) rest = rest.substr(0, line_end);
  const auto peak = take_printed_amount(rest);
  const auto total = take_printed_amount(rest);
  const auto freed = take_printed_amount(rest);
  const auto current = take_printed_amount(rest);
  if (peak && total && freed && current) {
    figures.mapped = *current;
    figures.mapped_peak = *peak;
  }
  return figures;
}

}  // namespace

std::string format_memory_statistics() {
  const auto mib = [](std::uint64_t bytes) { return std::to_string(bytes >> 20); };
  const MimallocFigures mi = mimalloc_figures();
  // Bytes in live blocks, huge allocations and heaps are not kept by this
  // mimalloc build; they read 0, as the figures of a library built without
  // statistics do.
  constexpr std::uint64_t kActive = 0, kActivePeak = 0, kHugePeak = 0, kHeaps = 0;
  return "memory: held " + mib(live_bytes()) + " MiB (peak " + mib(peak_bytes()) + "); mimalloc active " +
         mib(kActive) + " MiB (peak " + mib(kActivePeak) + "), mapped " + mib(mi.mapped) + " MiB (peak " +
         mib(mi.mapped_peak) + "), committed " + mib(mi.committed) + " MiB, huge allocations peak " +
         mib(kHugePeak) + " MiB, heaps " + std::to_string(kHeaps) + "; growvec used " +
         mib(growvec_used_bytes().load(std::memory_order_relaxed)) + " MiB of " +
         mib(chunk_heap().created() ? chunk_heap().allocated_bytes() : 0) + " MiB allocated; node blocks " +
         mib(node_block_heap().created() ? node_block_heap().allocated_bytes() : 0) + " MiB allocated";
}

void finalize_engine_allocator() noexcept { mi_collect(true); }

}  // namespace vossel::base

namespace vossel::base {

void allocation_failed(std::size_t size) noexcept {
  // No allocation here: the allocator has just failed.
  char text[80];
  const int n = std::snprintf(text, sizeof text, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) {
    [[maybe_unused]] const auto written = ::write(2, text, static_cast<std::size_t>(n));
  }
  std::abort();
}

}  // namespace vossel::base
