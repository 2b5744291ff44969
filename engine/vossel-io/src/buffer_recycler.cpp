#include "buffer_recycler.hpp"

#include <mutex>
#include <vector>

namespace vossel::io::detail {

namespace {

constexpr std::size_t kMinRecycled = 256 * 1024;      // smaller buffers are cheap to map
constexpr std::size_t kMaxCachedBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxCachedBuffers = 8;

// Lock: `lock` guards `buffers` and `bytes`; held only to push or pop.
struct Cache {
  std::mutex lock;
  std::vector<Bytes> buffers;
  std::size_t bytes = 0;
};

Cache& cache() {
  static auto* c = new Cache();  // never destroyed: released buffers may arrive at exit
  return *c;
}

void recycle(Bytes bytes) {
  const std::size_t capacity = bytes.capacity();
  if (capacity < kMinRecycled) return;
  auto& c = cache();
  std::lock_guard lk(c.lock);
  if (c.buffers.size() >= kMaxCachedBuffers || c.bytes + capacity > kMaxCachedBytes) return;
  c.bytes += capacity;
  c.buffers.push_back(std::move(bytes));
}

}  // namespace

Bytes take_buffer(std::size_t size) {
  Bytes chosen;
  if (size >= kMinRecycled) {
    auto& c = cache();
    std::lock_guard lk(c.lock);
    // The smallest cached buffer that fits.
    std::size_t best = c.buffers.size();
    for (std::size_t i = 0; i < c.buffers.size(); ++i) {
      if (c.buffers[i].capacity() >= size &&
          (best == c.buffers.size() || c.buffers[i].capacity() < c.buffers[best].capacity()))
        best = i;
    }
    if (best != c.buffers.size()) {
      chosen = std::move(c.buffers[best]);
      c.bytes -= chosen.capacity();
      c.buffers.erase(c.buffers.begin() + static_cast<std::ptrdiff_t>(best));
    }
  }
  chosen.resize(size);
  return chosen;
}

SharedBytes share_recycled(Bytes bytes) {
  return SharedBytes(new Bytes(std::move(bytes)), [](const Bytes* b) {
    Bytes* owned = const_cast<Bytes*>(b);
    recycle(std::move(*owned));
    delete owned;
  });
}

}  // namespace vossel::io::detail
