#pragma once
// Files the user dropped on a window from another program. They count as
// files the user picked: the page that imports them may read them through
// "tw2-file:" addresses, whatever their type. A drop makes nothing else
// readable: not the folder around a file, not what a link points to.
// Thread-safe (one mutex, held only inside each call).

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tw2/web_shell/web_shell.hpp"

namespace tw2::desktop {

class DroppedFiles {
 public:
  struct Accepted {
    std::vector<std::string> paths;    // as dropped; readable from now on
    std::vector<std::string> refused;  // links, folders and other non-regular files, relative or ".." paths
  };
  // Splits the dropped paths into regular files, which become readable, and
  // the rest.
  Accepted accept(const std::vector<std::string>& paths);
  bool contains(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

// The content of a dropped file for a "tw2-file:" address, streamed from
// the file; none for any other path.
std::optional<web_shell::SchemeResponse> serve_dropped_file(const DroppedFiles& dropped, const std::string& path);

}  // namespace tw2::desktop
