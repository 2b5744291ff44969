/*
 * Stateless helpers that split a path at the deepest root holding it, join a relative path below a
 * base folder, and turn history state and project kind into reasons and event names. Each works
 * from its arguments alone, so no call order matters.
 */
#include "tw2/command_helpers/shared_helpers.hpp"

#include "tw2/vcs/repo_paths.hpp"

namespace tw2::command_helpers {

RootedPath split_path_by_roots(const std::vector<std::string>& roots, std::string_view path) {
  const std::string* best = nullptr;
  std::filesystem::path inside;
  for (const auto& root : roots) {
    // Equal length is skipped as well, so a root never counts as lying under itself.
    if (root.empty() || path.size() <= root.size() || !path.starts_with(root)) continue;
    // Only a root with strictly fewer parts loses here; of two matching roots of equal depth the
    // later one wins.
    if (best && vcs::count_path_parts(root) < vcs::count_path_parts(*best)) continue;
    // A deeper root that matches only as text ("a/b" of "a/bc/x") must not
    // hide a shallower one the path really lies in.
    auto rest = vcs::path_after_prefix(root, std::string(path));
    if (!rest) continue;
    best = &root;
    inside = std::move(*rest);
  }
  if (!best) return {"", std::string(path)};
  return {*best, inside.generic_string()};
}

std::expected<std::filesystem::path, std::string> join_under_folder(const std::filesystem::path& base,
                                                                    const std::filesystem::path& relative) {
  // Joining a rooted path with operator/ would discard the base, so it is refused first.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return std::unexpected("invalid path: " + relative.string());
  // Even "a/../b", which would stay inside, is refused; "." parts pass.
  for (const auto& part : relative)
    if (part == "..") return std::unexpected("invalid path: " + relative.string());
  // Appending an empty path would add a trailing separator to the base.
  return relative.empty() ? base : base / relative;
}

ActionAvailability history_action_availability(const HistoryActionState& state, bool local_work_is_revisions) {
  ActionAvailability out;
  out.can_dissolve = state.can_dissolve;
  out.can_undo = state.can_undo;
  out.can_checkout = state.can_checkout;
  switch (state.blocker) {
    case HistoryBlocker::None: break;
    case HistoryBlocker::NoBranch: out.reason = "Not available while the repository is on no branch"; break;
    case HistoryBlocker::LocalWork:
      out.reason = std::string("Not available while you have local ") +
                   (local_work_is_revisions ? "revisions" : "commits");
      break;
  }
  return out;
}

ProjectEvent new_project_event(std::pair<std::string_view, std::string_view> names, bool is_vossel) {
  return ProjectEvent{std::string(is_vossel ? names.second : names.first), {}, {}};
}

}  // namespace tw2::command_helpers
