/*
 * Supplies the vector code with its fatal exits and its chunk memory. Failed bounds checks format
 * a message on the stack and end in one abort path, so callers get no error to handle. Chunks come
 * from one allocator, and a shared counter follows the bytes held.
 */
#include "vossel/base/growvec.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vossel/base/allocator.hpp"

namespace vossel::base {

std::string_view growvec_error_message(GrowVecError error) {
  switch (error) {
    case GrowVecError::FillWholeBuffer:
      return "failed to fill whole buffer";
  }
  return "failed to fill whole buffer";
}

namespace growvec_detail {

void fatal(std::string_view message) noexcept {
  // Plain write(2): the failure may be an allocation failure, so nothing here allocates.
  [[maybe_unused]] auto a = ::write(2, message.data(), message.size());
  [[maybe_unused]] auto b = ::write(2, "\n", 1);
  std::abort();
}

namespace {
[[noreturn]] void fatal_with_two(const char* format, std::uint64_t first, std::uint64_t second) noexcept {
  // The formats passed in stay below 160 bytes even with two 20-digit numbers, so n does not run
  // past the buffer. A negative n gives an empty message.
  char text[160];
  const int n = std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(first),
                              static_cast<unsigned long long>(second));
  fatal(std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
}
}  // namespace

void index_out_of_bounds(std::uint64_t index, std::uint64_t length) noexcept {
  // Length goes first because this format names len before the index.
  fatal_with_two("index out of bounds: the len is %llu but the index is %llu", length, index);
}

void insertion_past_end(std::uint64_t position, std::uint64_t length) noexcept {
  fatal_with_two("insertion index (is %llu) should be <= len (is %llu)", position, length);
}

void removal_past_end(std::uint64_t position, std::uint64_t length) noexcept {
  fatal_with_two("removal index (is %llu) should be < len (is %llu)", position, length);
}

void* allocate_chunk(std::size_t alignment, std::size_t bytes, bool zeroed) noexcept {
  Allocator& allocator = chunk_allocator();
  void* chunk = zeroed ? allocator.allocate_zeroed(alignment, bytes) : allocator.allocate(alignment, bytes);
  if (chunk == nullptr) fatal("Unable to allocate memory for heap boxed item");
  // Counted only after the null check; relaxed order is enough for a plain total.
  growvec_used_bytes().fetch_add(bytes, std::memory_order_relaxed);
  return chunk;
}

// bytes must equal the size given at allocation, or the shared count drifts.
void free_chunk(void* chunk, std::size_t alignment, std::size_t bytes) noexcept {
  growvec_used_bytes().fetch_sub(bytes, std::memory_order_relaxed);
  chunk_allocator().free(chunk, alignment, bytes);
}

}  // namespace growvec_detail
}  // namespace vossel::base
