/*
 * Combines submodule update reports from several levels into one. A nested report first goes
 * through prefix_report_paths, which makes its paths relative to the parent, and then
 * merge_path_list_record adds it to the parent's lists without removing duplicates.
 */
#include "tw2/git/submodule_report.hpp"

#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

template <class T>
void append(std::vector<T>& into, const std::vector<T>& from) {
  into.insert(into.end(), from.begin(), from.end());
}

// Joins with forward slashes and no doubled separator: the prefix "libs/ui/" and the path "icons"
// give "libs/ui/icons". An empty path yields the prefix alone, so a failure of the nested
// repository as a whole lands on its folder.
std::string below(std::string_view prefix, std::string_view path) {
  std::string p = replace_all(prefix, "\\", "/");
  while (!p.empty() && p.back() == '/') p.pop_back();
  const std::string rest = replace_all(path, "\\", "/");
  if (p.empty()) return rest;
  if (rest.empty()) return p;
  return p + "/" + rest;
}

}  // namespace

std::string_view kept_reason_text(KeptReason reason) {
  switch (reason) {
    case KeptReason::LocalChanges: return "localChanges";
    case KeptReason::LocalCommits: return "localCommits";
    case KeptReason::IgnoredFiles: return "ignoredFiles";
    case KeptReason::OwnRepository: return "ownRepository";
  }
  return "localChanges";
}

// A list added to the report type needs a line here and in prefix_report_paths, or nested entries
// get lost or keep paths relative to the wrong folder.
void merge_path_list_record(SubmoduleUpdateReport& into, const SubmoduleUpdateReport& from) {
  append(into.skipped, from.skipped);
  append(into.failed, from.failed);
  append(into.detached, from.detached);
  append(into.kept_sparse, from.kept_sparse);
  append(into.kept_removed, from.kept_removed);
}

SubmoduleUpdateReport prefix_report_paths(SubmoduleUpdateReport report, std::string_view prefix) {
  for (auto& e : report.skipped) e.path = below(prefix, e.path);
  for (auto& e : report.failed) e.path = below(prefix, e.path);
  for (auto& p : report.detached) p = below(prefix, p);
  for (auto& p : report.kept_sparse) p = below(prefix, p);
  for (auto& e : report.kept_removed) e.path = below(prefix, e.path);
  return report;
}

}  // namespace tw2::git
