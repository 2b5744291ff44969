#include "vossel/path/change_search.hpp"

#include <algorithm>

namespace vossel::path {

bool change_path_lower(std::string_view record, std::string_view directory, SubtreeEdge edge) {
  const std::size_t common = std::min(record.size(), directory.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (record[i] != directory[i]) {
      return static_cast<unsigned char>(record[i]) < static_cast<unsigned char>(directory[i]);
    }
  }
  // A record that is the directory itself or one of its prefixes sorts below.
  if (record.size() <= directory.size()) return true;
  const auto next = static_cast<unsigned char>(record[directory.size()]);
  return edge == SubtreeEdge::Start ? next < '/' : next <= '/';
}

}  // namespace vossel::path
