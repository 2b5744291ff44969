#include "vossel/interface/interface_array.hpp"

#include <new>

#include "vossel/error_set/client_conversion.hpp"

namespace vossel::interface {

VosselArray<VosselString> copy_string_array(const std::vector<std::string_view>& texts) {
  // Both forms are one buffer of exactly `count` texts, released the same way.
  const error_set::InterfaceTextArray copied = error_set::copy_texts_to_interface_array(texts);
  return VosselArray<VosselString>{copied.texts, copied.count};
}

void release_owned_parts(VosselString& text) noexcept { free_nul_terminated_string(text); }

void release_owned_parts(VosselTraceLocation& frame) noexcept { error_set::release_trace_location(frame); }

void release_owned_parts(VosselBytes& bytes) noexcept {
  if (bytes.ptr != nullptr && bytes.len != 0)
    error_set::release_interface_buffer(bytes.ptr, static_cast<std::size_t>(bytes.len));
  bytes = VosselBytes{nullptr, 0};
}

void release_owned_parts(VosselMetadataValue& value) noexcept {
  if (value.tag >= 1 && value.tag <= 5) return;
  if (value.tag == 6) {
    release_owned_parts(value.text);
  } else {
    release_owned_parts(value.bytes);
  }
}

void release_owned_parts(VosselMetadataEntry& entry) noexcept {
  release_owned_parts(entry.key);
  release_owned_parts(entry.value);
}

void release_owned_parts(VosselTextsAndIdsRecord& record) noexcept {
  release_owned_parts(record.first);
  release_owned_parts(record.second);
  release_vossel_array(record.texts);
  release_vossel_array(record.ids);
}

BoxedStringArray box_string_array(VosselArray<VosselString> array) {
  return new VosselArray<VosselString>(array);
}

void release_boxed_string_array(BoxedStringArray& box) noexcept {
  if (box == nullptr) return;
  release_vossel_array(*box);
  delete box;
  box = nullptr;
}

}  // namespace vossel::interface
