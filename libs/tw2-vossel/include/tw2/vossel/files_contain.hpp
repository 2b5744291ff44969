#pragma once
// Containment of working-copy paths that come from outside (the front end,
// a revert request) before the back end writes or deletes them itself. One
// helper for every write of this layer.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw2::vossel {

// How far links are followed when the result is used.
enum class ContainUse {
  // The target is removed: the last component is not followed (a link is
  // removed as a link), every folder above it is.
  Remove,
  // The target is opened for writing: every component is followed, a
  // dangling link too (the write would create its target).
  Write,
};

// `path` (absolute, or relative to `root`) as the absolute path to act on,
// when it lies strictly below `root`: a relative path with a ".." component
// is refused; an absolute one must lie below `root` after normalising; then
// the real location (links resolved as `use` says) must lie below the real
// location of `root`. The root itself is refused. Failure: a sentence that
// says why, for the caller's message.
std::expected<std::filesystem::path, std::string> contain_in_root(const std::filesystem::path& root,
                                                                  std::string_view path, ContainUse use);

}  // namespace tw2::vossel
