/*
 * Resolves repository ids to their git services and keeps the entry a nested repository has in its
 * parent's tree up to date. Ids are slash-separated and compared component by component, and an
 * empty owner id stands for the project's own backend. The registry map is shared between threads
 * behind a reader-writer mutex, and services leave it as shared pointers that stay usable after
 * the lock is gone. A parent refresh first picks the owner from the registry, then optionally
 * reloads its changes, and last rereads the submodule's record into the owner's tree.
 */
#include "tw2/git_service/backend.hpp"

#include <algorithm>

#include "tw2/git/submodule_info.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

// Splits on slashes and drops empty components, so "/a//b/" gives "a" and "b". The parts are views
// into the characters of `id`, which must outlive them.
std::vector<std::string_view> id_parts(std::string_view id) {
  std::vector<std::string_view> out;
  while (!id.empty()) {
    const auto slash = id.find('/');
    if (const auto part = id.substr(0, slash); !part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    id.remove_prefix(slash + 1);
  }
  return out;
}

// `id` below `prefix`, component-wise; nothing when `prefix` is not a proper prefix.
std::optional<std::string> id_after_prefix(std::string_view prefix, std::string_view id) {
  const auto p = id_parts(prefix), i = id_parts(id);
  // The size test comes first because std::equal would otherwise read past the end of `i`. It also
  // makes equal ids yield nothing. "libs/a" does not match "libs/ab/c", since whole components are
  // compared.
  if (p.size() >= i.size() || !std::equal(p.begin(), p.end(), i.begin())) return std::nullopt;
  std::string rest;
  for (std::size_t k = p.size(); k < i.size(); ++k) {
    if (!rest.empty()) rest += '/';
    rest += i[k];
  }
  return rest;
}

}  // namespace

// A git alternative that holds a null pointer is refused like a backend of another kind, so a
// successful result carries a non-null service.
std::expected<std::shared_ptr<GitRepoService>, std::string> require_git_backend(const ProjectBackend& backend) {
  if (const auto* git = std::get_if<std::shared_ptr<GitRepoService>>(&backend); git && *git) return *git;
  return std::unexpected(std::string(kVosselNotSupportedText));
}

void RepositoryRegistry::insert(std::string id, std::shared_ptr<GitRepoService> service) {
  std::unique_lock lock(mutex_);
  // An id that is already registered gets the new service. Code that still holds the old shared
  // pointer keeps the old service alive until it lets go.
  entries_.insert_or_assign(std::move(id), std::move(service));
}

std::shared_ptr<GitRepoService> RepositoryRegistry::find(std::string_view id) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

