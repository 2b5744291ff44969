#pragma once
// What an untracked folder holding a repository of its own is: a submodule
// whose registration was lost, a removed submodule still on disk, or an
// unrelated repository; and the per-repository cache that spares the git
// runs between refreshes while HEAD stays.
//
// Lock: UntrackedRepositoryCache::mutex is a leaf lock, held only to copy or
// extend the map, never while git runs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/status.hpp"

namespace tw2::git {

enum class UntrackedRepositoryKind : std::uint8_t { RemovedSubmodule, Submodule, OwnRepository };

// "removedSubmodule", "submodule", "ownRepository".
std::string_view untracked_repository_kind_text(UntrackedRepositoryKind kind);

struct UntrackedRepositoryCache {
  std::mutex mutex;
  std::optional<std::string> head;  // the HEAD commit the map was built for
  std::map<std::string, UntrackedRepositoryKind> kinds;
};

// The name, components joined with "/", under which the repository in folder
// `relative` of `work_dir` keeps its git directory inside the outer
// repository's modules folder (both canonical); nothing when the folder has no
// ".git", either directory cannot be resolved, it lies elsewhere, or a
// remaining component is not a plain UTF-8 name.
std::optional<std::string> resolve_nested_repo_git_dir(const std::filesystem::path& work_dir,
                                                       std::string_view relative);

// Whether the outer repository's history knows a nested repository's folder.
enum class NestedRepoCheck : std::uint8_t {
  Tracked = 0,         // a commit of HEAD's history touches the folder's path
  Untracked = 1,       // no such commit, no commit at all, or the run failed
  NotARepository = 2,  // the folder holds no repository whose git directory resolves
};

// NotARepository, without running git, unless `nested_path` of `outer_dir`
// holds a ".git" whose git directory resolves; else Tracked when
// `rev-list -1 HEAD -- :(literal)<path>` in `outer_dir` names a commit (exit
// 128, an unborn HEAD, counts as none). Unserialized, fresh token. Never fails.
NestedRepoCheck check_untracked_nested_repository(const GitRunnerHandles& handles,
                                                  const std::filesystem::path& outer_dir,
                                                  std::string_view nested_path);

// OwnRepository unless the folder's git directory lies in the modules folder;
// then RemovedSubmodule when HEAD's history touched the path
// (`rev-list -1 HEAD -- :(literal)<path>`, fresh token), else Submodule (also
// when that run fails or HEAD is unborn). Never fails.
UntrackedRepositoryKind classify_untracked_repository(const GitRunnerHandles& handles,
                                                      const std::filesystem::path& work_dir, std::string_view path);

// The untracked folders of `status` ("/"-ended paths) that hold a ".git"
// entry, with their kinds, in status order. Kinds known in `cache` for the
// status's HEAD are reused; a different HEAD empties it first. New kinds are
// stored only while the cache still belongs to that HEAD. Never fails.
std::vector<std::pair<std::string, UntrackedRepositoryKind>> find_untracked_repositories(
    const GitRunnerHandles& handles, const std::filesystem::path& work_dir, const WorkingCopyStatus& status,
    UntrackedRepositoryCache& cache);

}  // namespace tw2::git
