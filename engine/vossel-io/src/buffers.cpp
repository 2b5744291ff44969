#include "vossel/io/buffers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace vossel::io {

namespace {

// Below this a buffer is faulted in by the thread that fills it.
constexpr std::size_t kPopulateInParallelFrom = std::size_t{64} << 20;
// The unit in which faulting in is split between threads.
constexpr std::size_t kPopulateStep = std::size_t{2} << 20;

// Faults [first, last) in on several threads: the kernel zeroes each page
// as it maps it, and one thread doing that for a gigabyte is slower than the
// reads that fill the buffer afterwards. A refusal leaves the pages to be
// faulted on first touch, as without the call.
void populate_in_parallel(std::uintptr_t first, std::uintptr_t last) {
  const std::size_t steps = (last - first) / kPopulateStep;
  const std::size_t threads =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(steps / 8, 1));
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    const std::uintptr_t from = first + steps * t / threads * kPopulateStep;
    const std::uintptr_t to = first + steps * (t + 1) / threads * kPopulateStep;
    if (to > from)
      workers.emplace_back([from, to] { (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE); });
  }
}

}  // namespace

Bytes large_zeroed_bytes(std::size_t length) {
  Bytes bytes;
  if (length >= kPopulateInParallelFrom) {
    bytes.reserve(length);
    // Whole steps inside the allocation; the rest is faulted in when touched.
    const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t first = (start + kPopulateStep - 1) & ~(kPopulateStep - 1);
    const std::uintptr_t last = (start + length) & ~(kPopulateStep - 1);
    if (last > first) populate_in_parallel(first, last);
  }
  bytes.resize(length);
  return bytes;
}

SegmentedArray SegmentedArray::with_length(std::size_t segment_size, std::size_t length) {
  SegmentedArray a;
  a.segment_size = segment_size;
  a.length = length;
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
    at += len;
    return;
  }
  const std::size_t end = at + len;
  if (end > from) {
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
  if (bytes && from < bytes->size() && max_pieces > 0)
    out.push_back(iovec{const_cast<std::uint8_t*>(bytes->data()) + from, bytes->size() - from});
  return out;
}

}  // namespace vossel::io
