#pragma once
// Cutting one window of a file into chunks, content-defined or fixed-size.
// The double-buffered window reads, the carry of the uncut tail and the write
// memory budget sit on top of this: they hand `cut_window_chunks` the
// unconsumed bytes of the current window and carry what it did not consume.
//
// Pure and header-only; no shared state.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vossel/storage/cdc.hpp"

namespace vossel::storage {

// How a file is cut: content-defined with the engine's FastCDC sizes, or
// fixed-size chunks (the last chunk of a file may be shorter).
class ChunkingMode {
 public:
  // The mode of a request's chunk size: 0 is content-defined; s > 0 is fixed
  // chunks of min(s, kChunkMaxSize) bytes, so no chunk exceeds a fragment.
  static constexpr ChunkingMode from_request(std::uint64_t fixed_chunk_size) noexcept {
    if (fixed_chunk_size == 0) return ChunkingMode(0);
    return ChunkingMode(static_cast<std::size_t>(std::min<std::uint64_t>(fixed_chunk_size, kChunkMaxSize)));
  }

  constexpr bool content_defined() const noexcept { return fixed_size_ == 0; }
  // The fixed chunk size; 0 when content-defined.
  constexpr std::size_t fixed_size() const noexcept { return fixed_size_; }

 private:
  explicit constexpr ChunkingMode(std::size_t fixed_size) noexcept : fixed_size_(fixed_size) {}

  std::size_t fixed_size_;
};

// A cut chunk: offset from the start of the window passed in, and length.
struct ChunkSlice {
  std::size_t offset = 0;
  std::size_t length = 0;

  friend constexpr bool operator==(const ChunkSlice&, const ChunkSlice&) = default;
};

// Cuts `window` (the unconsumed bytes of the current window) into chunks
// appended to `queue` in order, and returns the bytes consumed, i.e. the sum
// of their lengths. While `end_read` is false a content-defined chunk is taken
// only with at least kChunkMaxSize bytes from its start to the window's end,
// and a fixed chunk only when whole, so cuts never depend on where a window
// ends; the rest (fewer than kChunkMaxSize bytes) is for the caller to carry.
// With `end_read` every byte is consumed. An empty window cuts nothing.
// `cut_at(pos)` gives the content-defined cut of window.subspan(pos), as
// kEngineFastCdc.cut does (the default); a caller with cut candidates passes
// its own.
template <typename CutAt>
std::size_t cut_window_chunks(const ChunkingMode& mode, std::span<const std::uint8_t> window, bool end_read,
                              std::vector<ChunkSlice>& queue, const CutAt& cut_at) {
  std::size_t pos = 0;
  const std::size_t size = window.size();
  if (mode.content_defined()) {
    while (pos < size && (end_read || size - pos >= kEngineFastCdc.max_size())) {
      const CutPoint cut = cut_at(pos);
      queue.push_back({pos, cut.length});
      pos += cut.length;
    }
    return pos;
  }
  const std::size_t chunk = mode.fixed_size();
  while (size - pos >= chunk) {
    queue.push_back({pos, chunk});
    pos += chunk;
  }
  if (end_read && pos < size) {
    queue.push_back({pos, size - pos});
    pos = size;
  }
  return pos;
}

inline std::size_t cut_window_chunks(const ChunkingMode& mode, std::span<const std::uint8_t> window,
                                     bool end_read, std::vector<ChunkSlice>& queue) {
  return cut_window_chunks(mode, window, end_read, queue,
                           [window](std::size_t pos) { return kEngineFastCdc.cut(window.subspan(pos)); });
}

}  // namespace vossel::storage
