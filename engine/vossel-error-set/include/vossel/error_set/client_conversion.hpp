#pragma once
// Conversions into the client interface's plain forms shared by the storage
// calls of the client interface and the desktop back end: a storage outcome
// as an error record, and a list of texts as an array of interface texts.

#include <cstddef>
#include <span>
#include <string_view>

#include "vossel/error_set/error_record.hpp"
#include "vossel/error_set/error_sets.hpp"
#include "vossel/error_set/interface_text.hpp"

namespace vossel::error_set {

extern "C" {

// A contiguous array of interface texts; {nullptr, 0} when empty. The receiver
// owns the array and every text in it.
struct InterfaceTextArray {
  InterfaceText* texts;
  std::size_t count;
};

// Releases `array` (see `free_interface_text_array`); for clients in C.
void vossel_free_interface_text_array(InterfaceTextArray* array);

}  // extern "C"

// The outcome of a storage call as a call-error record: the success record (code 0)
// when `error` is null, else the member's code, the display text and the
// frames. `error` is only read.
VosselCallError storage_result_to_error_record(const StorageError* error);

// Copies `count` slices into a new array of interface texts, in order; an empty
// slice gives {nullptr, 0}. A null `texts` counts as empty whatever `count`
// says; an empty list gives {nullptr, 0} and allocates nothing. A count whose
// byte size cannot be represented ends the process ("capacity overflow").
InterfaceTextArray copy_texts_to_interface_array(const TextSlice* texts, std::size_t count);
InterfaceTextArray copy_texts_to_interface_array(std::span<const std::string_view> texts);

// Releases every text and the array, and leaves `array` as {nullptr, 0}. A
// null pointer or a count of 0 owns no buffer: nothing is freed. A count
// whose byte size passes the signed 64-bit range ends the process ("layout
// overflow in VosselArray<T>::drop") before any text is touched.
void free_interface_text_array(InterfaceTextArray& array) noexcept;

}  // namespace vossel::error_set
