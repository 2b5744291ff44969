#pragma once
// Idle zstd contexts kept for reuse, so that compressing a fragment allocates
// nothing but its output buffer in the steady state. Each context lives in one
// workspace allocation of a size fixed when the pool is made, and zstd is
// initialised statically inside it.
//
// Lock: none. The idle queue is a fixed array of atomic slots (take and give
// are one exchange or compare-and-swap per slot visited); the admission
// counter is an atomic raised by compare-and-swap and never lowered. A context
// is used by one thread at a time, the one holding its lease.
//
// A thread tries the slot it last gave a context back to before the others:
// that context's tables are still in its core's caches. Handed to whichever
// thread asked next, contexts wandered between cores and storing 1 GiB took
// 7% more CPU time.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vossel::storage {

inline constexpr std::size_t kZstdPoolCapacity = 32;

enum class ZstdContextKind : std::uint8_t { Compress, Decompress };

class ZstdContextPool;

// One context on loan. A pooled one goes back to its pool when the lease ends;
// an unpooled one is freed. Move-only.
class ZstdContextLease {
 public:
  ZstdContextLease(ZstdContextLease&& other) noexcept;
  ZstdContextLease& operator=(ZstdContextLease&&) = delete;
  ZstdContextLease(const ZstdContextLease&) = delete;
  ZstdContextLease& operator=(const ZstdContextLease&) = delete;
  ~ZstdContextLease();

  // A `ZSTD_CCtx*` or `ZSTD_DCtx*` by the pool's kind; never null.
  void* context() const;
  bool pooled() const { return pooled_; }

 private:
  friend class ZstdContextPool;
  ZstdContextLease(ZstdContextPool* pool, void* workspace, bool pooled) : pool_(pool), workspace_(workspace), pooled_(pooled) {}

  ZstdContextPool* pool_;
  void* workspace_;  // the context sits at its start
  bool pooled_;
};

class ZstdContextPool {
 public:
  // `workspace_size` must be at least zstd's size estimate for the contexts
  // this pool's users need; it is rounded up to whole 8-byte words.
  ZstdContextPool(ZstdContextKind kind, std::size_t workspace_size);
  ~ZstdContextPool();  // frees the idle contexts; no lease may outlive the pool
  ZstdContextPool(const ZstdContextPool&) = delete;
  ZstdContextPool& operator=(const ZstdContextPool&) = delete;

  // An idle context, or a new one (admitted to the pool while fewer than 32
  // were ever admitted). Nullopt when a workspace cannot be allocated or zstd
  // refuses to initialise in it.
  std::optional<ZstdContextLease> take();

  std::size_t idle_count() const;
  std::size_t admitted_count() const { return admitted_.load(std::memory_order_acquire); }

 private:
  friend class ZstdContextLease;
  void give_back(void* workspace);
  void free_workspace(void* workspace) const;

  ZstdContextKind kind_;
  std::size_t workspace_size_;
  std::array<std::atomic<void*>, kZstdPoolCapacity> idle_{};
  std::atomic<std::size_t> admitted_{0};
};

}  // namespace vossel::storage
