#pragma once
// The byte buffers that reads return and writes take.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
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
  Bytes header;
  std::vector<SegmentedArray> arrays;

  std::size_t total() const;
};

// What a write takes: a contiguous array, a shared buffer or a segmented one.
using WriteBuffers = std::variant<Bytes, SharedBytes, SegmentedBuffer>;

std::size_t write_buffers_size(const WriteBuffers& buffers);

// A zero-filled buffer of `length` bytes. A large one is faulted in on
// several threads before it is first touched: the kernel zeroes every page
// it maps, which on one thread costs more than the copy that fills it. In
// small pages: asking for huge pages makes the kernel compact memory on the
// spot once the page cache has fragmented it, which cost several times what
// the fewer faults saved.
Bytes large_zeroed_bytes(std::size_t length);

// The pieces of `buffers` from stream offset `from`, at most `max_pieces`
// (a piece already partly written starts at its first unwritten byte). Empty
// pieces are skipped.
std::vector<iovec> gather_pieces(const WriteBuffers& buffers, std::size_t from, std::size_t max_pieces);
std::vector<iovec> gather_pieces(const SegmentedBuffer& buffer, std::size_t from, std::size_t max_pieces);

}  // namespace vossel::io
