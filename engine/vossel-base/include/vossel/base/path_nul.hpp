#pragma once
// The system reads a path only up to its first NUL, so a path holding one
// names another file than the caller meant: callers refuse it before any
// system call.

#include <filesystem>
#include <string>

namespace vossel::base {

inline bool path_has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace vossel::base
