#pragma once
// Decoder of the byte stream read from an inotify descriptor.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace tw2::file_events {

struct InotifyRecord {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string_view name;  // points into the buffer; empty for the watched folder itself
};

// Calls `visit` for each whole record of `bytes`, in order. Returns false
// when the buffer ends inside a record (its header or its name); the records
// before it have been visited and the rest is ignored.
bool for_each_inotify_record(std::span<const char> bytes,
                             const std::function<void(const InotifyRecord&)>& visit);

}  // namespace tw2::file_events
