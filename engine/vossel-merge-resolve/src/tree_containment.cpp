/*
 * Tells whether a path below the working tree stays inside it once links are followed, by matching
 * the canonical folder against the canonical root component by component. Answers are cached per
 * folder, so one relinked later keeps its first answer. If the root cannot be resolved, every path
 * is refused.
 */
#include "vossel/merge_resolve/tree_containment.hpp"

#include <system_error>

namespace vossel::merge_resolve {

TreeContainment::TreeContainment(std::filesystem::path working_tree) : tree_(std::move(working_tree)) {
  std::error_code ec;
  root_ = std::filesystem::weakly_canonical(tree_, ec);
  if (ec) root_.clear();
}

bool TreeContainment::folder_stays(const std::string& relative) {
  if (relative.empty()) return !root_.empty();
  if (auto known = folders_.find(relative); known != folders_.end()) return known->second;
  bool inside = false;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(tree_ / relative, ec);
  if (!ec && !root_.empty()) {
    inside = true;
    auto i = resolved.begin();
    for (auto r = root_.begin(); r != root_.end(); ++r, ++i) {
      // A trailing slash on the root yields an empty component that has no counterpart.
      if (r->empty()) continue;
      if (i == resolved.end() || *r != *i) {
        inside = false;
        break;
      }
    }
  }
  folders_.emplace(relative, inside);
  return inside;
}

bool TreeContainment::entry_stays(const std::string& relative) {
  const auto slash = relative.rfind('/');
  return folder_stays(slash == std::string::npos ? std::string() : relative.substr(0, slash));
}

}  // namespace vossel::merge_resolve
