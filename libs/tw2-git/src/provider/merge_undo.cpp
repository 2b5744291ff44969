/*
 * Plans and carries out the cleanup of a merge or rebase that stopped halfway. plan_merge_undo has
 * to run before the step, while HEAD is still the old commit; git_pull keeps its result and hands
 * it to undo_interrupted_merge once the step has failed and no operation is under way. Both ask
 * the same status helper what differs from HEAD: the plan drops paths that already differ, and the
 * undo narrows the rest to those that differ afterwards. That double filter keeps the user's own
 * edits out of the cleanup.
 */
#include "tw2/git/merge_undo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "tw2/git/history.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {

namespace {

// NUL-separated fields of `-z` output.
std::vector<std::string> nul_fields(std::string_view text) {
  // A closing NUL makes no extra field: "M\0a.txt\0" gives "M" and "a.txt". A last piece without
  // its NUL is still returned.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// lstat does not follow links, so a symlink whose target is missing still counts as something at
// the path.
bool nothing_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0;
}

// `args`, then the paths through a path list file, then `revision` when given.
GitExpected<GitOutput> run_undo_step(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                     std::initializer_list<std::string_view> args,
                                     const std::vector<std::filesystem::path>& paths,
                                     std::string_view revision = {}) {
  auto written = write_path_list_file(dir, paths, "tw-merge-undo.paths");
  if (!written) return std::unexpected(std::move(written.error()));
  // Git opens the file by name while it runs, so `list` has to stay in scope until the command has
  // returned.
  const PathListFile list(std::move(*written));
  GitCommand c = new_git_command(handles, dir);
  c.add_args(args);
  c.arg("--pathspec-file-nul").arg("--pathspec-from-file=" + list.path().native());
  if (!revision.empty()) c.arg(revision);
  // Literal pathspecs keep a file really named "*.txt" from matching its neighbours. The fresh
  // token lets the undo run to its end even when a cancellation is what stopped the pull.
  return run_git_command(git_command_literal_pathspecs(std::move(c)), vcs::CancellationToken());
}

// The paths `git status` names: changed against HEAD in the index or the
// working tree, or untracked. None when status fails.
std::optional<std::set<std::string>> paths_differing_from_head(const GitRunnerHandles& handles,
                                                               const std::filesystem::path& dir) {
  GitCommand status = new_git_command(handles, dir);
  status.add_args({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=none"});
  status.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  auto local = run_git_command_bytes(std::move(status), vcs::CancellationToken());
  if (!local) return std::nullopt;
  std::set<std::string> touched;
  const auto entries = nul_fields(local->stdout_bytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].size() < 4) continue;
    std::string path = entries[i].substr(3);
    // An untracked nested repository is listed as "name/", while the diff names paths without the
    // slash; the two must compare equal.
    if (path.ends_with('/')) path.pop_back();
    touched.insert(std::move(path));
    // With -z a rename is two fields, "R  new" and then a bare "old". The second is consumed here
    // so that it is not read as an entry of its own, and both names count as touched.
    if ((entries[i][0] == 'R' || entries[i][0] == 'C') && i + 1 < entries.size()) touched.insert(entries[++i]);
  }
  return touched;
}

}  // namespace

