#pragma once
// Interface texts: how texts cross the engine's C-style client interface.
// A text is a buffer of UTF-8 bytes closed by a NUL byte, passed with its
// length (without the NUL). A non-empty text owns a buffer of exactly
// length + 1 bytes; an empty text is always {nullptr, 0} and owns nothing.
//
// Ownership: every buffer handed across the interface (texts, frame arrays,
// text arrays) is obtained from `allocate_interface_buffer` and returned with
// `release_interface_buffer` with the same size; nothing else allocates or
// frees them. The holder of an interface text releases it exactly once, with
// `free_nul_terminated_string` (or `take_nul_terminated_string`). In the
// engine's program the buffers come from the engine allocator, which is the
// program's global operator new.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vossel::error_set {

extern "C" {

// A text as it crosses the interface. Passed by value; the pair owns the buffer.
struct InterfaceText {
  char* ptr;
  std::size_t len;
};

// A borrowed text slice handed into the interface; owns nothing.
struct TextSlice {
  const char* ptr;
  std::size_t len;
};

// Releases `text` (see `free_nul_terminated_string`); for clients in C.
void vossel_free_nul_terminated_string(InterfaceText* text);

}  // extern "C"

// The one allocation function of the interface: `size` bytes (size > 0),
// suitably aligned for any interface record. Running out of memory ends the
// process with "memory allocation of N bytes failed".
void* allocate_interface_buffer(std::size_t size);

// The one free function: `buffer` must come from `allocate_interface_buffer`
// with the same `size`. A null buffer does nothing.
void release_interface_buffer(void* buffer, std::size_t size) noexcept;

// Buffers from `allocate_interface_buffer` not yet released, and their bytes.
// Relaxed counters: a leak check for tests and diagnostics, not a lock.
struct InterfaceBufferStats {
  std::uint64_t live_buffers = 0;
  std::uint64_t live_bytes = 0;
};
InterfaceBufferStats interface_buffer_stats();

// A new interface text with the bytes of `slice`; null pointer or zero length
// gives {nullptr, 0} and allocates nothing.
InterfaceText copy_to_nul_terminated_string(TextSlice slice);
InterfaceText copy_to_nul_terminated_string(std::string_view text);

// As the copy, and releases `owned`'s own storage (it is left empty).
InterfaceText into_nul_terminated_string(std::string&& owned);

// Takes ownership back: nullopt when `text` is null or empty, otherwise its
// bytes decoded as UTF-8 with invalid sequences replaced by U+FFFD. Whenever
// the pointer is not null its length + 1 bytes are released; `text` is left
// as {nullptr, 0}.
std::optional<std::string> take_nul_terminated_string(InterfaceText& text);

// Releases `text`'s length + 1 bytes when its pointer is not null, then sets
// it to {nullptr, 0}, so a second call does nothing.
void free_nul_terminated_string(InterfaceText& text) noexcept;

// The bytes of `text` (without the NUL); empty for {nullptr, 0}.
inline std::string_view view_of(const InterfaceText& text) {
  return text.ptr == nullptr ? std::string_view() : std::string_view(text.ptr, text.len);
}

namespace detail {
// Ends the process with the allocator's report for a failed allocation.
[[noreturn]] void interface_allocation_failed(std::size_t size) noexcept;
// Ends the process for an array whose byte size cannot be represented.
[[noreturn]] void interface_capacity_overflow() noexcept;
// Ends the process for an array handed back for release whose length times
// its element size passes the signed 64-bit range: no buffer of that size
// was ever made, so the record is damaged ("layout overflow in
// VosselArray<T>::drop").
[[noreturn]] void interface_layout_overflow() noexcept;
}  // namespace detail

}  // namespace vossel::error_set
