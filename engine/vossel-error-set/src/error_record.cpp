/*
 * Turns an error code, a message and a trace into a C-layout record, and releases such records
 * again. Building goes from the trace to a temporary vector and then to one exact-size interface
 * buffer, and ownership of the texts moves along with the raw bytes. Releasing walks the same
 * structure: the texts of each location first, then the array that holds them. Buffer sizes are
 * recomputed from the stored lengths, so a holder of the record must leave those lengths
 * unchanged.
 */
#include "vossel/error_set/error_record.hpp"

#include <cstring>
#include <limits>
#include <utility>

namespace vossel::error_set {
namespace {

// Largest element count whose byte size still fits a signed 64-bit value, so the size computed on
// release cannot wrap.
constexpr std::uint64_t kMaxLocations =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(VosselTraceLocation);

}  // namespace

// The returned elements own raw buffers that the vector's destructor does not free, so the result
// has to go on to into_location_array.
std::vector<VosselTraceLocation> build_interface_record_array(std::span<const Location> locations) {
  std::vector<VosselTraceLocation> list;
  list.reserve(locations.size());
  for (const Location& location : locations) {
    const char* file = location.file == nullptr ? "" : location.file;
    const InterfaceText file_text = copy_to_nul_terminated_string(std::string_view(file, std::strlen(file)));
    InterfaceText message_text{nullptr, 0};
    // An absent context and an empty one both end up as a null pointer with length 0.
    if (location.context) message_text = copy_to_nul_terminated_string(std::string_view(*location.context));
    list.push_back(VosselTraceLocation{file_text.ptr, file_text.len, location.line, location.column,
                                       message_text.ptr, message_text.len});
  }
  return list;
}

VosselArray<VosselTraceLocation> into_location_array(std::vector<VosselTraceLocation>&& list) {
  const std::size_t count = list.size();
  if (count == 0) return VosselArray<VosselTraceLocation>{nullptr, 0};
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(VosselTraceLocation)) {
    detail::interface_capacity_overflow();
  }
  auto* elements = static_cast<VosselTraceLocation*>(allocate_interface_buffer(count * sizeof(VosselTraceLocation)));
  // A bytewise copy duplicates the text pointers, so for a moment both the list and the new array
  // refer to the same texts.
  std::memcpy(elements, list.data(), count * sizeof(VosselTraceLocation));
  // The texts now belong to the array; the list must not release them.
  list.clear();
  list.shrink_to_fit();
  return VosselArray<VosselTraceLocation>{elements, count};
}

VosselCallError make_error_record(std::int32_t code, std::string message, const Trace& trace) {
  VosselCallError record = kEmptyErrorRecord;
  record.code = code;
  std::vector<VosselTraceLocation> list = build_interface_record_array(trace.locations);
  record.message = into_nul_terminated_string(std::move(message));
  record.locations = into_location_array(std::move(list));
  return record;
}

// Rebuilds the pointer and length pairs because the free function derives the buffer size from the
// length.
void release_trace_location(VosselTraceLocation& location) noexcept {
  InterfaceText file{location.file, location.file_len};
  InterfaceText message{location.message, location.message_len};
  free_nul_terminated_string(file);
  free_nul_terminated_string(message);
  location.file = nullptr;
  location.file_len = 0;
  location.message = nullptr;
  location.message_len = 0;
}

void release_location_array(VosselArray<VosselTraceLocation>& array) noexcept {
  // A non-null pointer with length 0 is a dangling placeholder: no buffer.
  if (array.ptr != nullptr && array.len != 0) {
    // Checked before any element is visited: such a length reaches past
    // every buffer that was ever made.
    if (array.len > kMaxLocations) detail::interface_layout_overflow();
    for (std::uint64_t i = 0; i < array.len; ++i) release_trace_location(array.ptr[i]);
    release_interface_buffer(array.ptr, array.len * sizeof(VosselTraceLocation));
  }
  array = VosselArray<VosselTraceLocation>{nullptr, 0};
}

// Only this struct is reset; a bytewise copy of it made earlier keeps pointers to released
// buffers.
void free_error_record(VosselCallError& record) noexcept {
  free_nul_terminated_string(record.message);
  release_location_array(record.locations);
  record = kEmptyErrorRecord;
}

extern "C" void vossel_free_error_record(VosselCallError* record) {
  if (record != nullptr) free_error_record(*record);
}

}  // namespace vossel::error_set
