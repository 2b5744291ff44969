/*
 * Takes submodules out of use: disconnecting empties the folder, deletes its stored repository and
 * marks it inactive, clearing narrows the checkout to ".tw", and removal takes the entry out of
 * the index. The entry points that take a path for disconnecting or clearing first match it to a
 * declared submodule, then pass the entry on to the variant that does the work. Both look for work
 * that would be lost before they change anything, and from the first change on they no longer
 * listen to the cancel token. Requests turned down are reported as NothingToDo, git failures as
 * errors of their own.
 */
#include "tw2/git/submodule_management.hpp"
#include "tw2/git/head_and_paths.hpp"

#include <sys/stat.h>

#include "tw2/git/git_dir.hpp"
#include "tw2/git/local_work.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/repo_paths.hpp"
#include "tw2/git/sparse_ignored.hpp"
#include "tw2/git/sparse_patterns.hpp"
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

vcs::VcsError refusal(std::string text) { return vcs::VcsError(vcs::vcs_errors::NothingToDo{std::move(text)}); }

// Each sentence starts with a space because it is appended to the submodule's display name.
std::string_view kept_sentence(KeptReason reason) {
  switch (reason) {
    case KeptReason::IgnoredFiles: return " has ignored files that would be lost. Remove or move them first.";
    case KeptReason::OwnRepository: return " holds a repository of its own that would be lost. Move it first.";
    default: return " holds files in submodule folders that would be lost. Move them first.";
  }
}

}  // namespace

// Matches the request against the submodules git lists, so later steps work with the declared path
// and name instead of the caller's spelling. An unsafe path is refused before git is asked.
GitExpected<SubmoduleStateRow> resolve_submodule(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                                 std::string_view path) {
  if (!is_safe_relative_path(path)) return std::unexpected(refusal("Only a submodule inside the project can be changed."));
  auto rows = list_submodules_with_state(handles, repo_dir);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A name spelt exactly so comes first: "a\b" is a name of its own to git,
  // and a request for "a/b" must not reach it because it folds that way.
  for (auto& row : *rows)
    if (row.entry.path == path) return std::move(row);
  for (auto& row : *rows)
    if (paths_equal(row.entry.path, path)) return std::move(row);
  return std::unexpected(refusal(replace_all(path, "\\", "/") + " is not a submodule of this project."));
}

// Moves the submodule's repository out of its folder and returns where it now lies. An empty
// optional means there is nothing for the caller to delete, as when the folder has no .git at all.
GitExpected<std::optional<fs::path>> absorb_submodule_git_dir(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                                              const GitmodulesEntry& entry) {
  const fs::path folder = repo_dir / entry.path;
  struct stat dot_git {};
  // lstat does not follow links, so a .git that is a symbolic link does not count as a directory
  // below. Any failure to stat it is taken as no .git.
  if (::lstat((folder / ".git").c_str(), &dot_git) != 0) return std::optional<fs::path>{};
  // Only a real .git directory has to be moved into the module store, so only then must the place
  // under entry.name be free. A .git file already points to a repository elsewhere.
  if (S_ISDIR(dot_git.st_mode))
    if (auto room = move_aside_non_repository(repo_dir, entry.name); !room)
      return std::unexpected(vcs::VcsError::io(room.error()));
  GitCommand absorb = new_submodule_command(handles, repo_dir, false);
  absorb.add_args({"submodule", "absorbgitdirs", "--"});
  // The declared path as it stands: a backslash (a file-name character here)
  // turned into '/' would name another submodule, or none.
  absorb.arg(literal_pathspec(entry.path));
  if (auto out = run_git_command(std::move(absorb), vcs::CancellationToken()); !out)
    return std::unexpected(attach_git_error_class(std::move(out.error())));
  // The caller deletes the folder named here: only the module store's own.
  return module_store_git_dir(handles, repo_dir, folder, entry.name);
}

// Without --cached, git rm deletes the submodule's folder as well as its index entry, and -f skips
// git's own check for changes; this function makes no check of its own. A dry run passes -n, so
// git reports whether the removal would work and changes nothing. --sparse lets it reach entries
// outside the sparse checkout.
GitExpected<void> remove_submodule_from_index(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                              std::string_view path, bool dry_run,
                                              std::optional<std::chrono::milliseconds> timeout) {
  // Pathspecs are literal for this command, so path goes in unescaped and a '*' in it matches only
  // itself.
  GitCommand rm = git_command_literal_pathspecs(new_git_command(handles, repo_dir));
  rm.add_args({"rm", "--sparse", "-q", "-f"});
  if (dry_run) rm.arg("-n");
  rm.arg("--").arg(path);
  if (timeout) rm.timeout = *timeout;
  if (auto out = run_git_command(std::move(rm), vcs::CancellationToken()); !out)
    return std::unexpected(attach_git_error_class(std::move(out.error())));
  return {};
}

