#pragma once
// Text helpers shared by the path rules of this library (private header).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tw2::vcs::detail {

// `bytes` as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// A path as text for messages.
inline std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The components of a "/"-separated path: "/" first for an absolute path, then
// the names. Empty pieces and "." are skipped, except a leading "." of a
// relative path, which stays as a component of its own. Views into `path`.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace tw2::vcs::detail
