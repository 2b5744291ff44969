#include "vossel/base/node_name_buffer.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "vossel/base/allocator_global.hpp"
#include "vossel/base/growvec.hpp"

namespace vossel::base {
namespace {

void check_layout(std::uint64_t capacity) {
  if (capacity > kMaxNodeNameCapacity) growvec_detail::fatal("node name buffer capacity overflows a layout");
}

// Without a heap the names count towards the engine's held bytes, like any
// other engine allocation.
void* allocate_block(Allocator* heap, std::uint64_t size) {
  const auto bytes = static_cast<std::size_t>(size);
  return heap != nullptr ? heap->allocate(1, bytes) : vossel_alloc(1, bytes);
}

void free_block(Allocator* heap, void* block, std::uint64_t size) {
  if (heap != nullptr) {
    heap->free(block, 1, static_cast<std::size_t>(size));
  } else {
    vossel_dealloc(block, 1, static_cast<std::size_t>(size));
  }
}

}  // namespace

NodeNameBuffer::NodeNameBuffer(std::uint64_t capacity, Allocator* heap) : heap_(heap) {
  if (capacity != 0) grow(capacity);
}

NodeNameBuffer::~NodeNameBuffer() { release(); }

NodeNameBuffer::NodeNameBuffer(NodeNameBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      cap_(std::exchange(other.cap_, 0)),
      heap_(other.heap_) {}

NodeNameBuffer& NodeNameBuffer::operator=(NodeNameBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    len_ = std::exchange(other.len_, 0);
    cap_ = std::exchange(other.cap_, 0);
    heap_ = other.heap_;
  }
  return *this;
}

void NodeNameBuffer::extend(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::uint64_t n = bytes.size();
  const std::uint64_t needed = len_ > std::numeric_limits<std::uint64_t>::max() - n
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : len_ + n;
  if (cap_ < needed) {
    const std::uint64_t doubled =
        cap_ >= (std::uint64_t{1} << 63) ? std::numeric_limits<std::uint64_t>::max() : 2 * cap_;
    move_to(needed > doubled ? needed : doubled, bytes);
    return;
  }
  std::memcpy(data_ + len_, bytes.data(), bytes.size());
  len_ = needed;
}

void NodeNameBuffer::grow(std::uint64_t capacity) { move_to(capacity, {}); }

// `appended` is copied before the old storage is freed: it may lie in it.
void NodeNameBuffer::move_to(std::uint64_t capacity, std::span<const std::uint8_t> appended) {
  check_layout(capacity);
  // A zero-byte allocation would be held with a capacity of 0, which
  // release() never frees.
  if (capacity == 0) {
    release();
    return;
  }
  auto* fresh = static_cast<std::uint8_t*>(allocate_block(heap_, capacity));
  if (fresh == nullptr) allocation_failed(static_cast<std::size_t>(capacity));
  const std::uint64_t used = len_ < capacity ? len_ : capacity;
  if (used != 0) std::memcpy(fresh, data_, static_cast<std::size_t>(used));
  if (!appended.empty()) std::memcpy(fresh + used, appended.data(), appended.size());
  release();
  data_ = fresh;
  cap_ = capacity;
  len_ = used + appended.size();
}

void NodeNameBuffer::release() {
  if (cap_ == 0) return;
  check_layout(cap_);
  free_block(heap_, data_, cap_);
  data_ = nullptr;
  cap_ = 0;
  // No way is given to set the length, so a kept one would point past the
  // freed storage (and a later append would copy from it).
  len_ = 0;
}

}  // namespace vossel::base
