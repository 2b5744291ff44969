/*
 * Gives the actions loaded state slices, row ordering for listings, and git queries for commits
 * and submodules. The slice getters read the stored state first and start a load only when it is
 * absent; after a load they read the store again. The comparators take two indices into the
 * caller's vector and order them by one column. The git queries at the end go straight to the
 * provider and do not consult the stored slices.
 */
#include "tw2/git_service/action_helpers.hpp"

#include <limits>

#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {
namespace {

vcs::VcsError helper_internal(std::string text) { return vcs::VcsError(vcs::vcs_errors::Internal{std::move(text)}); }

// "Src/App/a.cpp" gives "src/app"; a path without a slash gives the empty string, so top-level
// files come first when ascending.
std::string folder_part_lower(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : unicode_lower(path.substr(0, slash));
}

// A missing time becomes the smallest value, so it sorts first when ascending and stays distinct
// from a real time of 0.
std::int64_t listing_time(const std::optional<std::uint64_t>& mtime) {
  return mtime ? static_cast<std::int64_t>(*mtime) : std::numeric_limits<std::int64_t>::min();
}

// Descending swaps the operands instead of negating the result: equal values then give false in
// both directions, as the strict weak ordering of std::sort requires.
template <class T>
bool listing_before(const T& a, const T& b, bool ascending) {
  return ascending ? a < b : b < a;
}

}  // namespace

git::GitExpected<ChangesState> get_or_load_changes_state(GitRepoService& service) {
  if (auto stored = changes_state(service.state())) return std::move(*stored);
  if (auto loaded = load_changes_slice(service, vcs::CancellationToken()); !loaded)
    return std::unexpected(std::move(loaded.error()));
  // The slice can still be absent here, so that case ends in an Internal error instead of reading
  // an empty optional.
  if (auto stored = changes_state(service.state())) return std::move(*stored);
  return std::unexpected(helper_internal("changes unavailable after load"));
}

git::GitExpected<void> ensure_changes_loaded(GitRepoService& service) {
  if (service.state().changes.is_loaded()) return {};
  auto loaded = load_changes_slice(service, vcs::CancellationToken());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return {};
}

git::GitExpected<ArenaTree> get_or_load_tree(GitRepoService& service) {
  if (auto stored = tree(service.state())) return std::move(*stored);
  if (auto loaded = load_changes_tree(service, vcs::CancellationToken()); !loaded)
    return std::unexpected(std::move(loaded.error()));
  if (auto stored = tree(service.state())) return std::move(*stored);
  return std::unexpected(helper_internal("tree unavailable after load"));
}

// A column other than the three tested sorts by label. A missing size counts as 0, level with an
// empty file. Both indices must be below nodes.size(), since operator[] does not check them.
bool compare_nodes_for_listing(std::string_view column, bool ascending, const std::vector<TreeNode>& nodes,
                               std::size_t a, std::size_t b) {
  const TreeNode& x = nodes[a];
  const TreeNode& y = nodes[b];
  if (column == "modified") return listing_before(listing_time(x.mtime), listing_time(y.mtime), ascending);
  if (column == "size") return listing_before(x.size.value_or(0), y.size.value_or(0), ascending);
  if (column == "location") return listing_before(folder_part_lower(x.path), folder_part_lower(y.path), ascending);
  return listing_before(node_sort_label(x, nullptr), node_sort_label(y, nullptr), ascending);
}

// The optional second part of a pair overrides the node field by field: with a node size of 10, a
// second part holding 25 compares as 25, one without a size leaves 10. The location column uses
// the node alone.
bool compare_node_pairs_for_listing(std::string_view column, bool ascending, const std::vector<ListedNodePair>& pairs,
                                    std::size_t a, std::size_t b) {
  const auto& [x, xo] = pairs[a];
  const auto& [y, yo] = pairs[b];
  if (column == "modified") {
    const auto xm = xo && xo->mtime ? xo->mtime : x.mtime;
    const auto ym = yo && yo->mtime ? yo->mtime : y.mtime;
    return listing_before(listing_time(xm), listing_time(ym), ascending);
  }
  if (column == "size") {
    const auto xs = xo && xo->size ? xo->size : x.size;
    const auto ys = yo && yo->size ? yo->size : y.size;
    return listing_before(xs.value_or(0), ys.value_or(0), ascending);
  }
  if (column == "location") return listing_before(folder_part_lower(x.path), folder_part_lower(y.path), ascending);
  return listing_before(node_sort_label(x, xo ? &xo->names : nullptr), node_sort_label(y, yo ? &yo->names : nullptr),
                        ascending);
}

// Copies in the order of the indices, a repeated index twice; one out of range throws
// std::out_of_range.
std::vector<TreeNode> collect_listed_nodes(const std::vector<TreeNode>& nodes, const std::vector<std::size_t>& indices) {
  std::vector<TreeNode> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(nodes.at(i));
  return out;
}

git::GitExpected<std::vector<git::CommitFileChange>> commit_changed_files(const GitRepoService& service,
                                                                          std::string_view commit_id) {
  return git::diff_tree_commit_files(service.provider(), service.root(), commit_id);
}

git::GitExpected<git::SubmoduleSyncPlan> moved_submodules_since(GitRepoService& service, std::string_view revision,
                                                                bool use_merge_base) {
  std::error_code ec;
  // With the error_code overload, an unreadable path counts as no .gitmodules instead of throwing,
  // and the plan is empty.
  if (!std::filesystem::is_regular_file(service.root() / ".gitmodules", ec)) return git::SubmoduleSyncPlan{};
  std::string base = "HEAD";
  // Git would read a revision starting with "-" as an option, so it is not passed on. In that
  // case, and when merge-base fails or prints nothing (unrelated histories), the base stays HEAD.
  if (use_merge_base && !revision.starts_with('-')) {
    auto out = git::run_git_capture_stdout(service.provider(), service.root(), {"merge-base", "HEAD", std::string(revision)});
    if (out && !git::trim(*out).empty()) base = std::string(git::trim(*out));
  }
  return git::plan_submodule_sync(service.provider(), service.root(), base, std::nullopt,
                                  git::ProgressRelay{vcs::CancellationToken(), nullptr, nullptr});
}

}  // namespace tw2::git_service