GitExpected<void> disconnect_submodule(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                       std::string_view path, const vcs::CancellationToken& cancel) {
  auto row = resolve_submodule(handles, repo_dir, path);
  if (!row) return std::unexpected(std::move(row.error()));
  return disconnect_declared_submodule(handles, repo_dir, row->entry, cancel);
}

// Passes when disconnecting would lose nothing. The checks run from local work to ignored files
// and nested repositories, and the first finding becomes the refusal text. A folder without a git
// entry passes at once.
GitExpected<void> check_disconnect_keeps_work(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                              const GitmodulesEntry& entry, const vcs::CancellationToken& cancel) {
  const fs::path folder = repo_dir / entry.path;
  if (!has_git_entry(folder)) return {};
  const std::string shown = submodule_display_name(entry.path);
  auto work = check_submodule_local_work(handles, folder, shown, cancel);
  if (!work) return std::unexpected(std::move(work.error()));
  // Two layers: the outer result says whether the check could run, the inner optional holds a
  // message only if it found work to keep.
  if (*work) return std::unexpected(refusal(std::move(**work)));
  // deinit -f empties the folder: ignored files and nested folders go too.
  auto kept = find_kept_folder_reason(handles, folder, 0);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) return std::unexpected(refusal(shown + std::string(kept_sentence(**kept))));
  return {};
}

// The check and the change are separate functions, so code that has already run the check can call
// disconnect_checked_submodule directly; that one does not look for local work again.
GitExpected<void> disconnect_declared_submodule(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                                const GitmodulesEntry& entry, const vcs::CancellationToken& cancel) {
  if (auto kept = check_disconnect_keeps_work(handles, repo_dir, entry, cancel); !kept) return kept;
  return disconnect_checked_submodule(handles, repo_dir, entry, cancel);
}

