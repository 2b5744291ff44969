/*
 * Finds git repositories lying in untracked folders of a working copy and sorts them into three
 * kinds. A git directory outside the outer repository's modules folder makes a repository of its
 * own; one inside it makes a submodule, or a removed submodule if the outer history knows the
 * path. The search starts from the status entries and classifies only folders the cache does not
 * hold. The cache serves one HEAD id at a time, and its lock is not held while git runs.
 */
#include "tw2/git/untracked_repositories.hpp"

#include "tw2/git/git_dir.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::string_view untracked_repository_kind_text(UntrackedRepositoryKind kind) {
  switch (kind) {
    case UntrackedRepositoryKind::RemovedSubmodule: return "removedSubmodule";
    case UntrackedRepositoryKind::Submodule: return "submodule";
    case UntrackedRepositoryKind::OwnRepository: break;
  }
  return "ownRepository";
}

// Gives the nested git directory's path below the outer modules folder: "/p/.git/modules/libs/x"
// yields "libs/x". Comparing whole components keeps "/p/.git/modules2/x" out, which a plain text
// prefix would let in.
std::optional<std::string> resolve_nested_repo_git_dir(const fs::path& work_dir, std::string_view relative) {
  const fs::path folder = work_dir / fs::path(std::string(relative));
  std::error_code ec;
  if (fs::symlink_status(folder / ".git", ec).type() == fs::file_type::not_found || ec) return std::nullopt;
  // Both sides are made canonical, so that a symlink on the way to either does not spoil the
  // comparison.
  const auto inner = canonical_or_none(resolve_git_dir(folder));
  const auto modules = canonical_or_none(resolve_git_dir(work_dir) / "modules");
  if (!inner || !modules) return std::nullopt;
  auto i = inner->begin();
  for (auto m = modules->begin(); m != modules->end(); ++m, ++i)
    if (i == inner->end() || *i != *m) return std::nullopt;
  std::string name;
  for (; i != inner->end(); ++i) {
    const std::string part = i->string();
    if (part.empty() || part == "." || part == ".." || part == "/" || !is_valid_utf8(part)) return std::nullopt;
    name += (name.empty() ? "" : "/") + part;
  }
  // Nothing remains when the git directory is the modules folder itself, which names no submodule.
  if (name.empty()) return std::nullopt;
  return name;
}

NestedRepoCheck check_untracked_nested_repository(const GitRunnerHandles& handles, const fs::path& outer_dir,
                                                  std::string_view nested_path) {
  const fs::path folder = outer_dir / fs::path(std::string(nested_path));
  std::error_code ec;
  // A .git file left behind that points to a folder no longer there does not count as a
  // repository.
  if (!fs::exists(folder / ".git", ec) || !fs::is_directory(resolve_git_dir(folder), ec))
    return NestedRepoCheck::NotARepository;
  // An outer repository without commits answers 128 and nothing: untracked.
  GitCommand c = git_command_accept_exit_code(new_git_command(handles, outer_dir), {128});
  // Inherited, these would override the ":(literal)" magic: taken literally
  // it matches no path, and case-folded it matches another folder's history.
  c.env_remove("GIT_LITERAL_PATHSPECS").env_remove("GIT_GLOB_PATHSPECS").env_remove("GIT_ICASE_PATHSPECS");
  // One commit in HEAD's history that touched the path is proof enough, so git stops at the first.
  c.add_args({"rev-list", "-1", "HEAD", "--"});
  c.arg(format_literal_pathspec_line(nested_path));
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  // A failed run also ends as untracked; only a commit actually found gives the other answer.
  if (!out || trim(out->stdout_text).empty()) return NestedRepoCheck::Untracked;
  return NestedRepoCheck::Tracked;
}

UntrackedRepositoryKind classify_untracked_repository(const GitRunnerHandles& handles, const fs::path& work_dir,
                                                      std::string_view path) {
  // This test comes first, so a repository of its own is settled without searching the history.
  if (!resolve_nested_repo_git_dir(work_dir, path)) return UntrackedRepositoryKind::OwnRepository;
  return check_untracked_nested_repository(handles, work_dir, path) == NestedRepoCheck::Tracked
             ? UntrackedRepositoryKind::RemovedSubmodule
             : UntrackedRepositoryKind::Submodule;
}

std::vector<std::pair<std::string, UntrackedRepositoryKind>> find_untracked_repositories(
    const GitRunnerHandles& handles, const fs::path& work_dir, const WorkingCopyStatus& status,
    UntrackedRepositoryCache& cache) {
  std::vector<std::string> candidates;
  for (const WorkingCopyEntry& e : status.entries) {
    if (e.worktree_status.kind != WorkingCopyFileStatus::Kind::Untracked || !e.path.ends_with('/')) continue;
    std::error_code ec;
    if (fs::symlink_status(work_dir / e.path / ".git", ec).type() != fs::file_type::not_found && !ec)
      candidates.push_back(e.path);
  }
  std::vector<std::pair<std::string, UntrackedRepositoryKind>> out;
  if (candidates.empty()) return out;

  std::map<std::string, UntrackedRepositoryKind> known;
  {
    // The kinds depend on HEAD's history, so another HEAD empties the cache. Working on a copy
    // lets the lock go before git is run.
    std::lock_guard lock(cache.mutex);
    if (cache.head != status.head_oid) {
      cache.head = status.head_oid;
      cache.kinds.clear();
    }
    known = cache.kinds;
  }
  std::vector<std::pair<std::string, UntrackedRepositoryKind>> fresh;
  for (std::string& path : candidates) {
    if (auto it = known.find(path); it != known.end()) {
      out.emplace_back(std::move(path), it->second);
      continue;
    }
    const auto kind = classify_untracked_repository(handles, work_dir, path);
    // The path is copied here first, because the next line moves it away.
    fresh.emplace_back(path, kind);
    out.emplace_back(std::move(path), kind);
  }
  if (!fresh.empty()) {
    std::lock_guard lock(cache.mutex);
    // Another caller may have switched the cache to a different HEAD in the meantime; these
    // results are then returned but not stored.
    if (cache.head == status.head_oid)
      for (auto& [path, kind] : fresh) cache.kinds[path] = kind;
  }
  return out;
}

}  // namespace tw2::git
