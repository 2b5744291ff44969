#pragma once
// The back end of an opened project (the Git service of its root repository,
// or the Vossel project service), the project's registry of nested
// repositories, and the refresh of an owner's submodule node after a write
// into a nested repository.
//
// Locks: the registry's read-write lock is released before any repository
// state is touched; then at most one slice lock is held at a time.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw2/git_service/service.hpp"

namespace tw2::git_service {

// The Vossel project service, held opaquely: Git-only code only tests for it.
struct VosselProjectHandle {
  std::shared_ptr<void> service;
};
using ProjectBackend = std::variant<std::shared_ptr<GitRepoService>, VosselProjectHandle>;

inline constexpr std::string_view kVosselNotSupportedText = "operation not yet supported on Vossel projects";

// The Git service, or the refusal text a Vossel project gets.
std::expected<std::shared_ptr<GitRepoService>, std::string> require_git_backend(const ProjectBackend& backend);

// The opened nested repositories of a project by repository id (bytewise
// order); the root repository is the backend's. Thread-safe.
class RepositoryRegistry {
 public:
  void insert(std::string id, std::shared_ptr<GitRepoService> service);
  std::shared_ptr<GitRepoService> find(std::string_view id) const;
  // A copy of the entries, in id order.
  std::vector<std::pair<std::string, std::shared_ptr<GitRepoService>>> entries() const;

  // Runs `fn(entries map)` under the read lock.
  template <class F>
  auto with_entries(F&& fn) const {
    std::shared_lock lock(mutex_);
    return fn(entries_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<GitRepoService>, std::less<>> entries_;  // guarded by mutex_
};

struct GitProjectContext {
  ProjectBackend backend;
  RepositoryRegistry registry;
};

// The deepest registered non-empty id that is a proper component-wise prefix
// of `id` (a later one of equal depth wins); "" (the root) when none is.
std::string find_owning_repository(const std::map<std::string, std::shared_ptr<GitRepoService>, std::less<>>& entries,
                                   std::string_view id);

// Whether the kind's slice holds a value (history: its history or timeline slice).
bool slice_is_loaded(const GitRepoState& state, SliceKind kind);
// The kinds of `kinds` whose slice holds a value, in the given order.
std::vector<SliceKind> loaded_slices(const GitRepoState& state, std::span<const SliceKind> kinds);

struct SubmoduleParentRefresh {
  std::optional<std::string> owner;  // none: the root was written, or no Git owner
  bool info_changed = false;         // the owner's tree node got a new record
  bool changes_skipped = false;      // asked to reload the owner's changes, but they were not loaded
  bool operator==(const SubmoduleParentRefresh&) const = default;
};

// After a write into the nested repository `repo_id`: reloads the owner's
// changes when asked and loaded, then refreshes the owner's tree node of it
// from the nested repository's files, bumping the tree's version only when
// the record changed. Never fails (a failed reload is logged).
SubmoduleParentRefresh refresh_submodule_parent(GitProjectContext& project, std::string_view repo_id,
                                                bool reload_owner_changes);

// The tree-node half of the above, for a caller that already knows the owner:
// renews the Submodule node at `relative` (owner-relative) from the nested
// repository's files; true when its record changed (the tree's version bumped).
bool refresh_submodule_tree_node(GitRepoService& owner, std::string_view relative);

}  // namespace tw2::git_service
