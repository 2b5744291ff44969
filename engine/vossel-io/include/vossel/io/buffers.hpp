#pragma once
// The byte buffers that reads return and writes take.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vossel::io {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// One array stored as equally sized segments; `length` bytes of it are in use
// (full segments, then a partly filled last one).
struct SegmentedArray {
  std::size_t segment_size = 0;  // > 0
  std::size_t length = 0;        // <= segment_size * segments.size()
  std::vector<std::unique_ptr<std::uint8_t[]>> segments;

  // An array of `length` bytes in freshly allocated segments.
  static SegmentedArray with_length(std::size_t segment_size, std::size_t length);
};

// An optional header followed by arrays; written and read as one byte stream.
struct SegmentedBuffer {
  // Move-only, said outright: an implied copy would be instantiated (and
  // fail on the segments) wherever a WriteBuffers is built from one.
  SegmentedBuffer() = default;
  SegmentedBuffer(SegmentedBuffer&&) noexcept = default;
  SegmentedBuffer& operator=(SegmentedBuffer&&) noexcept = default;

  Bytes header;
  std::vector<SegmentedArray> arrays;

  std::size_t total() const;
};

// What a write takes: a contiguous array, a shared buffer or a segmented one.
using WriteBuffers = std::variant<Bytes, SharedBytes, SegmentedBuffer>;

std::size_t write_buffers_size(const WriteBuffers& buffers);

// Allocates like std::allocator but leaves new elements unset: for buffers
// whose every byte is written before it is read, where a zero fill would be
// a pass over the whole buffer on one thread for nothing.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() noexcept = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Bytes whose initial values are unspecified.
using UnfilledBytes = std::vector<std::uint8_t, UnfilledAllocator<std::uint8_t>>;

// A buffer of `length` bytes of unspecified value, for a caller that writes
// all of them. Its pages are not touched here: each is faulted in (and zeroed
// by the kernel) by the thread that first writes it, so the threads filling a
// large buffer share that cost instead of one thread paying it up front. In
// small pages: asking for huge pages makes the kernel compact memory on the
// spot once the page cache has fragmented it, which cost several times what
// the fewer faults saved.
UnfilledBytes bytes_to_fill(std::size_t length);

// Faults in the whole pages inside `region` with one call, ahead of a copy
// that writes all of it: the kernel maps them in one pass instead of taking
// a page fault per page during the copy. Small regions and pages already
// mapped cost next to nothing; a refusal leaves the pages to be faulted in
// when touched.
void fault_in_for_write(std::span<std::uint8_t> region);

// The pieces of `buffers` from stream offset `from`, at most `max_pieces`
// (a piece already partly written starts at its first unwritten byte). Empty
// pieces are skipped.
std::vector<iovec> gather_pieces(const WriteBuffers& buffers, std::size_t from, std::size_t max_pieces);
std::vector<iovec> gather_pieces(const SegmentedBuffer& buffer, std::size_t from, std::size_t max_pieces);

}  // namespace vossel::io
