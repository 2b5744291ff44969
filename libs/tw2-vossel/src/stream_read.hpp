#pragma once
// Reading an opened file stream to its end without exceptions.

#include <istream>
#include <optional>
#include <string>

namespace tw2::vossel {

// The rest of `in`, or none when a read fails (a folder in the file's place,
// an I/O error). Reads through `read`, not the stream buffer's iterators,
// which throw on such a failure.
inline std::optional<std::string> read_stream_to_end(std::istream& in) {
  std::string bytes;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer), in.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace tw2::vossel
