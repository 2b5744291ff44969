#include "tw2/vossel_service/undo_plan.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace tw2::vossel_service {

namespace {

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  bool first = true;
  while (at <= path.size()) {
    const std::size_t next = path.find_first_of("/\\", at);
    const std::string_view part = path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (!part.empty() && !(part == "." && !first)) parts.push_back(part);
    if (!part.empty()) first = false;
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return parts;
}

struct PathKeyLess {
  bool operator()(const std::string& a, const std::string& b) const { return undo_path_less(a, b); }
};

void sort_paths(std::vector<std::string>& paths) { std::stable_sort(paths.begin(), paths.end(), undo_path_less); }

}  // namespace

bool undo_path_less(const std::string& a, const std::string& b) {
  const auto x = path_parts(a), y = path_parts(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

asio::awaitable<std::expected<UndoPlan, vcs::VcsError>> service_undo_action(VosselService& service,
                                                                            VosselProvider& provider,
                                                                            std::vector<std::string> revisions,
                                                                            vossel::LogScope scope) {
  struct Record {
    std::string id;
    std::uint64_t number = 0;
    std::string parent;
  };
  std::vector<Record> records;
  for (const std::string& id : revisions) {
    std::string asked = id;
    auto info = co_await provider.provider_revision_info(std::move(asked));
    if (!info) co_return std::unexpected(info.error());
    if (info->parent.find_first_not_of('0') == std::string::npos)
      co_return std::unexpected(
          vcs::VcsError::internal("The first revision has no earlier state to restore, so it cannot be undone."));
    records.push_back({id, info->number, info->parent});
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.number < b.number; });

  std::map<std::string, std::string, PathKeyLess> first_touch, last_touch;
  for (const Record& r : records) {
    std::string from = r.parent, to = r.id;
    auto diff = co_await provider.provider_diff(std::move(from), std::move(to));
    if (!diff) co_return std::unexpected(diff.error());
    for (const vossel::ChangedPath& c : *diff) {
      first_touch.emplace(c.path, r.parent);
      last_touch.insert_or_assign(c.path, r.id);
    }
  }
  if (first_touch.empty())
    co_return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{
        revisions.size() == 1 ? "This revision changed no files, so there is nothing to undo."
                              : "These revisions changed no files, so there is nothing to undo."}));

  auto status = co_await provider.provider_status(false, scope);
  if (!status) co_return std::unexpected(status.error());

  UndoPlan plan;
  std::map<std::string, std::vector<std::string>> by_last;
  for (const auto& [path, revision] : last_touch) by_last[revision].push_back(path);
  for (const auto& [revision, paths] : by_last) {
    if (revision == status->revision) continue;
    std::string from = revision, to = status->revision;
    auto diff = co_await provider.provider_diff(std::move(from), std::move(to));
    if (!diff) co_return std::unexpected(diff.error());
    std::set<std::string, PathKeyLess> later;
    for (const vossel::ChangedPath& c : *diff) later.insert(c.path);
    for (const std::string& p : paths)
      if (later.contains(p)) plan.changed_since.push_back(p);
  }
  sort_paths(plan.changed_since);

  service.state().changes.with_value([&](const ChangesState& changes) {
    for (const auto& n : changes.tree.nodes)
      if (n.kind == git::TreeNodeKind::File && first_touch.contains(n.path)) plan.local_changes.push_back(n.path);
  });
  sort_paths(plan.local_changes);

  std::map<std::string, std::vector<std::string>> by_parent;
  for (const auto& [path, parent] : first_touch) by_parent[parent].push_back(path);
  for (auto& [revision, paths] : by_parent) {
    sort_paths(paths);
    plan.restore_groups.push_back({revision, std::move(paths)});
  }
  co_return plan;
}

std::string describe_undo_confirmation(std::size_t revision_count, const UndoPlan& plan) {
  std::string text = revision_count == 1 ? std::string("This will undo this revision by creating new changed files.")
                                         : "This will undo " + std::to_string(revision_count) +
                                               " revisions by creating new changed files.";
  std::vector<std::string> endangered = plan.changed_since;
  endangered.insert(endangered.end(), plan.local_changes.begin(), plan.local_changes.end());
  sort_paths(endangered);
  endangered.erase(std::unique(endangered.begin(), endangered.end(),
                               [](const std::string& a, const std::string& b) {
                                 return !undo_path_less(a, b) && !undo_path_less(b, a);
                               }),
                   endangered.end());
  if (endangered.size() == 1) text += "\n\n1 file has changed since and will lose that change.";
  if (endangered.size() > 1)
    text += "\n\n" + std::to_string(endangered.size()) + " files have changed since and will lose those changes.";
  return text;
}

}  // namespace tw2::vossel_service
