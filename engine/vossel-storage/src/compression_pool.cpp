#define ZSTD_STATIC_LINKING_ONLY
#include "vossel/storage/compression_pool.hpp"

#include <zstd.h>

#include <cstdlib>
#include <thread>
#include <utility>

namespace vossel::storage {

ZstdContextLease::ZstdContextLease(ZstdContextLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      workspace_(std::exchange(other.workspace_, nullptr)),
      pooled_(other.pooled_) {}

ZstdContextLease::~ZstdContextLease() {
  if (workspace_ == nullptr) return;
  if (pooled_) {
    pool_->give_back(workspace_);
  } else {
    pool_->free_workspace(workspace_);
  }
}

// A static context is built at the start of its workspace, so the workspace
// pointer is the context pointer.
void* ZstdContextLease::context() const { return workspace_; }

ZstdContextPool::ZstdContextPool(ZstdContextKind kind, std::size_t workspace_size)
    : kind_(kind), workspace_size_((workspace_size + 7) / 8 * 8) {}

ZstdContextPool::~ZstdContextPool() {
  for (auto& slot : idle_) {
    if (void* w = slot.exchange(nullptr, std::memory_order_acquire)) free_workspace(w);
  }
}

namespace {

// The slot each thread last gave a context back to, by pool kind. A pool
// made later at the same address may find a stale one: any slot will do.
struct HomeSlot {
  const ZstdContextPool* pool = nullptr;
  std::size_t slot = 0;
};
thread_local HomeSlot tl_home[2];

}  // namespace

std::optional<ZstdContextLease> ZstdContextPool::take() {
  auto& home = tl_home[static_cast<int>(kind_)];
  if (home.pool == this)
    if (void* w = idle_[home.slot].exchange(nullptr, std::memory_order_acquire)) return ZstdContextLease(this, w, true);
  for (auto& slot : idle_) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (void* w = slot.exchange(nullptr, std::memory_order_acquire)) return ZstdContextLease(this, w, true);
  }
  // malloc's alignment (16 on this platform) covers the 8 bytes zstd needs.
  void* workspace = std::malloc(workspace_size_);
  if (workspace == nullptr) return std::nullopt;
  const bool ok = kind_ == ZstdContextKind::Compress
                      ? ZSTD_initStaticCCtx(workspace, workspace_size_) != nullptr
                      : ZSTD_initStaticDCtx(workspace, workspace_size_) != nullptr;
  if (!ok) {
    std::free(workspace);
    return std::nullopt;
  }
  std::size_t admitted = admitted_.load(std::memory_order_relaxed);
  while (admitted < kZstdPoolCapacity) {
    if (admitted_.compare_exchange_weak(admitted, admitted + 1, std::memory_order_acq_rel)) {
      return ZstdContextLease(this, workspace, true);
    }
  }
  return ZstdContextLease(this, workspace, false);
}

std::size_t ZstdContextPool::idle_count() const {
  std::size_t n = 0;
  for (const auto& slot : idle_) n += slot.load(std::memory_order_acquire) != nullptr ? 1 : 0;
  return n;
}

void ZstdContextPool::give_back(void* workspace) {
  // At most 32 contexts are ever admitted, so a free slot exists once the
  // other holders' stores become visible; spin and yield until then.
  auto& home = tl_home[static_cast<int>(kind_)];
  if (home.pool == this) {
    void* expected = nullptr;
    if (idle_[home.slot].compare_exchange_strong(expected, workspace, std::memory_order_release,
                                                  std::memory_order_relaxed))
      return;
  }
  for (int round = 0;; ++round) {
    for (std::size_t i = 0; i < idle_.size(); ++i) {
      void* expected = nullptr;
      if (idle_[i].compare_exchange_strong(expected, workspace, std::memory_order_release, std::memory_order_relaxed)) {
        home = HomeSlot{this, i};
        return;
      }
    }
    if (round >= 64) {
      free_workspace(workspace);  // cannot happen while the admission bound holds
      return;
    }
    std::this_thread::yield();
  }
}

// A static context owns no memory beyond its workspace, so freeing the
// workspace frees the context.
void ZstdContextPool::free_workspace(void* workspace) const { std::free(workspace); }

}  // namespace vossel::storage
