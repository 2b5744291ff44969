#pragma once
// The call-error record: how the outcome of a client call crosses the engine's
// client interface. It carries the kind's code (0 for success, -1 for
// `Internal`), the message and the trace locations, oldest first, all in
// interface texts and buffers (interface_text.hpp). The caller of a client
// call owns the record and everything it points to and releases it with
// `free_error_record`.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vossel/error_set/dyn_error.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/error_set/interface_text.hpp"
#include "vossel/error_set/traced_error.hpp"

namespace vossel::error_set {

// A counted array of interface records: `ptr` holds exactly `len` contiguous
// elements in one interface buffer of len * sizeof(T) bytes; {nullptr, 0}
// when empty.
template <class T>
struct VosselArray {
  T* ptr;
  std::uint64_t len;
};

extern "C" {

// One trace location, 40 bytes. `file` and `message` are interface texts split
// into pointer and length; a missing or empty text is null with 0.
struct VosselTraceLocation {
  char* file;
  std::uint64_t file_len;
  std::uint32_t line;
  std::uint32_t column;
  char* message;
  std::uint64_t message_len;
};

// The outcome of a client call. Success: code 0, null message, no locations.
struct VosselCallError {
  std::int32_t code;
  InterfaceText message;
  VosselArray<VosselTraceLocation> locations;
};

// Releases everything `record` owns (see `free_error_record`); for clients in C.
void vossel_free_error_record(VosselCallError* record);

}  // extern "C"

static_assert(sizeof(void*) != 8 || sizeof(VosselTraceLocation) == 40, "trace locations are 40 bytes");
static_assert(sizeof(void*) != 8 || offsetof(VosselTraceLocation, file_len) == 8);
static_assert(sizeof(void*) != 8 || offsetof(VosselTraceLocation, line) == 16);
static_assert(sizeof(void*) != 8 || offsetof(VosselTraceLocation, column) == 20);
static_assert(sizeof(void*) != 8 || offsetof(VosselTraceLocation, message) == 24);
static_assert(sizeof(void*) != 8 || offsetof(VosselTraceLocation, message_len) == 32);
static_assert(sizeof(void*) != 8 || offsetof(VosselCallError, message) == 8);
static_assert(sizeof(void*) != 8 || offsetof(VosselCallError, locations) == 24);
static_assert(sizeof(void*) != 8 || sizeof(VosselCallError) == 40);

// The record of a successful call: code 0, nothing allocated.
inline constexpr VosselCallError kEmptyErrorRecord{0, InterfaceText{nullptr, 0},
                                                   VosselArray<VosselTraceLocation>{nullptr, 0}};

// One location record per element of `locations`, in the same order: file and
// present, non-empty message copied into fresh interface texts, line and column
// as they are. The caller owns the texts in the list (hand the list to
// `into_location_array` or release each element with `release_trace_location`).
std::vector<VosselTraceLocation> build_interface_record_array(std::span<const Location> locations);

// Moves `list` into an array buffer of exactly its length; an empty list gives
// {nullptr, 0}. `list` is left empty.
VosselArray<VosselTraceLocation> into_location_array(std::vector<VosselTraceLocation>&& list);

// A record with `code`, `message` moved into an interface text (empty: null)
// and the locations of `trace`, oldest first.
VosselCallError make_error_record(std::int32_t code, std::string message, const Trace& trace);

// The record for an error-set value: the code from the set's table, its
// message and its trace locations. The value is only read; its owner keeps it.
template <AnyErrorSet Set>
VosselCallError make_error_record(const Set& error) {
  return make_error_record(error.code(), error.display(), error.trace());
}

// Frees the file and message texts of `location` (each only when not null) and
// clears both pointers and lengths.
void release_trace_location(VosselTraceLocation& location) noexcept;

// Releases every element, then the array buffer; leaves `array` as {nullptr, 0}.
// A null pointer or a length of 0 owns no buffer: nothing is freed. A length
// whose byte size passes the signed 64-bit range ends the process ("layout
// overflow in VosselArray<T>::drop") before any element is touched.
void release_location_array(VosselArray<VosselTraceLocation>& array) noexcept;

// Releases the message and the locations, and leaves `record` as the success
// record; a second call does nothing.
void free_error_record(VosselCallError& record) noexcept;

// The message of any displayable value as an interface text (null pointer and
// length 0 when the message is empty).
template <class T>
  requires requires(const T& value) {
    { value.display() } -> std::convertible_to<std::string>;
  }
InterfaceText dyn_display_to_string(const T& value) {
  return into_nul_terminated_string(std::string(value.display()));
}

}  // namespace vossel::error_set
