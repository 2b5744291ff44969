/*
 * Copies error records and lists of text into the interface forms, and gives the array memory
 * back. Both array overloads go through one template, which allocates a buffer of elements and
 * then copies one terminated string into each. The free path takes that apart, strings first and
 * the buffer last, and recomputes the buffer size from the stored count, so the count must come
 * back unchanged.
 */
#include "vossel/error_set/client_conversion.hpp"

#include <limits>

namespace vossel::error_set {
namespace {

// Largest element count whose array size stays representable as an allocation.
constexpr std::size_t kMaxTexts =
    static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(InterfaceText);

template <class Slice>
InterfaceTextArray copy_all(const Slice* texts, std::size_t count) {
  // A null list counts as empty whatever `count` says. The result is null with 0, which the free
  // function passes over.
  if (texts == nullptr || count == 0) return InterfaceTextArray{nullptr, 0};
  // Tested before the multiplication below, since a wrapped product would request a buffer smaller
  // than the loop fills.
  if (count > kMaxTexts) detail::interface_capacity_overflow();
  auto* out = static_cast<InterfaceText*>(allocate_interface_buffer(count * sizeof(InterfaceText)));
  for (std::size_t i = 0; i < count; ++i) out[i] = copy_to_nul_terminated_string(texts[i]);
  return InterfaceTextArray{out, count};
}

}  // namespace

VosselCallError storage_result_to_error_record(const StorageError* error) {
  if (error == nullptr) return kEmptyErrorRecord;
  return make_error_record(*error);
}

InterfaceTextArray copy_texts_to_interface_array(const TextSlice* texts, std::size_t count) {
  return copy_all(texts, count);
}

InterfaceTextArray copy_texts_to_interface_array(std::span<const std::string_view> texts) {
  return copy_all(texts.data(), texts.size());
}

void free_interface_text_array(InterfaceTextArray& array) noexcept {
  // A non-null pointer with count 0 is a dangling placeholder: no buffer.
  if (array.texts != nullptr && array.count != 0) {
    if (array.count > kMaxTexts) detail::interface_layout_overflow();
    // The strings go first because their pointers are stored in the buffer released next.
    for (std::size_t i = 0; i < array.count; ++i) free_nul_terminated_string(array.texts[i]);
    release_interface_buffer(array.texts, array.count * sizeof(InterfaceText));
  }
  // With the caller's array emptied, a second call on the same object does nothing; other copies
  // of the struct are not reset.
  array = InterfaceTextArray{nullptr, 0};
}

extern "C" void vossel_free_interface_text_array(InterfaceTextArray* array) {
  if (array != nullptr) free_interface_text_array(*array);
}

}  // namespace vossel::error_set
