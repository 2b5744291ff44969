#pragma once
// One growing byte buffer of node names per node block, drawing its storage
// from a caller's heap (so one block's names are accounted to, and released
// with, that heap) or from the process allocator.
//
// Invariants: size() <= capacity() <= kMaxNodeNameCapacity; capacity() is 0
// exactly when nothing is allocated. A capacity past the limit is a broken
// invariant that ends the process ("node name buffer capacity overflows a
// layout"); an allocation that fails goes to the allocation-failure handler.
// One owner; not for concurrent use.

#include <cstdint>
#include <span>

#include "vossel/base/allocator.hpp"

namespace vossel::base {

inline constexpr std::uint64_t kMaxNodeNameCapacity = 9'223'372'036'854'775'807ull;

class NodeNameBuffer {
 public:
  // An empty buffer with exactly `capacity` reserved (nothing allocated for
  // 0). `heap` null: the engine's process-wide allocator (vossel_alloc);
  // else it must outlive the buffer.
  explicit NodeNameBuffer(std::uint64_t capacity = 0, Allocator* heap = nullptr);
  ~NodeNameBuffer();
  NodeNameBuffer(NodeNameBuffer&& other) noexcept;
  NodeNameBuffer& operator=(NodeNameBuffer&& other) noexcept;
  NodeNameBuffer(const NodeNameBuffer&) = delete;
  NodeNameBuffer& operator=(const NodeNameBuffer&) = delete;

  // Appends `bytes` (which may lie in this buffer); a full buffer grows to
  // max(needed, 2 x capacity).
  void extend(std::span<const std::uint8_t> bytes);
  // Moves the contents into a new allocation of exactly `capacity` bytes
  // (at least size()); 0 releases.
  void grow(std::uint64_t capacity);
  // Frees the storage and empties the buffer; a second call does nothing.
  void release();

  const std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return len_; }
  std::uint64_t capacity() const { return cap_; }
  std::span<const std::uint8_t> bytes() const { return {data_, static_cast<std::size_t>(len_)}; }

 private:
  // Requires used bytes + appended.size() <= capacity when appending.
  void move_to(std::uint64_t capacity, std::span<const std::uint8_t> appended);

  std::uint8_t* data_ = nullptr;
  std::uint64_t len_ = 0;
  std::uint64_t cap_ = 0;
  Allocator* heap_ = nullptr;
};

}  // namespace vossel::base
