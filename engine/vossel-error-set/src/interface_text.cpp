/*
 * Allocates and releases the buffers that cross the C interface, and converts strings to and from
 * terminated texts on top of them. Two process-wide counters follow each buffer, and release
 * subtracts the size it is given, so that size must equal the one used at allocation. A text
 * stores its length without the terminator while its buffer holds one byte more; copying and
 * freeing both apply that rule. Empty text has no buffer at all and is a null pointer with length
 * 0.
 */
#include "vossel/error_set/interface_text.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vossel/error_set/interface_text_utf8.hpp"

namespace vossel::error_set {
namespace {

// Relaxed order is enough because the counters publish no other data. The two are updated
// separately, so a reading taken during another thread's call may catch one without the other.
std::atomic<std::uint64_t> g_live_buffers{0};
std::atomic<std::uint64_t> g_live_bytes{0};

}  // namespace

namespace detail {

void interface_allocation_failed(std::size_t size) noexcept {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
  std::fflush(stderr);
  std::abort();
}

void interface_capacity_overflow() noexcept {
  std::fputs("capacity overflow\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void interface_layout_overflow() noexcept {
  std::fputs("layout overflow in VosselArray<T>::drop\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

void* allocate_interface_buffer(std::size_t size) {
  // Through the global operator new, which the engine's program routes to the
  // engine allocator; nothrow, so exhaustion ends the process here instead of
  // unwinding through a C caller.
  void* buffer = ::operator new(size == 0 ? 1 : size, std::nothrow);
  if (buffer == nullptr) detail::interface_allocation_failed(size);
  // A request for 0 bytes still obtains one byte, yet counts as one buffer of 0 bytes.
  g_live_buffers.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(size, std::memory_order_relaxed);
  return buffer;
}

void release_interface_buffer(void* buffer, std::size_t size) noexcept {
  if (buffer == nullptr) return;
  g_live_buffers.fetch_sub(1, std::memory_order_relaxed);
  g_live_bytes.fetch_sub(size, std::memory_order_relaxed);
  ::operator delete(buffer, size == 0 ? 1 : size);
}

InterfaceBufferStats interface_buffer_stats() {
  return InterfaceBufferStats{g_live_buffers.load(std::memory_order_relaxed),
                              g_live_bytes.load(std::memory_order_relaxed)};
}

InterfaceText copy_to_nul_terminated_string(TextSlice slice) {
  if (slice.ptr == nullptr || slice.len == 0) return InterfaceText{nullptr, 0};
  // Adding the terminator to this length would wrap to 0.
  if (slice.len == static_cast<std::size_t>(-1)) detail::interface_capacity_overflow();
  auto* buffer = static_cast<char*>(allocate_interface_buffer(slice.len + 1));
  std::memcpy(buffer, slice.ptr, slice.len);
  buffer[slice.len] = '\0';
  return InterfaceText{buffer, slice.len};
}

InterfaceText copy_to_nul_terminated_string(std::string_view text) {
  return copy_to_nul_terminated_string(TextSlice{text.data(), text.size()});
}

InterfaceText into_nul_terminated_string(std::string&& owned) {
  InterfaceText text = copy_to_nul_terminated_string(std::string_view(owned));
  // Swapping with a temporary gives the storage back at once, where clear() could keep the
  // capacity.
  std::string().swap(owned);
  return text;
}

std::optional<std::string> take_nul_terminated_string(InterfaceText& text) {
  std::optional<std::string> out;
  if (text.ptr != nullptr && text.len != 0) out = decode_utf8_lossy(std::string_view(text.ptr, text.len));
  free_nul_terminated_string(text);
  return out;
}

void free_nul_terminated_string(InterfaceText& text) noexcept {
  // Unlike in location arrays, a non-null pointer with length 0 stands for a real one-byte buffer
  // here.
  if (text.ptr != nullptr) release_interface_buffer(text.ptr, text.len + 1);
  text = InterfaceText{nullptr, 0};
}

extern "C" void vossel_free_nul_terminated_string(InterfaceText* text) {
  if (text != nullptr) free_nul_terminated_string(*text);
}

}  // namespace vossel::error_set
