#pragma once
// CallerBuffer: a view of memory owned by the caller of a read, into which
// content is written. One shared record holds the caller's memory; views are
// (record, offset, length) and are split, never copied, so two views never
// overlap and parallel tasks may each write their own view.
//
// Requires of the caller: the memory stays alive and is not touched by the
// caller until every view over it is gone (the read has completed).
// Not locked: each view is used by one task at a time; the record is
// immutable after construction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vossel::read {

// The caller's memory, recorded once per read.
struct CallerMemory {
  std::uint8_t* data = nullptr;
  std::uint64_t length = 0;
  // No page of it was written yet (a buffer just allocated for the read):
  // a reader maps a view's pages in one call before writing them. Memory that
  // is reused is mapped already, and mapping it again costs a walk of its
  // page tables per write, under their locks, for nothing.
  bool fresh = false;
};

class CallerBuffer {
 public:
  CallerBuffer() = default;
  CallerBuffer(CallerBuffer&&) noexcept = default;
  CallerBuffer& operator=(CallerBuffer&&) noexcept = default;
  CallerBuffer(const CallerBuffer&) = delete;
  CallerBuffer& operator=(const CallerBuffer&) = delete;

  // A view of the whole of `memory`.
  static CallerBuffer over(std::span<std::uint8_t> memory);
  // The same over memory none of whose pages was written yet.
  static CallerBuffer over_fresh(std::span<std::uint8_t> memory);

  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  // Whether the memory was recorded as fresh (CallerMemory::fresh).
  bool fresh() const { return memory_ && memory_->fresh; }

  // The bytes of this view, writable.
  std::span<std::uint8_t> bytes() const;

  // Returns the view of [at, length); this view keeps [0, at). `at` must not
  // exceed length(): a larger one is a programming error and ends the process.
  CallerBuffer split_off(std::uint64_t at);

  // Copies `source` to the start of this view. Requires source.size() <= length().
  void write(std::span<const std::uint8_t> source) const;

  // The record shared by every view split from the same construction.
  const std::shared_ptr<const CallerMemory>& memory() const { return memory_; }

 private:
  CallerBuffer(std::shared_ptr<const CallerMemory> memory, std::uint64_t offset, std::uint64_t length)
      : memory_(std::move(memory)), offset_(offset), length_(length) {}

  std::shared_ptr<const CallerMemory> memory_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace vossel::read
