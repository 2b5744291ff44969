#pragma once

#include <cstdint>

namespace vossel::io {

// How a path is opened. Files an open creates get mode 0666 (less the umask);
// nothing is ever opened for appending.
struct FileOpenOptions {
  std::int32_t custom_flags = 0;  // extra open(2) flags OR-ed in
  bool read = false;
  bool write = false;
  bool create = false;
  bool create_new = false;  // fail when the file exists
  bool truncate = false;

  static FileOpenOptions read_only() { return FileOpenOptions{0, true, false, false, false, false}; }
  static FileOpenOptions read_write() { return FileOpenOptions{0, true, true, false, false, false}; }
  static FileOpenOptions create_truncate() { return FileOpenOptions{0, false, true, true, false, true}; }
};

}  // namespace vossel::io