// The token is read before the first change only: a deinit or config write
// cut off halfway would leave a state no step expects.
GitExpected<void> disconnect_checked_submodule(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                               const GitmodulesEntry& entry, const vcs::CancellationToken& cancel) {
  const fs::path folder = repo_dir / entry.path;
  // Read before any change, because deinit empties the folder and the answer would then differ.
  const bool downloaded = has_git_entry(folder);
  if (cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  if (downloaded) {
    // Has to come before deinit: the repository must be out of the folder when that is emptied,
    // and this call is also what names the store to delete afterwards.
    auto store = absorb_submodule_git_dir(handles, repo_dir, entry);
    if (!store) return std::unexpected(std::move(store.error()));
    // deinit takes pathspecs, and with -f a path holding '*' could otherwise empty other
    // submodules as well.
    const std::string pathspec = literal_pathspec(entry.path);
    GitCommand deinit = new_submodule_command(handles, repo_dir, false);
    deinit.add_args({"submodule", "deinit", "-f", "--"});
    deinit.arg(pathspec);
    if (auto out = run_git_command(std::move(deinit), vcs::CancellationToken()); !out)
      return std::unexpected(attach_git_error_class(std::move(out.error())));
    // The store goes only after deinit has succeeded. If deinit fails, the function has already
    // returned and the checkout still has its repository.
    if (*store) {
      std::error_code ec;
      fs::remove_all(**store, ec);
      if (ec) return std::unexpected(vcs::VcsError::io(ec));
    }
  }
  // Every value: a key written more than once makes a plain write fail after
  // the folder is already emptied, and any "true" left would keep it active.
  GitCommand inactive = new_git_command(handles, repo_dir);
  inactive.add_args({"config", "--replace-all"});
  // The key uses the submodule's name, which can differ from its path. It is written even when
  // nothing was downloaded; false is what makes git treat the submodule as inactive.
  inactive.arg("submodule." + entry.name + ".active").arg("false");
  if (auto out = run_git_command(std::move(inactive), vcs::CancellationToken()); !out)
    return std::unexpected(attach_git_error_class(std::move(out.error())));
  return {};
}

GitExpected<void> clear_submodule_folder(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                         std::string_view path, const vcs::CancellationToken& cancel) {
  auto row = resolve_submodule(handles, repo_dir, path);
  if (!row) return std::unexpected(std::move(row.error()));
  return clear_declared_submodule_folder(handles, repo_dir, row->entry, cancel);
}

// As for the disconnect, the token is read before the first change only.
GitExpected<void> clear_declared_submodule_folder(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                                  const GitmodulesEntry& entry, const vcs::CancellationToken& cancel) {
  // A token nobody cancels, for the git calls below; the caller's token is looked at once, just
  // before the index refresh.
  const vcs::CancellationToken uncut;
  const fs::path folder = repo_dir / entry.path;
  const std::string shown = submodule_display_name(entry.path);
  if (!has_git_entry(folder)) return std::unexpected(refusal(shown + " is not downloaded."));
  // The output is not used. A repository git cannot open ends the call here, before its settings
  // are read.
  if (auto out = run_git_in_work_tree_bytes(handles, folder, {"rev-parse", "--git-dir"}, uncut); !out)
    return std::unexpected(std::move(out.error()));
  // git config exits with 1 when the key is not set. Allowing that code makes an unset key read as
  // not sparse instead of as an error, and --bool turns spellings such as "yes" into "true".
  auto sparse = run_git_in_work_tree(handles, folder, {"config", "--bool", "--get", "core.sparseCheckout"}, uncut, {1});
  if (!sparse) return std::unexpected(std::move(sparse.error()));
  if (trim(sparse->stdout_text) == "true") {
    auto patterns = list_sparse_patterns(handles, folder, uncut);
    if (!patterns) return std::unexpected(std::move(patterns.error()));
    // Set when the checkout shows more than ".tw". The pattern "/.tw/" is trimmed to ".tw" and
    // does not count, while "src" does. Sparse checkout with no other pattern means the folder was
    // cleared before.
    bool other = false;
    for (const auto& p : *patterns) {
      std::string_view bare = p;
      while (bare.starts_with('/')) bare.remove_prefix(1);
      while (bare.ends_with('/')) bare.remove_suffix(1);
      if (!bare.empty() && bare != ".tw") other = true;
    }
    if (!other) return std::unexpected(refusal(shown + " is already cleared."));
  }
  // As bytes: a file name that is not UTF-8 is a change like any other.
  GitCommand status = new_git_command(handles, folder);
  // Naming both directories keeps git from searching for a repository or following a core.worktree
  // setting, so status describes exactly this folder.
  status.arg("--git-dir=" + resolve_git_dir(folder).native()).arg("--work-tree=" + folder.native());
  // Untracked files and submodule changes are asked for explicitly, because the user's git config
  // could hide them. Ignored files are not listed and do not block the clearing; they are set
  // aside below.
  status.add_args({"status", "--porcelain=v2", "-z", "--untracked-files=normal", "--ignore-submodules=none"});
  // No index.lock for a refresh: held while status looks into the folder's
  // own submodules, it would make the person's git there fail meanwhile.
  status.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  auto changed = run_git_command_bytes(std::move(status), uncut);
  if (!changed) return std::unexpected(attach_git_error_class(std::move(changed.error())));
  if (!changed->stdout_bytes.empty()) return std::unexpected(refusal(shown + " contains changed files. Commit them first."));
  if (cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  // The status above wrote no index, so outdated file times are settled here. sparse-checkout
  // leaves a file in place when its index entry is not up to date, and the folder would then not
  // be fully cleared.
  if (auto out = run_git_in_work_tree(handles, folder, {"update-index", "-q", "--refresh"}, uncut); !out)
    return std::unexpected(std::move(out.error()));
  // Must name the same folder as the sparse-checkout call below and the pattern test above;
  // otherwise ignored files would be sorted by another cone, or a cleared folder would not be
  // recognised next time.
  const std::vector<std::string> cone{".tw"};
  if (auto aside = set_ignored_files_aside(handles, folder, cone, {}, true); !aside) return aside;
  auto narrowed =
      run_git_in_work_tree(handles, folder, {"sparse-checkout", "set", "--cone", "--sparse-index", ".tw"}, uncut);
  // Runs before the result of the narrowing is looked at, so the files set aside are put back
  // after a failure too.
  restore_set_aside_files(folder);
  if (!narrowed) return std::unexpected(std::move(narrowed.error()));
  return {};
}

}  // namespace tw2::git