// No value means the plan could not be made, and git_pull then relies on its abort alone. A plan
// holding only `head` means the two trees are equal.
std::optional<MergeUndoPlan> plan_merge_undo(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                             std::string_view target) {
  MergeUndoPlan plan;
  GitCommand rev = new_git_command(handles, dir);
  rev.add_args({"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  rev.lock_mode = GitLockMode::Unserialized;
  auto head = run_git_command(std::move(rev), vcs::CancellationToken());
  if (!head) return std::nullopt;
  plan.head = std::string(trim(head->stdout_text));

  GitCommand diff = new_git_command(handles, dir);
  // Without rename detection each change is exactly one letter and one path, which the loop over
  // pairs below depends on. The two trees are compared directly, so files changed only on the
  // local side are listed too; the undo passes over them unless they differ by then.
  diff.add_args({"diff", "--name-status", "-z", "--no-renames", "--no-ext-diff", "--end-of-options", plan.head});
  diff.arg(target).arg("--");
  diff.lock_mode = GitLockMode::Unserialized;
  // Bytes: the paths go back to git and the file system, and a name that is
  // no UTF-8 must not leave the merge without a plan.
  auto changed = run_git_command_bytes(std::move(diff), vcs::CancellationToken());
  if (!changed) return std::nullopt;
  const auto fields = nul_fields(changed->stdout_bytes);
  if (fields.empty()) return plan;

  // Whatever differs from HEAD now is the user's and stays as it is.
  const auto local = paths_differing_from_head(handles, dir);
  if (!local) return std::nullopt;
  const std::set<std::string>& touched = *local;

  std::set<std::filesystem::path> dirs;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& letter = fields[i];
    const std::string& path = fields[i + 1];
    if (touched.contains(path)) continue;
    // Any letter but A means HEAD has the path, so it can be checked out again from plan.head. An
    // added path has no old content, and undoing it means deleting it.
    if (letter != "A") {
      plan.tracked.emplace_back(path);
      continue;
    }
    // Status does not list ignored files, so one may sit here although the path is not in
    // `touched`. It was there before the merge and must not be planned for deletion.
    if (!nothing_at(dir / path)) continue;
    plan.added.emplace_back(path);
    // Folders that do not exist yet are noted for removal: for "a/b/c.txt" with only "a" present,
    // that is "a/b".
    for (auto parent = std::filesystem::path(path).parent_path(); !parent.empty(); parent = parent.parent_path())
      if (nothing_at(dir / parent)) dirs.insert(parent);
  }
  plan.new_dirs.assign(dirs.begin(), dirs.end());
  // Deepest first, as a folder can only be removed once it is empty: "x/y/z" (depth 3) goes before
  // "x/y" (depth 2).
  std::sort(plan.new_dirs.begin(), plan.new_dirs.end(), [](const auto& a, const auto& b) {
    const auto depth = [](const std::filesystem::path& p) { return std::distance(p.begin(), p.end()); };
    return depth(a) != depth(b) ? depth(a) > depth(b) : a > b;
  });
  return plan;
}

GitExpected<void> undo_interrupted_merge(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                         const MergeUndoPlan& plan) {
  // A fast-forward that got as far as moving the branch.
  GitCommand rev = new_git_command(handles, dir);
  rev.add_args({"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  rev.lock_mode = GitLockMode::Unserialized;
  auto head = run_git_command(std::move(rev), vcs::CancellationToken());
  // The branch goes back first because the status below compares with HEAD: against the moved
  // branch, the files it brought would look unchanged.
  if (head && trim(head->stdout_text) != plan.head) {
    // git 2.39's reset refuses an end-of-options marker before its commit.
    if (auto r = git_reset_to(handles, dir, plan.head, false); !r) return std::unexpected(std::move(r.error()));
  }
  // Only what the merge got to is put back (a refused merge wrote nothing).
  const auto now = paths_differing_from_head(handles, dir);
  if (!now) return std::unexpected(vcs::VcsError::internal("could not read the working copy's status"));
  std::vector<std::filesystem::path> tracked, added;
  for (const auto& path : plan.tracked)
    if (now->contains(path.generic_string())) tracked.push_back(path);
  // The look at the disk catches an added file that an ignore rule hides from status.
  for (const auto& path : plan.added)
    if (now->contains(path.generic_string()) || !nothing_at(dir / path)) added.push_back(path);
  if (!tracked.empty())
    if (auto r = run_undo_step(handles, dir, {"checkout", "-q"}, tracked, plan.head); !r)
      return std::unexpected(std::move(r.error()));
  // Only index entries go here. The step may have written a file before its index entry, hence
  // --ignore-unmatch.
  if (!added.empty())
    if (auto r = run_undo_step(handles, dir, {"rm", "-q", "--cached", "--ignore-unmatch", "-r"}, added); !r)
      return std::unexpected(std::move(r.error()));
  std::error_code ec;
  for (const auto& path : added) std::filesystem::remove_all(dir / path, ec);
  for (const auto& folder : plan.new_dirs) std::filesystem::remove(dir / folder, ec);  // only when empty
  return {};
}

}  // namespace tw2::git
