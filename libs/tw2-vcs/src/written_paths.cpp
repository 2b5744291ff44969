/*
 * Deletes the entries a record lists, walking down from a path and handing leftovers and failures
 * to callbacks that may be unset. A folder's children go before the folder, because only an empty
 * folder can be removed.
 */
#include "tw2/vcs/written_paths.hpp"

#include <vector>

namespace tw2::vcs {

void remove_written(const std::filesystem::path& path, const std::string& relative, const WrittenPaths& written,
                    const LeftoverReports& reports) {
  const auto failed = [&](const std::filesystem::path& at, const std::error_code& ec) {
    if (reports.removal_failed) reports.removal_failed(at, ec);
  };
  std::error_code ec;
  // Links are not followed: a link to a folder counts as a plain entry, so its target is never
  // walked.
  const auto type = std::filesystem::symlink_status(path, ec).type();
  if (ec) {
    failed(path, ec);
    return;
  }
  if (type == std::filesystem::file_type::directory && written.folders.contains(relative)) {
    // Listed in full first, since the removals below change the folder.
    std::vector<std::filesystem::path> children;
    std::filesystem::directory_iterator it(path, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) children.push_back(it->path());
    if (ec) {
      failed(path, ec);
      return;
    }
    for (const auto& child : children)
      remove_written(child, relative + "/" + child.filename().native(), written, reports);
    // Refused while something of another's stays in the folder.
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::directory_not_empty) failed(path, ec);
    return;
  }
  if (type != std::filesystem::file_type::directory && written.others.contains(relative)) {
    if (!std::filesystem::remove(path, ec) && ec) failed(path, ec);
    return;
  }
  if (reports.left) reports.left(path);
}

}  // namespace tw2::vcs
