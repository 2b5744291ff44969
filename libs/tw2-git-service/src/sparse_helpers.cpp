/*
 * Finds which paths a repository's sparse checkout leaves out and widens that checkout to take
 * them in. The settings come from the service's cached state, loaded on first use, and are
 * compiled into a matcher that tests each path. Path lists travel beside flag lists joined by
 * index, and the flags differ in sense: the lookup takes true for a folder, while widening and
 * sparse_path_kinds use true for a file.
 */
#include "tw2/git_service/sparse_helpers.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "tw2/git/sparse.hpp"
#include "tw2/git/sparse_ignored.hpp"
#include "tw2/git_service/actions/sparse_patterns.hpp"
#include "tw2/git_service/sparse_marking.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {

// The refresh result is dropped because refresh_sparse already reads failed queries as sparse
// checkout off.
SparseSettings load_sparse_state(GitRepoService& service) {
  if (!service.state().sparse.is_loaded()) (void)refresh_sparse(service);
  return sparse_settings(service.state()).value_or(SparseSettings{});
}

// Empty both when sparse checkout is off and when no path is outside it, so a returned view holds
// at least one path. Entries past the end of the shorter list are ignored: three paths with two
// flags test two.
std::optional<OutsideSparseView> paths_outside_sparse_view(GitRepoService& service, const std::vector<std::string>& paths,
                                                           const std::vector<bool>& is_folder) {
  SparseSettings state = load_sparse_state(service);
  if (state.mode == git::SparseMode::None) return std::nullopt;
  const SparseMatcher matcher = build_sparse_matcher(state.mode, state.patterns);
  OutsideSparseView out;
  const std::size_t n = std::min(paths.size(), is_folder.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Only the copy gets forward slashes, which the matcher splits on; the result keeps the
    // caller's spelling.
    std::string path = paths[i];
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!sparse_path_is_excluded(path, matcher, is_folder[i])) continue;
    out.paths.push_back(paths[i]);
    out.is_folder.push_back(is_folder[i]);
  }
  if (out.paths.empty()) return std::nullopt;
  out.state = std::move(state);
  return out;
}

git::GitExpected<void> widen_sparse_view(GitRepoService& service, const SparseSettings& state,
                                         const std::vector<std::string>& paths, const std::vector<bool>& is_file,
                                         bool pattern_mode, const ActionContext& context) {
  if (!pattern_mode) {
    auto added = git::add_sparse_folders(service.provider(), service.root(), paths, context.cancel);
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
  }
  // state.patterns holds folders in cone mode and raw lines in pattern mode, so the base tells
  // add_sparse_patterns which of the two it is given.
  const SparsePatternBase base = state.mode == git::SparseMode::None   ? SparsePatternBase::Default
                                 : state.mode == git::SparseMode::Cone ? SparsePatternBase::FromCone
                                                                       : SparsePatternBase::Given;
  // std::vector<bool> holds no bools to view: copy them into an array.
  const std::unique_ptr<bool[]> files(new bool[is_file.size()]);
  std::copy(is_file.begin(), is_file.end(), files.get());
  const std::span<const bool> flags(files.get(), is_file.size());
  const auto patterns = add_sparse_patterns(base, state.patterns, paths, flags);
  auto set = git::set_sparse_patterns(service.provider(), service.root(), patterns, false, {}, context.cancel);
  if (!set) return std::unexpected(std::move(set.error()));
  return {};
}

// One flag per path, in the order given. A path the loaded tree lacks is judged by its spelling:
// "src/" has no filename part and counts as a folder, as does "..", while "src/a" counts as a
// file.
std::vector<bool> sparse_path_kinds(const GitRepoService& service, const std::optional<std::vector<std::string>>& paths) {
  std::vector<bool> out;
  if (!paths) return out;
  const bool loaded = service.state().tree.with_value([&](const ArenaTree& tree) {
    for (const std::string& path : *paths) {
      if (const TreeNode* node = arena_tree_lookup_path(tree, path)) out.push_back(node->kind != git::TreeNodeKind::Directory);
      else out.push_back(std::filesystem::path(path).has_filename() && std::filesystem::path(path).filename() != "..");
    }
  });
  if (!loaded)
    for (const std::string& path : *paths)
      out.push_back(std::filesystem::path(path).has_filename() && std::filesystem::path(path).filename() != "..");
  return out;
}

// A failed listing is logged and gives an empty sample, so the caller cannot tell it from folders
// without ignored files.
std::vector<std::string> ignored_files_sample(const GitRepoService& service, const std::vector<std::string>& folders) {
  auto listed = git::list_ignored_files(service.provider(), service.root(), folders);
  if (!listed) {
    logging::log(logging::Level::Warn, "app", "ignored files unreadable: " + listed.error().display());
    return {};
  }
  if (listed->size() > 3) listed->resize(3);
  return std::move(*listed);
}

}  // namespace tw2::git_service
