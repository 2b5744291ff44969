/*
 * Writes the id's bytes as lower-case hex, high half first, with hyphens before bytes 4, 6, 8 and
 * 10.
 */
#include "tw2/vcs/project_id.hpp"

namespace tw2::vcs {

std::string ProjectId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace tw2::vcs
