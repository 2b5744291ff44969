#include "vossel/pack/payload_buffers.hpp"

#include <mutex>
#include <vector>

namespace vossel::pack {

namespace {

// Lock: `lock` guards `buffers`.
struct Kept {
  std::mutex lock;
  std::vector<io::Bytes> buffers;
};

Kept& kept() {
  static auto* k = new Kept();  // never destroyed: buffers may be released during exit
  return *k;
}

io::Bytes take_kept() {
  io::Bytes out;
  auto& k = kept();
  std::lock_guard lk(k.lock);
  if (!k.buffers.empty()) {
    out = std::move(k.buffers.back());
    k.buffers.pop_back();
  }
  return out;
}

}  // namespace

io::Bytes take_payload_buffer() {
  io::Bytes out = take_kept();
  out.clear();
  if (out.capacity() < kPayloadBufferCapacity) out.reserve(kPayloadBufferCapacity);
  return out;
}

io::Bytes take_payload_buffer(std::size_t size) {
  io::Bytes out = take_kept();
  // None kept: exactly `size`. A full-capacity buffer for a leaf of a
  // quarter of it made the system fault in and zero the whole capacity
  // (2 MiB pages at a time), and a clone holds thousands of reads at once,
  // far more than are kept; a right-sized block freed after its write is
  // reused by the allocator instead.
  if (out.capacity() < kPayloadBufferCapacity) out.reserve(size);
  // Shrinking writes nothing; growing zeroes only the new part.
  out.resize(size);
  return out;
}

void give_back_payload_buffer(io::Bytes bytes) {
  if (bytes.capacity() < kPayloadBufferCapacity) return;
  auto& k = kept();
  std::lock_guard lk(k.lock);
  if (k.buffers.size() >= kKeptPayloadBuffers) return;  // freed after the lock is let go
  k.buffers.push_back(std::move(bytes));
}

io::SharedBytes share_payload_buffer(io::Bytes bytes) {
  return io::SharedBytes(new io::Bytes(std::move(bytes)), [](const io::Bytes* b) {
    auto* owned = const_cast<io::Bytes*>(b);
    give_back_payload_buffer(std::move(*owned));
    delete owned;
  });
}

std::size_t kept_payload_buffer_count() {
  auto& k = kept();
  std::lock_guard lk(k.lock);
  return k.buffers.size();
}

}  // namespace vossel::pack
