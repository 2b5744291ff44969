#include "tw2/desktop/dropped_files.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace tw2::desktop {

namespace {

// The path names a regular file by itself: absolute, no "." or ".." to
// resolve, no link as its last component (a link's target is not what the
// user dropped, and may be anywhere).
bool dropped_regular_file(const std::string& text) {
  const std::filesystem::path path(text);
  if (!path.is_absolute() || text.find('\0') != std::string::npos) return false;
  if (std::any_of(path.begin(), path.end(), [](const auto& part) { return part == "." || part == ".."; }))
    return false;
  struct stat info {};
  return ::lstat(text.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

DroppedFiles::Accepted DroppedFiles::accept(const std::vector<std::string>& paths) {
  Accepted out;
  std::lock_guard lock(mutex_);
  for (const auto& path : paths) {
    if (dropped_regular_file(path)) {
      paths_.insert(std::filesystem::path(path).lexically_normal());
      out.paths.push_back(path);
    } else {
      out.refused.push_back(path);
    }
  }
  return out;
}

bool DroppedFiles::contains(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path.lexically_normal());
}

std::optional<web_shell::SchemeResponse> serve_dropped_file(const DroppedFiles& dropped, const std::string& path) {
  // Checked again as it is read: the place may hold a link or a folder by now.
  if (!dropped.contains(path) || !dropped_regular_file(path)) return std::nullopt;
  return web_shell::SchemeResponse{"application/octet-stream", {}, {}, path};
}

}  // namespace tw2::desktop
