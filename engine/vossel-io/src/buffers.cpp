/*
 * Allocates read buffers and zeroed segmented arrays, and turns write buffers into iovec lists for
 * gathering writes. The gather functions take a start offset in the whole stream and a piece
 * limit, so a caller can resume after a short write by passing the offset it reached. The pieces
 * point into the caller's buffers and own nothing, so those buffers must stay alive and unmoved
 * while the list is in use.
 */
#include "vossel/io/buffers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vossel::io {

UnfilledBytes bytes_to_fill(std::size_t length) {
  UnfilledBytes bytes;
  // Reserving first fixes the block's address; the resize below stays within this capacity, so the
  // advised range remains valid.
  bytes.reserve(length);
  // The engine's allocator asks for huge pages for large blocks; these stay
  // in small pages, as the contract says. Only whole huge pages inside the
  // block are marked, and a refusal leaves the system's choice.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  // Rounds the start up and the end down. A 5 MiB block that starts 1 MiB past a boundary gets its
  // last 4 MiB marked; a block holding no whole huge page gets last <= first and no call.
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + length) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_NOHUGEPAGE);
  bytes.resize(length);
  return bytes;
}

void fault_in_for_write(std::span<std::uint8_t> region) {
  constexpr std::uintptr_t kPage = 4096;
  const auto start = reinterpret_cast<std::uintptr_t>(region.data());
  // Only whole pages inside the region are populated: start 100 and size 10000 give 4096 to 8192,
  // one page. A refusal is ignored, and the pages then fault in on first write.
  const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (start + region.size()) & ~(kPage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

SegmentedArray SegmentedArray::with_length(std::size_t segment_size, std::size_t length) {
  SegmentedArray a;
  a.segment_size = segment_size;
  a.length = length;
  // Rounds up: 10 bytes in segments of 4 need 3 segments. The last is allocated in full, and only
  // `length` tells that 2 of its bytes count.
  const std::size_t count = segment_size == 0 ? 0 : (length + segment_size - 1) / segment_size;
  a.segments.reserve(count);
  for (std::size_t i = 0; i < count; ++i) a.segments.emplace_back(new std::uint8_t[segment_size]());
  return a;
}

std::size_t SegmentedBuffer::total() const {
  std::size_t n = header.size();
  for (const auto& a : arrays) n += a.length;
  return n;
}

std::size_t write_buffers_size(const WriteBuffers& buffers) {
  if (auto* b = std::get_if<Bytes>(&buffers)) return b->size();
  if (auto* s = std::get_if<SharedBytes>(&buffers)) return *s ? (*s)->size() : 0;
  return std::get<SegmentedBuffer>(buffers).total();
}

namespace {

// Appends the part of [data, data+len) that lies at or after stream offset
// `from`, given that the piece starts at stream offset `at`.
void add_piece(std::vector<iovec>& out, const std::uint8_t* data, std::size_t len, std::size_t& at,
               std::size_t from, std::size_t max_pieces) {
  if (out.size() >= max_pieces || len == 0) {
    // `at` moves on even when nothing is added, so it stays the true stream position for the next
    // piece.
    at += len;
    return;
  }
  const std::size_t end = at + len;
  if (end > from) {
    // A piece at offset 10 with 8 bytes and `from` 13 skips 3 bytes and yields 5.
    const std::size_t skip = from > at ? from - at : 0;
    out.push_back(iovec{const_cast<std::uint8_t*>(data) + skip, len - skip});
  }
  at = end;
}

}  // namespace

std::vector<iovec> gather_pieces(const SegmentedBuffer& buffer, std::size_t from, std::size_t max_pieces) {
  std::vector<iovec> out;
  std::size_t at = 0;
  add_piece(out, buffer.header.data(), buffer.header.size(), at, from, max_pieces);
  for (const auto& a : buffer.arrays) {
    std::size_t left = a.length;
    for (std::size_t i = 0; i < a.segments.size() && left > 0 && out.size() < max_pieces; ++i) {
      // Cuts the last segment to the bytes that belong to the array, leaving its padding out of
      // the stream.
      const std::size_t len = std::min(left, a.segment_size);
      add_piece(out, a.segments[i].get(), len, at, from, max_pieces);
      left -= len;
    }
    if (out.size() >= max_pieces) break;
  }
  return out;
}

std::vector<iovec> gather_pieces(const WriteBuffers& buffers, std::size_t from, std::size_t max_pieces) {
  if (auto* seg = std::get_if<SegmentedBuffer>(&buffers)) return gather_pieces(*seg, from, max_pieces);
  const Bytes* bytes = nullptr;
  if (auto* b = std::get_if<Bytes>(&buffers)) bytes = b;
  if (auto* s = std::get_if<SharedBytes>(&buffers)) bytes = s->get();
  std::vector<iovec> out;
  // Contiguous bytes give at most one piece; a null shared buffer or an offset at the end gives an
  // empty list.
  if (bytes && from < bytes->size() && max_pieces > 0)
    out.push_back(iovec{const_cast<std::uint8_t*>(bytes->data()) + from, bytes->size() - from});
  return out;
}

}  // namespace vossel::io
