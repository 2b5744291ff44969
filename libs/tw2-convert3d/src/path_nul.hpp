#pragma once
// The system's calls end a file name at its first NUL byte, so a path holding
// one would open another file: the part before the NUL.

#include <filesystem>

namespace tw2::convert3d {

inline bool holds_nul(const std::filesystem::path& p) {
  return p.native().find('\0') != std::filesystem::path::string_type::npos;
}

}  // namespace tw2::convert3d
