/*
 * Lets several views share one block of memory that was handed in: a record of its address and
 * size is held by shared handle, and each view adds its own offset and length. A view starts over
 * the whole block and is then cut with split_off, and writes go straight into the block.
 */
#include "vossel/read/caller_buffer.hpp"

#include <cstdlib>
#include <cstring>

namespace vossel::read {

CallerBuffer CallerBuffer::over(std::span<std::uint8_t> memory) {
  auto record = std::make_shared<const CallerMemory>(CallerMemory{memory.data(), memory.size(), false});
  return CallerBuffer(std::move(record), 0, memory.size());
}

CallerBuffer CallerBuffer::over_fresh(std::span<std::uint8_t> memory) {
  auto record = std::make_shared<const CallerMemory>(CallerMemory{memory.data(), memory.size(), true});
  return CallerBuffer(std::move(record), 0, memory.size());
}

std::span<std::uint8_t> CallerBuffer::bytes() const {
  if (!memory_ || length_ == 0) return {};
  return {memory_->data + offset_, static_cast<std::size_t>(length_)};
}

CallerBuffer CallerBuffer::split_off(std::uint64_t at) {
  // A split beyond the view would hand out memory another view owns.
  if (at > length_) std::abort();
  // Splitting a view of 100 bytes at 40 leaves this one bytes 0 to 39 and gives the tail offset 40
  // and length 60.
  CallerBuffer tail(memory_, offset_ + at, length_ - at);
  length_ = at;
  return tail;
}

void CallerBuffer::write(std::span<const std::uint8_t> source) const {
  if (source.size() > length_) std::abort();
  if (!source.empty()) std::memcpy(memory_->data + offset_, source.data(), source.size());
}

}  // namespace vossel::read
