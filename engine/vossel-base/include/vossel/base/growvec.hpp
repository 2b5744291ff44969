#pragma once
// GrowVec: the engine's chunked array of fixed-size elements.
//
// The array is a table of chunk addresses; every chunk holds exactly N
// elements and is allocated whole from the chunk allocator (allocator.hpp).
// Growing appends chunks and never moves an element, so element references
// stay valid while the array grows, no large contiguous block is ever needed,
// and the chunks can be handed to preadv/pwritev as they are (growvec_io.hpp).
//
// Invariants: all chunks but the last are full; with at least one chunk the
// last holds `tail` elements, 1 <= tail <= N (an emptied last chunk is released
// at once); with no chunk, tail is 0. Slots past the tail are scratch: zero in
// a chunk opened by a push or a partial with_length chunk, stale after removals.
//
// Every chunk adds its bytes to growvec_used_bytes() while it lives.
// Not synchronised: the owner (a store bucket, the record map) guards it.
// Misuse by the caller (an index past the length, an insertion past the end)
// and a failed chunk allocation end the process with a message; data read
// from disk must be checked before it becomes an index (bucket_table.hpp).

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vossel::base {

// The end-of-input error of fill_from_bytes.
enum class GrowVecError : std::uint8_t {
  FillWholeBuffer,  // "failed to fill whole buffer"
};

std::string_view growvec_error_message(GrowVecError error);

namespace growvec_detail {

// Write one line to standard error and abort.
[[noreturn]] void fatal(std::string_view message) noexcept;
[[noreturn]] void index_out_of_bounds(std::uint64_t index, std::uint64_t length) noexcept;
[[noreturn]] void insertion_past_end(std::uint64_t position, std::uint64_t length) noexcept;
[[noreturn]] void removal_past_end(std::uint64_t position, std::uint64_t length) noexcept;

// A chunk of `bytes` from the chunk allocator, counted in growvec_used_bytes().
// Ends the process when no memory can be had.
void* allocate_chunk(std::size_t alignment, std::size_t bytes, bool zeroed) noexcept;
void free_chunk(void* chunk, std::size_t alignment, std::size_t bytes) noexcept;

}  // namespace growvec_detail

// T must be trivially copyable: elements are moved with memcpy and their bytes
// are the on-disk form. `Align` is the chunk alignment (at least alignof(T)).
template <class T, std::size_t N, std::size_t Align = alignof(T)>
class GrowVec {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(N > 0);
  static_assert(Align >= alignof(T) && (Align & (Align - 1)) == 0);

 public:
  using value_type = T;
  static constexpr std::size_t kChunkElements = N;
  static constexpr std::size_t kChunkBytes = N * sizeof(T);
  static constexpr std::size_t kAlignment = Align;

  GrowVec() = default;
  ~GrowVec() { release(); }
  GrowVec(GrowVec&& other) noexcept
      : chunks_(std::exchange(other.chunks_, {})), tail_(std::exchange(other.tail_, 0)) {}
  GrowVec& operator=(GrowVec&& other) noexcept {
    if (this != &other) {
      release();
      chunks_ = std::exchange(other.chunks_, {});
      tail_ = std::exchange(other.tail_, 0);
    }
    return *this;
  }
  GrowVec(const GrowVec&) = delete;
  GrowVec& operator=(const GrowVec&) = delete;

  // Exactly `n` elements whose content the caller fills (e.g. by a vectored
  // read). Full chunks are not cleared; a partial last chunk is zeroed.
  // `n` must be a size the caller can afford: it is not checked against anything.
  static GrowVec with_length(std::uint64_t n) {
    GrowVec v;
    const std::uint64_t full = n / N;
    const std::uint64_t rest = n % N;
    v.chunks_.reserve(static_cast<std::size_t>(full + (rest != 0 ? 1 : 0)));
    for (std::uint64_t i = 0; i < full; ++i) v.chunks_.push_back(new_chunk(false));
    if (rest != 0) v.chunks_.push_back(new_chunk(true));
    v.tail_ = rest != 0 ? static_cast<std::size_t>(rest) : (full != 0 ? N : 0);
    return v;
  }

  // `n` elements copied from the front of `source`, which is advanced past
  // them. When `source` is too short it is consumed to its end, nothing stays
  // allocated, and the result is GrowVecError::FillWholeBuffer. The length is
  // checked before anything is allocated, so a damaged `n` costs no memory.
  static std::expected<GrowVec, GrowVecError> fill_from_bytes(std::span<const std::uint8_t>& source,
                                                             std::uint64_t n) {
    if (n > source.size() / sizeof(T)) {
      source = source.subspan(source.size());
      return std::unexpected(GrowVecError::FillWholeBuffer);
    }
    GrowVec v = with_length(n);
    for (std::size_t c = 0; c < v.chunks_.size(); ++c) {
      const std::size_t bytes = v.occupied_bytes(c);
      std::memcpy(v.chunks_[c], source.data(), bytes);
      source = source.subspan(bytes);
    }
    return v;
  }

  std::uint64_t length() const {
    return chunks_.empty() ? 0 : static_cast<std::uint64_t>(chunks_.size() - 1) * N + tail_;
  }
  bool empty() const { return chunks_.empty(); }
  std::uint64_t byte_size() const { return length() * sizeof(T); }

  void push(const T& value) {
    if (chunks_.empty() || tail_ == N) {
      chunks_.push_back(new_chunk(true));
      tail_ = 0;
    }
    chunks_.back()[tail_] = value;
    ++tail_;
  }

  // Inserts before `position` (position <= length, else the process ends).
  // Costs one chunk-sized move per chunk from the position's chunk on.
  void insert(std::uint64_t position, const T& value) {
    const std::uint64_t old_length = length();
    if (position > old_length) growvec_detail::insertion_past_end(position, old_length);
    const T copy = value;  // `value` may live inside this array
    push(copy);
    if (position == old_length) return;
    std::size_t c = static_cast<std::size_t>(position / N);
    const std::size_t s = static_cast<std::size_t>(position % N);
    // Each chunk hands its last slot to the next one; the last chunk is
    // shifted whole, its slots past the tail being scratch.
    T carry = chunks_[c][N - 1];
    std::memmove(chunks_[c] + s + 1, chunks_[c] + s, (N - 1 - s) * sizeof(T));
    chunks_[c][s] = copy;
    for (++c; c < chunks_.size(); ++c) {
      T* chunk = chunks_[c];
      const T next = chunk[N - 1];
      std::memmove(chunk + 1, chunk, (N - 1) * sizeof(T));
      chunk[0] = carry;
      carry = next;
    }
  }

  // Removes the element at `position` (< length, else the process ends) and
  // closes the gap.
  void remove(std::uint64_t position) {
    const std::uint64_t len = length();
    if (position >= len) growvec_detail::removal_past_end(position, len);
    const std::size_t first = static_cast<std::size_t>(position / N);
    const std::size_t last = chunks_.size() - 1;
    for (std::size_t c = first; c <= last; ++c) {
      T* chunk = chunks_[c];
      const std::size_t from = c == first ? static_cast<std::size_t>(position % N) : 0;
      const std::size_t end = c == last ? tail_ : N;
      if (end > from + 1) std::memmove(chunk + from, chunk + from + 1, (end - from - 1) * sizeof(T));
      if (c != last) chunk[N - 1] = chunks_[c + 1][0];
    }
    shorten_by_one();
  }

  // Swap-remove: the last element overwrites the one at `position`
  // (< length, else the process ends) and the array shrinks by one.
  void pop_last_into(std::uint64_t position) {
    const std::uint64_t len = length();
    if (position >= len) growvec_detail::removal_past_end(position, len);
    if (position != len - 1) get_mut(position) = get(len - 1);
    shorten_by_one();
  }

  // Element `i`; an index at or past the length ends the process.
  const T& get(std::uint64_t i) const {
    if (i >= length()) growvec_detail::index_out_of_bounds(i, length());
    return chunks_[static_cast<std::size_t>(i / N)][i % N];
  }
  T& get_mut(std::uint64_t i) {
    if (i >= length()) growvec_detail::index_out_of_bounds(i, length());
    return chunks_[static_cast<std::size_t>(i / N)][i % N];
  }

  // Forward iteration in index order: for (const T& e : vec).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return chunks_[chunk_][slot_]; }
    pointer operator->() const { return &chunks_[chunk_][slot_]; }
    const_iterator& operator++() {
      --remaining_;
      if (++slot_ == N) {
        slot_ = 0;
        ++chunk_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const { return remaining_ == other.remaining_; }
    bool operator==(std::default_sentinel_t) const { return remaining_ == 0; }

   private:
    friend class GrowVec;
    const_iterator(T* const* chunks, std::uint64_t remaining) : chunks_(chunks), remaining_(remaining) {}
    T* const* chunks_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t slot_ = 0;
    std::uint64_t remaining_ = 0;
  };

  const_iterator begin() const { return const_iterator(chunks_.data(), length()); }
  const_iterator end() const { return const_iterator(chunks_.data(), 0); }

  // A contiguous copy of all elements.
  std::vector<T> to_flat_array() const {
    std::vector<T> out(static_cast<std::size_t>(length()));
    std::size_t at = 0;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::size_t count = c + 1 == chunks_.size() ? tail_ : N;
      std::memcpy(out.data() + at, chunks_[c], count * sizeof(T));
      at += count;
    }
    return out;
  }

  // Appends the occupied bytes of the chunks to `out` as iovecs, passing over
  // the first `skip` bytes (which is reduced by what was passed over) and
  // stopping once `out` holds `limit` entries. The addresses are writable;
  // a writer must not change the array while they are in use.
  void append_segments(std::vector<iovec>& out, std::uint64_t& skip, std::size_t limit) const {
    for (std::size_t c = 0; c < chunks_.size() && out.size() < limit; ++c) {
      const std::size_t bytes = occupied_bytes(c);
      if (skip >= bytes) {
        skip -= bytes;
        continue;
      }
      out.push_back(iovec{reinterpret_cast<std::uint8_t*>(chunks_[c]) + skip, bytes - static_cast<std::size_t>(skip)});
      skip = 0;
    }
  }

  // Frees every chunk and the chunk table; the array is empty afterwards.
  void release() noexcept {
    for (T* chunk : chunks_) growvec_detail::free_chunk(chunk, Align, kChunkBytes);
    std::vector<T*>().swap(chunks_);
    tail_ = 0;
  }

  std::size_t chunk_count() const { return chunks_.size(); }
  std::size_t tail() const { return tail_; }
  // Slot `slot` (< N) of chunk `c` (< chunk_count()), scratch slots included.
  const T& chunk_slot(std::size_t c, std::size_t slot) const {
    if (c >= chunks_.size() || slot >= N) growvec_detail::index_out_of_bounds(c * N + slot, chunks_.size() * N);
    return chunks_[c][slot];
  }

 private:
  static T* new_chunk(bool zeroed) {
    return std::launder(static_cast<T*>(growvec_detail::allocate_chunk(Align, kChunkBytes, zeroed)));
  }

  std::size_t occupied_bytes(std::size_t c) const {
    return (c + 1 == chunks_.size() ? tail_ : N) * sizeof(T);
  }

  void shorten_by_one() {
    if (--tail_ == 0) {
      growvec_detail::free_chunk(chunks_.back(), Align, kChunkBytes);
      chunks_.pop_back();
      tail_ = chunks_.empty() ? 0 : N;
    }
  }

  std::vector<T*> chunks_;  // chunk table; only the addresses move when it grows
  std::size_t tail_ = 0;
};

// The iovecs of several arrays taken as one byte stream (all of the first
// array, then all of the second, ...), from byte `skip`, at most `limit`.
template <class... Arrays>
std::vector<iovec> growvec_segments(std::uint64_t skip, std::size_t limit, const Arrays&... arrays) {
  std::vector<iovec> out;
  (arrays.append_segments(out, skip, limit), ...);
  return out;
}

// The most iovecs the engine hands to one vectored call.
inline constexpr std::size_t kMaxIoSegments = 1024;

}  // namespace vossel::base
