#include "vossel/working_copy/link_lookup.hpp"

namespace vossel::working_copy {

std::uint64_t joined_path_length(std::string_view text, char separator, std::uint64_t count) {
  std::uint64_t length = 0;
  std::size_t start = 0;
  // Splitting always yields at least one piece, empty text included.
  for (std::uint64_t piece = 0; piece < count; ++piece) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      length += text.size() - start + 1;
      break;
    }
    length += end - start + 1;
    start = end + 1;
  }
  return length;
}

}  // namespace vossel::working_copy
