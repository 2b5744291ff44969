#include "inotify_records.hpp"

#include <sys/inotify.h>

#include <cstring>

namespace tw2::file_events {

bool for_each_inotify_record(std::span<const char> bytes,
                             const std::function<void(const InotifyRecord&)>& visit) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    if (left < sizeof(inotify_event)) return false;
    // Copied out because a record following an odd-length name need not be aligned.
    inotify_event header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    if (header.len > left - sizeof header) return false;
    const char* name = bytes.data() + offset + sizeof header;
    // The name is padded with NULs up to `len`; it may fill `len` exactly.
    InotifyRecord record{header.wd, header.mask, header.cookie,
                         std::string_view(name, ::strnlen(name, header.len))};
    visit(record);
    offset += sizeof header + header.len;
  }
  return true;
}

}  // namespace tw2::file_events
