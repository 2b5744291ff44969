/*
 * Works out what undoing a set of revisions would restore and which later work it would overwrite,
 * without changing any files itself. service_undo_action orders the revisions, finds for each path
 * the state before the first of them and the last one that touched it, then compares that with the
 * current revision and the local changes. Paths are compared by their components throughout, so
 * different spellings of one path count as the same file. describe_undo_confirmation turns the
 * finished plan into the text shown to the user.
 */
#include "tw2/vossel_service/undo_plan.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "tw2/vossel_service/status_record.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

// Splits at '/', dropping empty parts and each "." except a leading one: "a/./b//c" gives a, b, c,
// while "./a" gives ".", a.
std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    // With no further slash, find gives npos, and the minimum turns that into the end of the
    // string.
    const std::size_t end = std::min(path.find('/', i), path.size());
    std::string part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || first)) parts.push_back(std::move(part));
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return parts;
}

// Lets the maps and sets below treat "a//b" and "a/b" as one key, in line with sorted_unique.
struct PathOrder {
  bool operator()(const std::string& a, const std::string& b) const { return path_order_less(a, b); }
};

// Sorting by components puts equal paths next to each other, which unique needs in order to drop
// the repeats.
std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end(), path_order_less);
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& a, const std::string& b) { return path_components(a) == path_components(b); }),
              paths.end());
  return paths;
}

struct UndoneRevision {
  std::string id;
  std::int64_t number = 0;
  std::string parent;
};

}  // namespace

bool path_order_less(const std::string& a, const std::string& b) { return path_components(a) < path_components(b); }

// The service and provider are held by reference across the awaits, so they must outlive the
// returned coroutine.
asio::awaitable<std::expected<UndoPlan, vcs::VcsError>> service_undo_action(VosselService& service,
                                                                           UndoProvider& provider,
                                                                           std::vector<std::string> revisions) {
  std::vector<UndoneRevision> records;
  for (const std::string& r : revisions) {
    auto info = co_await provider.revision_info(r);
    if (!info) co_return std::unexpected(std::move(info.error()));
    // An undo restores files from the parent, so a revision without one stops the whole request.
    if (is_absent_id(info->parent))
      co_return std::unexpected(
          vcs::VcsError::internal("The first revision has no earlier state to restore, so it cannot be undone."));
    records.push_back({r, info->number, info->parent});
  }
  // Oldest first, whatever order the caller gave; the two maps below depend on it.
  std::stable_sort(records.begin(), records.end(),
                   [](const UndoneRevision& a, const UndoneRevision& b) { return a.number < b.number; });
  // If revisions 5 and 7 both change a file, first_touch keeps the parent of 5, as emplace ignores
  // the second entry, and last_touch ends at 7, as the later value overwrites. The first is the
  // state to restore, the second the point after which other changes count.
  std::map<std::string, std::string, PathOrder> first_touch, last_touch;
  for (const UndoneRevision& r : records) {
    auto changed = co_await provider.changed_paths(r.parent, r.id);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    for (const std::string& p : *changed) {
      first_touch.emplace(p, r.parent);
      last_touch.insert_or_assign(p, r.id);
    }
  }
  if (first_touch.empty())
    co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{
        revisions.size() == 1 ? "This revision changed no files, so there is nothing to undo."
                              : "These revisions changed no files, so there is nothing to undo."}));
  auto current = co_await provider.current_revision();
  if (!current) co_return std::unexpected(std::move(current.error()));

  UndoPlan plan;
  // Grouping by revision asks the provider for one comparison per group and not one per path.
  std::map<std::string, std::vector<std::string>> by_last;
  for (const auto& [path, revision] : last_touch) by_last[revision].push_back(path);
  for (const auto& [revision, paths] : by_last) {
    // Nothing can have changed since the current revision itself.
    if (revision == *current) continue;
    auto since = co_await provider.changed_paths(revision, *current);
    if (!since) co_return std::unexpected(std::move(since.error()));
    std::set<std::string, PathOrder> later(since->begin(), since->end());
    for (const std::string& p : paths)
      if (later.contains(p)) plan.changed_since.push_back(p);
  }
  plan.changed_since = sorted_unique(std::move(plan.changed_since));
  // Uncommitted changes count as a loss as well; folder nodes are left out because the plan deals
  // in files.
  service.state().changes.with_value([&](const ChangesState& changes) {
    for (const git_service::TreeNode& n : changes.tree.nodes)
      if (n.kind == git::TreeNodeKind::File && first_touch.contains(n.path)) plan.local_changes.push_back(n.path);
  });
  plan.local_changes = sorted_unique(std::move(plan.local_changes));
  // Paths that return to the same parent are restored as one group.
  std::map<std::string, std::vector<std::string>> by_parent;
  for (const auto& [path, parent] : first_touch) by_parent[parent].push_back(path);
  for (auto& [parent, paths] : by_parent) plan.restore_groups.push_back({parent, sorted_unique(std::move(paths))});
  co_return plan;
}

std::string describe_undo_confirmation(std::size_t count, const UndoPlan& plan) {
  std::string text = count == 1 ? "This will undo this revision by creating new changed files."
                                : "This will undo " + std::to_string(count) + " revisions by creating new changed files.";
  // A file can be both changed in a later revision and modified locally, so the lists are merged
  // before counting: {a, b} and {b} warn about 2 files, not 3. With none, no warning is added.
  std::vector<std::string> endangered = plan.changed_since;
  endangered.insert(endangered.end(), plan.local_changes.begin(), plan.local_changes.end());
  const std::size_t n = sorted_unique(std::move(endangered)).size();
  if (n == 1) text += "\n\n1 file has changed since and will lose that change.";
  if (n > 1) text += "\n\n" + std::to_string(n) + " files have changed since and will lose those changes.";
  return text;
}

}  // namespace tw2::vossel_service
