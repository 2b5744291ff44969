#pragma once
// The carriers of the engine's public interface: owned text (`VosselString`,
// a NUL-terminated buffer of exactly len + 1 bytes, null when empty) and owned
// sequences (`VosselArray<T>`, exactly len elements in one buffer, no spare
// capacity). Every record owns the buffers it points to; releasing a record
// releases them, and release is idempotent: afterwards every pointer is null
// and every length 0.
//
// All buffers come from the interface allocator (error_set/interface_text.hpp),
// so sender and receiver use the same one. A failed allocation ends the
// process. No internal locking: a record has one holder at a time and moves
// between threads only with its ownership.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vossel/error_set/error_record.hpp"
#include "vossel/error_set/interface_text.hpp"

namespace vossel::interface {

// Owned interface text. Field names of the C layout: `ptr` (data) and `len`.
using VosselString = error_set::InterfaceText;
using error_set::copy_to_nul_terminated_string;
using error_set::free_nul_terminated_string;
using error_set::into_nul_terminated_string;
using error_set::take_nul_terminated_string;
using error_set::VosselArray;
using error_set::VosselTraceLocation;

using Id16 = std::array<std::uint8_t, 16>;

// A 32-byte content hash followed by a 16-byte identifier, as it crosses the
// interface (alignment 1).
struct VosselAddress {
  std::uint8_t hash[32];
  std::uint8_t id[16];
};
static_assert(sizeof(VosselAddress) == 48 && alignof(VosselAddress) == 1);

// Raw bytes without terminator: storage of exactly `len` bytes, freed only
// when both `ptr` and `len` are non-zero.
struct VosselBytes {
  std::uint8_t* ptr;
  std::uint64_t len;
};

// A metadata value: the tag of the metadata blob's value types, then its
// payload. Tags 1 to 5 are inline and own nothing; tag 6 owns `text`; every
// other tag (255, bytes, among them) owns `bytes`.
struct VosselMetadataValue {
  std::uint32_t tag;
  union {
    VosselAddress address;  // 1
    bool flag;              // 2
    std::uint8_t id[16];    // 3
    std::uint8_t hash[32];  // 4
    std::uint64_t number;   // 5
    VosselString text;      // 6
    VosselBytes bytes;      // anything else
  };
};

// One metadata entry of an argument record or of event kind 149: a leading
// 64-bit field the carrying record defines, the key, the value.
struct VosselMetadataEntry {
  std::uint64_t leading;
  VosselString key;
  VosselMetadataValue value;
};

// The four-part record of the service-process link: two texts, a list of
// texts and a list of identifiers.
struct VosselTextsAndIdsRecord {
  VosselString first;
  VosselString second;
  VosselArray<VosselString> texts;
  VosselArray<Id16> ids;
};

// --- Building -------------------------------------------------------------

// Moves `list` into an array of exactly its length (a reallocation to
// len * sizeof(T) bytes); an empty list gives {nullptr, 0}. The elements' owned
// parts move with them; `list` is left empty.
template <class T>
VosselArray<T> into_vossel_array(std::vector<T>&& list) {
  static_assert(std::is_trivially_copyable_v<T>, "interface records are plain data");
  const std::size_t count = list.size();
  if (count == 0) return VosselArray<T>{nullptr, 0};
  if (count > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(T))
    error_set::detail::interface_layout_overflow();
  auto* items = static_cast<T*>(error_set::allocate_interface_buffer(count * sizeof(T)));
  std::memcpy(static_cast<void*>(items), list.data(), count * sizeof(T));
  list.clear();
  list.shrink_to_fit();
  return VosselArray<T>{items, count};
}

// A new interface text holding a copy of each of `texts`, in order
// (`copy_texts_to_interface_array` in the array form of this interface).
VosselArray<VosselString> copy_string_array(const std::vector<std::string_view>& texts);

// --- Releasing ------------------------------------------------------------
// One overload per element type that owns something; types without owned
// parts release nothing per element.

void release_owned_parts(VosselString& text) noexcept;
void release_owned_parts(VosselTraceLocation& frame) noexcept;
void release_owned_parts(VosselBytes& bytes) noexcept;
void release_owned_parts(VosselMetadataValue& value) noexcept;
void release_owned_parts(VosselMetadataEntry& entry) noexcept;
void release_owned_parts(VosselTextsAndIdsRecord& record) noexcept;

template <class T>
concept OwnsParts = requires(T& element) { release_owned_parts(element); };

// Releases `array`: nothing at all when `ptr` is null or `len` is 0; else the
// owned parts of every element in order, then the buffer. A `len` whose byte
// size is beyond the signed 64-bit range stops the process with "layout
// overflow in VosselArray<T>::drop" before anything is touched.
template <class T>
void release_vossel_array(VosselArray<T>& array) noexcept {
  if (array.ptr == nullptr || array.len == 0) {
    array = VosselArray<T>{nullptr, 0};
    return;
  }
  if (array.len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(T))
    error_set::detail::interface_layout_overflow();
  if constexpr (OwnsParts<T>) {
    for (std::uint64_t i = 0; i < array.len; ++i) release_owned_parts(array.ptr[i]);
  }
  error_set::release_interface_buffer(array.ptr, static_cast<std::size_t>(array.len * sizeof(T)));
  array = VosselArray<T>{nullptr, 0};
}

// A heap cell holding a string array. Releasing the box releases the array,
// then the cell; null does nothing.
using BoxedStringArray = VosselArray<VosselString>*;
BoxedStringArray box_string_array(VosselArray<VosselString> array);
void release_boxed_string_array(BoxedStringArray& box) noexcept;

}  // namespace vossel::interface
