/*
 * Refreshes and reads a repository's branch list, decides which sides of a branch a deletion
 * touches, words the refusals, and orders and filters paths and repository ids. Ordering, equality
 * and containment of paths all step through one helper that skips empty parts, so they agree on
 * which spellings mean the same path. Sorting has to use that same order before duplicates are
 * removed.
 */
#include "tw2/projects/flows/branch_rules.hpp"

#include <algorithm>

#include "tw2/git_service/state_refresh.hpp"

namespace tw2::projects {

std::expected<std::vector<git::BranchInfo>, vcs::VcsError> fresh_branch_list(git_service::GitRepoService& service,
                                                                              const FlowContext& context) {
  // The refresh comes before the read, so a failure returns its error instead of an older list; a
  // state that holds no list afterwards counts as an empty one.
  if (auto refreshed = git_service::refresh_branches(service, context.token); !refreshed)
    return std::unexpected(refreshed.error());
  return service.state().branches.read().value_or(std::vector<git::BranchInfo>{});
}

std::string branch_delete_error_text(const BranchDeleteError& error) {
  namespace be = branch_delete_errors;
  if (const auto* e = std::get_if<vcs::VcsError>(&error)) return e->display();
  if (const auto* e = std::get_if<be::NoSuchBranch>(&error)) return "There is no branch " + e->name + ".";
  if (const auto* e = std::get_if<be::NotFullyMerged>(&error))
    return "error: the branch '" + e->name + "' is not fully merged";
  // Fetched without a test: another alternative added to the variant needs its own branch above,
  // or std::get throws here.
  return std::get<be::NotOrigin>(error).name + " is on a server other than origin and cannot be deleted here.";
}

std::expected<BranchDeleteSides, BranchDeleteError> branch_delete_sides(const std::vector<git::BranchInfo>& branches,
                                                                        std::string_view name) {
  auto named = [&](std::string_view n) {
    return std::find_if(branches.begin(), branches.end(), [&](const git::BranchInfo& b) { return b.name == n; });
  };
  auto it = named(name);
  if (it == branches.end()) return std::unexpected(branch_delete_errors::NoSuchBranch{std::string(name)});
  if (it->is_remote) {
    // A remote branch has no local side: "origin/fix" gives {false, true}, while "backup/fix" is
    // refused.
    if (!name.starts_with("origin/")) return std::unexpected(branch_delete_errors::NotOrigin{std::string(name)});
    return BranchDeleteSides{false, true};
  }
  const std::string tracked = "origin/" + std::string(name);
  // The remote side goes along only when the upstream is the same name on origin and is in the
  // list. A local "fix" tracking "origin/main" gives {true, false}, which leaves "origin/main"
  // alone.
  const bool remote = it->upstream && *it->upstream == tracked && named(tracked) != branches.end();
  return BranchDeleteSides{true, remote};
}

namespace {
// The next "/"-separated part at `pos`, skipping empty parts; advances `pos`.
std::optional<std::string_view> next_part(std::string_view path, std::size_t& pos) {
  while (pos < path.size() && path[pos] == '/') ++pos;
  if (pos >= path.size()) return std::nullopt;
  const std::size_t end = std::min(path.find('/', pos), path.size());
  std::string_view part = path.substr(pos, end - pos);
  pos = end;
  return part;
}

// Whole parts are compared, so "a/b" sorts before "a-b" (part "a" against "a-b") although '-'
// precedes '/' in bytes. A path that runs out first is the lesser.
int path_order_compare(std::string_view a, std::string_view b) {
  std::size_t pa = 0, pb = 0;
  for (;;) {
    auto x = next_part(a, pa);
    auto y = next_part(b, pb);
    if (!x || !y) return x ? 1 : (y ? -1 : 0);
    if (int c = x->compare(*y); c != 0) return c < 0 ? -1 : 1;
  }
}
}  // namespace

bool path_order_less(std::string_view a, std::string_view b) { return path_order_compare(a, b) < 0; }
bool path_order_equal(std::string_view a, std::string_view b) { return path_order_compare(a, b) == 0; }

bool path_at_or_under(std::string_view path, std::string_view folder) {
  std::size_t pp = 0, pf = 0;
  for (;;) {
    auto f = next_part(folder, pf);
    // A folder without parts, "" or "/", holds every path. "src" holds "src/a" but not "src2".
    if (!f) return true;
    auto p = next_part(path, pp);
    if (!p || *p != *f) return false;
  }
}

std::vector<std::string> sort_dedup_paths(std::vector<std::string> paths) {
  if (paths.size() < 2) return paths;
  // Stable, so of the equal spellings "a//b" and "a/b" the one given first survives the erase
  // below.
  std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return path_order_less(a, b); });
  paths.erase(std::unique(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return path_order_equal(a, b); }),
              paths.end());
  return paths;
}

std::vector<std::string> sort_repo_ids_deepest_first(const std::vector<std::string>& ids) {
  auto parts = [](const std::string& id) { return std::count(id.begin(), id.end(), '/') + 1; };
  std::vector<std::string> out = ids;
  std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    // The empty id needs its own rule to come last: its slash count gives 1, the same as "lib",
    // and by text it would then sort ahead.
    if (a.empty() || b.empty()) return !a.empty() && b.empty();
    if (auto pa = parts(a), pb = parts(b); pa != pb) return pa > pb;
    return a < b;
  });
  return out;
}

std::vector<std::string> changed_submodule_ids(std::string_view repo_id, const git_service::ArenaTree& tree) {
  std::vector<std::string> out;
  for (const auto& node : tree.nodes) {
    const auto* found = git_service::arena_tree_lookup_path(tree, node.path);
    if (!found || found->kind != git::TreeNodeKind::Submodule || !found->submodule) continue;
    // New commits alone do not qualify; the submodule needs modified or untracked content.
    if (!found->submodule->modified && !found->submodule->untracked) continue;
    std::string path = node.path;
    std::replace(path.begin(), path.end(), '\\', '/');
    out.push_back(repo_id.empty() ? path : std::string(repo_id) + "/" + path);
  }
  return out;
}

}  // namespace tw2::projects