// Copies the whole map under the shared lock, so callers can walk the list without blocking an
// insert.
std::vector<std::pair<std::string, std::shared_ptr<GitRepoService>>> RepositoryRegistry::entries() const {
  std::shared_lock lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

// The longest proper prefix wins: with "libs" and "libs/a" registered, "libs/a/b" belongs to
// "libs/a", while "libs/a" itself belongs to "libs". An empty result means no registered
// repository encloses the id.
std::string find_owning_repository(const std::map<std::string, std::shared_ptr<GitRepoService>, std::less<>>& entries,
                                   std::string_view id) {
  std::string best;
  std::size_t best_parts = 0;
  for (const auto& [candidate, service] : entries) {
    if (candidate.empty() || !id_after_prefix(candidate, id)) continue;
    const std::size_t parts = id_parts(candidate).size();
    // Two matching candidates with the same number of parts differ only in extra slashes, such as
    // "a" and "a/"; the later one in map order is kept.
    if (parts >= best_parts) {
      best = candidate;
      best_parts = parts;
    }
  }
  return best;
}

// History counts as loaded when either the commit list or the timeline is, so having just one of
// them is enough for a reload to include it.
bool slice_is_loaded(const GitRepoState& state, SliceKind kind) {
  switch (kind) {
    case SliceKind::History: return state.history.is_loaded() || state.timeline.is_loaded();
    case SliceKind::Changes: return state.changes.is_loaded();
    case SliceKind::Branches: return state.branches.is_loaded();
    case SliceKind::Tree: return state.tree.is_loaded();
    case SliceKind::RepoInfo: return state.repo_info.is_loaded();
    case SliceKind::PullState: return state.pull_state.is_loaded();
    case SliceKind::Sparse: return state.sparse.is_loaded();
  }
  return false;
}

std::vector<SliceKind> loaded_slices(const GitRepoState& state, std::span<const SliceKind> kinds) {
  std::vector<SliceKind> out;
  for (SliceKind kind : kinds)
    if (slice_is_loaded(state, kind)) out.push_back(kind);
  return out;
}

// Returns true only when a new record was put into the tree. The outer optional tells whether a
// submodule node was found at the path, the inner one whether that node records a commit.
bool refresh_submodule_tree_node(GitRepoService& owner, std::string_view relative) {
  if (relative.empty()) return false;
  // Computed before the write lock: the nested repository's files are read
  // without holding the tree.
  std::optional<std::optional<std::string>> recorded;
  owner.state().tree.with_value([&](const ArenaTree& tree) {
    if (const TreeNode* node = arena_tree_lookup_path(tree, relative); node && node->kind == git::TreeNodeKind::Submodule)
      recorded = node->blob_id;
  });
  if (!recorded) return false;
  const git::SubmoduleInfo fresh = git::read_submodule_status_from_files(owner.root(), relative, *recorded);
  bool changed = false;
  owner.state().tree.modify_if([&](ArenaTree& tree) {
    // Looked up again by path, because the tree may have been replaced since the read above and
    // the earlier node pointer belongs to that read.
    TreeNode* node = arena_tree_lookup_path_mut(tree, relative);
    if (node == nullptr || node->kind != git::TreeNodeKind::Submodule) return false;
    // A tree stored meanwhile may record another commit for the node; the
    // record read for the old one would then misstate it.
    if (node->blob_id != *recorded) return false;
    if (node->submodule && *node->submodule == fresh) return false;
    node->submodule = fresh;
    changed = true;
    return true;
  });
  return changed;
}

SubmoduleParentRefresh refresh_submodule_parent(GitProjectContext& project, std::string_view repo_id,
                                                bool reload_owner_changes) {
  SubmoduleParentRefresh out;
  if (repo_id.empty()) return out;
  std::string owner_id;
  std::shared_ptr<GitRepoService> owner;
  // The owner is copied out as a shared pointer, so the reload and the file reads below happen
  // outside the callback.
  project.registry.with_entries([&](const auto& entries) {
    owner_id = find_owning_repository(entries, repo_id);
    if (!owner_id.empty()) {
      if (const auto it = entries.find(owner_id); it != entries.end()) owner = it->second;
    } else if (auto git = require_git_backend(project.backend)) {
      owner = *git;
    }
    return 0;
  });
  if (!owner) return out;
  out.owner = owner_id;

  if (reload_owner_changes) {
    const SliceKind changes[] = {SliceKind::Changes};
    // Changes that were never loaded are not loaded for this; the caller learns of it through
    // `changes_skipped`. A failed reload is only logged, and the tree node is still refreshed.
    if (!loaded_slices(owner->state(), changes).empty()) {
      if (auto r = reload_state_after_head_change(*owner, changes, vcs::CancellationToken()); !r)
        logging::log(logging::Level::Warn, "app", "could not refresh the changes of a submodule's parent",
                     {{"repo", owner_id}, {"error", r.error().display()}});
    } else {
      out.changes_skipped = true;
    }
  }

  // Without a registered owner the project's backend owns the submodule and the id is already
  // relative to it. Otherwise the owner's part is cut off: owner "libs/a" and id "libs/a/b" leave
  // "b".
  const std::string relative = owner_id.empty() ? std::string(repo_id) : id_after_prefix(owner_id, repo_id).value_or("");
  if (relative.empty()) return out;
  out.info_changed = refresh_submodule_tree_node(*owner, relative);
  return out;
}

}  // namespace tw2::git_service
