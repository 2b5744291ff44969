#include "vossel/error_set/error_record.hpp"

#include <cstring>
#include <limits>
#include <utility>

namespace vossel::error_set {

ErrorRecord make_error_record(std::int32_t code, std::string display, const Trace& trace) {
  ErrorRecord record = kEmptyErrorRecord;
  record.code = code;
  record.message = into_nul_terminated_string(std::move(display));
  const std::size_t count = trace.locations.size();
  if (count == 0) return record;
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(FrameRecord)) detail::interface_capacity_overflow();
  auto* frames = static_cast<FrameRecord*>(allocate_interface_buffer(count * sizeof(FrameRecord)));
  for (std::size_t i = 0; i < count; ++i) {
    const Location& location = trace.locations[i];
    const char* file = location.file == nullptr ? "" : location.file;
    const InterfaceText file_text = copy_to_nul_terminated_string(std::string_view(file, std::strlen(file)));
    InterfaceText context_text{nullptr, 0};
    if (location.context) context_text = copy_to_nul_terminated_string(std::string_view(*location.context));
    frames[i] =
        FrameRecord{file_text.ptr, file_text.len, location.line, location.column, context_text.ptr, context_text.len};
  }
  record.frames = frames;
  record.frame_count = count;
  return record;
}

void free_error_record(ErrorRecord& record) noexcept {
  free_nul_terminated_string(record.message);
  if (record.frames != nullptr) {
    for (std::size_t i = 0; i < record.frame_count; ++i) {
      FrameRecord& frame = record.frames[i];
      InterfaceText file{frame.file, frame.file_len};
      InterfaceText context{frame.context, frame.context_len};
      free_nul_terminated_string(file);
      free_nul_terminated_string(context);
    }
    release_interface_buffer(record.frames, record.frame_count * sizeof(FrameRecord));
  }
  record = kEmptyErrorRecord;
}

extern "C" void vossel_free_error_record(ErrorRecord* record) {
  if (record != nullptr) free_error_record(*record);
}

}  // namespace vossel::error_set
