#pragma once
// What a failed clone can have written into a folder: the paths of the tree
// it checked out. A clean-up that removes these and nothing else keeps what
// another program wrote into the folder while the clone ran.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>

namespace tw2::vcs {

// Paths relative to the folder, with "/" separators: the tree's folders and
// its other entries (files, links).
struct WrittenPaths {
  std::set<std::string> folders;
  std::set<std::string> others;
};

// What the clean-up says: a removal that failed, and an entry left because
// the clone did not write it. Either may be empty.
struct LeftoverReports {
  std::function<void(const std::filesystem::path&, const std::error_code&)> removal_failed;
  std::function<void(const std::filesystem::path&)> left;
};

// Removes what the clone can have written at `path`, `relative` in its
// tree: a file or link the tree has there, and below a folder of the tree
// the same, then that folder once nothing else stays in it.
void remove_written(const std::filesystem::path& path, const std::string& relative, const WrittenPaths& written,
                    const LeftoverReports& reports);

}  // namespace tw2::vcs
