/*
 * Cleans up after submodules that an earlier revision recorded and the index and .gitmodules no
 * longer hold. The pass compares the old tree with the index, drops entries still declared at the
 * same place, and hands each remaining one to a chain of checks. Only when no check finds local
 * work, ignored files or a repository of its own is the folder deleted, together with its module
 * store and config section if no other submodule uses the name. The order matters: the checks need
 * the folder and its git directory, so deletion comes last.
 */
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/head_and_paths.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "tw2/git/git_dir.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/local_work.hpp"
#include "tw2/git/path_helpers.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/repo_paths.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

// Depths 0 to 7 are inspected; a submodule nested deeper makes the outer folder stay.
constexpr std::uint32_t kForgetDeepest = 7;

// Does not follow links, so a dangling link counts as existing. `out` is written in both cases but
// means something only when the result is true.
bool lexists(const fs::path& p, struct stat* out = nullptr) {
  struct stat st {};
  const bool found = ::lstat(p.c_str(), &st) == 0;
  if (out != nullptr) *out = st;
  return found;
}

// Exit codes in `accepted` count as success, so a caller that passes them cannot tell them from
// code 0 by the error.
GitExpected<GitOutput> run_here(const GitRunnerHandles& handles, const fs::path& dir, std::vector<std::string> args,
                                std::initializer_list<std::int32_t> accepted = {}) {
  GitCommand c = new_git_command(handles, dir);
  if (accepted.size() > 0) c = git_command_accept_exit_code(std::move(c), accepted);
  for (auto& a : args) c.args.push_back(std::move(a));
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return out;
}

// For runs that print file or folder names, which need not be UTF-8. They
// only read: a status among them takes no index.lock to refresh, which would
// make a git the person runs in that folder meanwhile fail.
GitExpected<GitRawOutput> list_here(const GitRunnerHandles& handles, const fs::path& dir,
                                    std::vector<std::string> args) {
  GitCommand c = new_git_command(handles, dir);
  c.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  for (auto& a : args) c.args.push_back(std::move(a));
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return out;
}

// Names both places outright, so git neither searches the parent folders nor uses the work tree
// path stored in the submodule's config. These are options of git itself and must come before the
// subcommand.
std::vector<std::string> git_and_work_tree(const fs::path& folder) {
  return {"--git-dir=" + resolve_git_dir(folder).native(), "--work-tree=" + folder.native()};
}


// The submodule's place without trailing "/" or "/." pieces: with them the
// removal would follow a symbolic link there and empty what it points to.
fs::path checkout_place(const fs::path& repo_dir, std::string_view path) {
  // Loops because the endings can be stacked: "libs/a/./" becomes "libs/a/.", then "libs/a". The
  // size tests leave "/" and "/." untouched, so the path never becomes empty.
  for (;;) {
    if (path.size() > 1 && path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  return repo_dir / fs::path(std::string(path));
}

// Git exits with 128 when the section does not exist, and that counts as done, so a second pass
// over the same submodule does not fail.
GitExpected<void> remove_section(const GitRunnerHandles& handles, const fs::path& repo_dir, std::string_view name) {
  auto out = run_here(handles, repo_dir, {"config", "--remove-section", "submodule." + std::string(name)}, {1, 128});
  if (!out) return std::unexpected(std::move(out.error()));
  return {};
}

// What happens to one removed submodule's folder.
struct EntryOutcome {
  // At most one of the two is set. With both empty, the entry was dealt with and there is nothing
  // to report.
  std::optional<vcs::VcsError> failure;
  std::optional<KeptReason> kept;
};

// Returns at the first check that speaks against removal. `name_in_use` means that a submodule now
// declared elsewhere has the same name, as after a move from "libs/a" to "vendor/a"; the config
// section and module store then belong to that one and must stay.
EntryOutcome handle_removed(const GitRunnerHandles& handles, const fs::path& repo_dir, const GitmodulesEntry& entry,
                            bool name_in_use) {
  const fs::path folder = checkout_place(repo_dir, entry.path);
  struct stat dot_git {};
  // Without a git entry there is no checkout to inspect. The folder is left alone and only the
  // config section goes.
  if (!lexists(folder / ".git", &dot_git)) {
    if (name_in_use) return {};
    if (auto removed = remove_section(handles, repo_dir, entry.name); !removed) return {removed.error(), {}};
    return {};
  }
  // A regular file points to a git directory kept elsewhere. Anything else, such as a directory,
  // may hold the repository itself, and its history would go with the folder.
  if (!S_ISREG(dot_git.st_mode)) return {{}, KeptReason::OwnRepository};
  std::vector<std::string> status_args = git_and_work_tree(folder);
  // Ignoring no submodule state overrides settings that would hide changes in nested submodules,
  // and any output at all keeps the folder.
  status_args.insert(status_args.end(),
                     {"status", "--porcelain=v2", "-z", "--untracked-files=normal", "--ignore-submodules=none"});
  auto status = list_here(handles, folder, std::move(status_args));
  if (!status) return {status.error(), {}};
  if (!status->stdout_bytes.empty()) return {{}, KeptReason::LocalChanges};
  // A clean status says nothing about commits that exist only here, so they are looked for
  // separately.
  auto work = check_submodule_local_work(handles, folder, submodule_display_name(entry.path), vcs::CancellationToken());
  if (!work) return {work.error(), {}};
  if (*work) return {{}, KeptReason::LocalCommits};
  // Looks for what the status above does not list: ignored files, also inside nested submodules.
  auto reason = find_kept_folder_reason(handles, folder, 0);
  if (!reason) return {reason.error(), {}};
  if (*reason) return {{}, **reason};
  // Only the folder goes in this case; the module store and config section serve the submodule
  // that now has the name.
  if (name_in_use) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) return {vcs::VcsError::io(ec), {}};
    return {};
  }
  // Ignored files an interrupted sparse change set aside in the git directory
  // would go with it.
  if (folder_has_entries(ignored_set_aside_dir(folder))) return {{}, KeptReason::IgnoredFiles};
  // Asked before the removal, because the ".git" file that leads to the directory is deleted with
  // the folder.
  auto git_dir = absolute_git_dir(handles, folder);
  if (!git_dir) return {git_dir.error(), {}};
  if (auto removed = remove_submodule_checkout(handles, repo_dir, entry.name, entry.path, *git_dir); !removed)
    return {removed.error(), {}};
  return {};
}

}  // namespace

// A missing folder has no entries. Any other error, such as a folder that may not be read, answers
// true, so that callers keep what they cannot look into.
bool folder_has_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return it != fs::directory_iterator();
}

// Git keeps some of these markers as files and the rebase ones as directories; the test only asks
// whether the name exists.
bool operation_in_progress(const fs::path& repo_dir) {
  const fs::path git_dir = resolve_git_dir(repo_dir);
  for (const char* marker : {"MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "rebase-merge", "rebase-apply"})
    if (lexists(git_dir / marker)) return true;
  return false;
}

// Each record is mode, type and object id, then a tab and the path. "160000 commit 1a2b", a tab
// and "libs/a" gives "libs/a"; other modes are skipped. Only the part before the first tab is
// split at spaces, so a path with spaces stays whole.
std::vector<std::string> collect_tree_gitlinks(std::string_view ls_tree_output) {
  std::vector<std::string> paths;
  for (auto record : split(ls_tree_output, '\0')) {
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto f = split_whitespace(record.substr(0, tab));
    if (!f.empty() && f[0] == "160000") paths.emplace_back(record.substr(tab + 1));
  }
  return paths;
}

// An unmerged path can be listed once for each stage. Duplicates are kept, since the caller only
// asks whether a path occurs.
std::vector<std::string> collect_index_paths(std::string_view ls_files_output) {
  std::vector<std::string> paths;
  for (auto record : split(ls_files_output, '\0'))
    if (!record.empty()) paths.emplace_back(record);
  return paths;
}

GitExpected<std::string> absolute_git_dir(const GitRunnerHandles& handles, const fs::path& dir) {
  // Bytes: the folder names on the way need not be UTF-8.
  auto out = list_here(handles, dir, {"rev-parse", "--absolute-git-dir"});
  if (!out) return std::unexpected(std::move(out.error()));
  const std::string_view text = trim(out->stdout_bytes);
  // An empty answer is an error, so that no caller goes on to work with an empty path.
  if (text.empty()) return std::unexpected(vcs::VcsError::internal("rev-parse --absolute-git-dir printed nothing"));
  return std::string(text);
}

// Gives the git directory of `folder` only if it is the store that belongs to `name`. An empty
// optional means it lies elsewhere or cannot be resolved; an error means that git itself failed.
GitExpected<std::optional<fs::path>> module_store_git_dir(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                                          const fs::path& folder, std::string_view name) {
  auto git_dir = absolute_git_dir(handles, folder);
  if (!git_dir) return std::unexpected(std::move(git_dir.error()));
  std::error_code ec;
  // Symbolic links are resolved before the comparison below, as one directory can be reached by
  // several paths.
  const fs::path canonical = fs::canonical(*git_dir, ec);
  if (ec) return std::optional<fs::path>{};
  const auto module_dir = submodule_modules_dir(repo_dir, name);
  // Not paths_equal, which takes a backslash for a separator: the store of a
  // name "a\b" is not that of "a/b", and the caller deletes the folder named.
  if (!module_dir || canonical != *module_dir) return std::optional<fs::path>{};
  return std::optional<fs::path>(canonical);
}

// Deletes the folder, then the module store, then the config section, and stops at the first
// failure. As the section goes last, it is still there when a deletion before it fails.
GitExpected<void> remove_submodule_checkout(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                            std::string_view name, std::string_view path, const fs::path& git_dir) {
  std::error_code ec;
  // Resolved before anything is deleted. The result is saved in `have_git_dir` because `ec` is
  // used again below.
  const fs::path canonical_git_dir = fs::canonical(git_dir, ec);
  const bool have_git_dir = !ec;
  const auto module_dir = submodule_modules_dir(repo_dir, name);
  fs::remove_all(checkout_place(repo_dir, path), ec);
  // A folder that is already gone is fine: the store and the section still have to go.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(vcs::VcsError::io(ec));
  // The store is deleted only if it is the one this name leads to. A git directory anywhere else
  // is left in place.
  if (have_git_dir && module_dir && canonical_git_dir == *module_dir) {
    fs::remove_all(canonical_git_dir, ec);
    if (ec) return std::unexpected(vcs::VcsError::io(ec));
  }
  return remove_section(handles, repo_dir, name);
}

std::vector<bool> negate_flags(const std::vector<bool>& flags) {
  std::vector<bool> out;
  out.reserve(flags.size());
  for (bool f : flags) out.push_back(!f);
  return out;
}

// Returns the first reason found to keep `folder`, or an empty optional if there is none. It looks
// for ignored files here first and then enters each nested submodule, so one file far down keeps
// the whole outer folder.
GitExpected<std::optional<KeptReason>> find_kept_folder_reason(const GitRunnerHandles& handles, const fs::path& folder,
                                                               std::uint32_t depth) {
  // Past the limit nothing is inspected, so the answer is to keep the folder and not to assume it
  // is empty.
  if (depth > kForgetDeepest) return KeptReason::IgnoredFiles;
  std::vector<std::string> args = git_and_work_tree(folder);
  args.insert(args.end(), {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
  auto ignored = list_here(handles, folder, std::move(args));
  if (!ignored) return std::unexpected(std::move(ignored.error()));
  // Empty ignored folders are listed as well, so even one of those counts as a reason.
  if (!ignored->stdout_bytes.empty()) return KeptReason::IgnoredFiles;
  auto rows = list_submodules_with_state(handles, folder);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    const fs::path nested = folder / row.entry.path;
    struct stat dot_git {};
    if (!lexists(nested / ".git", &dot_git)) {
      // A nested submodule that is not connected should have an empty folder; files found there
      // belong to no repository that could bring them back.
      if (folder_has_entries(nested)) return KeptReason::LocalChanges;
      continue;
    }
    if (!S_ISREG(dot_git.st_mode)) return KeptReason::OwnRepository;
    auto inner = find_kept_folder_reason(handles, nested, depth + 1);
    // Both an error and a found reason end the walk; only an empty result goes on to the next row.
    if (!inner || *inner) return inner;
  }
  return std::optional<KeptReason>{};
}

// `previous` names the revision from before the change. Trouble with one entry goes into the
// report and the next entry is still handled.
SubmoduleUpdateReport forget_removed_submodules(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                                std::string_view previous) {
  SubmoduleUpdateReport report;
  // During a merge, rebase, cherry-pick or revert the index is not final, so a submodule missing
  // from it may come back.
  if (operation_in_progress(repo_dir)) return report;
  // A folder reached through a link to elsewhere is no folder of this tree:
  // forgetting it would remove what the link leads to.
  std::vector<GitmodulesEntry> before;
  auto declared =
      gitmodules_entries_inside_repository(read_gitmodules(handles, repo_dir, std::string(previous)), repo_dir);
  for (auto& e : declared)
    if (is_plain_relative_path(fs::path(e.path))) before.push_back(std::move(e));
  // More than a shortcut: without paths, the two listings below would cover the whole tree and the
  // whole index.
  if (before.empty()) return report;

  std::vector<std::string> paths;
  for (const auto& e : before) paths.push_back(e.path);
  std::vector<std::string> tree_args{"ls-tree", "-z", "--end-of-options", std::string(previous), "--"};
  tree_args.insert(tree_args.end(), paths.begin(), paths.end());
  GitCommand tree = git_command_literal_pathspecs(new_git_command(handles, repo_dir));
  tree.args.insert(tree.args.end(), tree_args.begin(), tree_args.end());
  tree.lock_mode = GitLockMode::Unserialized;
  // Both as bytes: a declared path that is now a plain folder lists its
  // files, and one name there that is not UTF-8 must not stop the pass.
  auto recorded_out = run_git_command_bytes(std::move(tree), vcs::CancellationToken());
  GitCommand index = git_command_literal_pathspecs(new_git_command(handles, repo_dir));
  index.add_args({"ls-files", "-z", "--"});
  index.args.insert(index.args.end(), paths.begin(), paths.end());
  index.lock_mode = GitLockMode::Unserialized;
  // The second listing is skipped when the first failed and takes over its error, so one test
  // below covers both.
  auto index_out = recorded_out ? run_git_command_bytes(std::move(index), vcs::CancellationToken())
                                : GitExpected<GitRawOutput>(std::unexpected(recorded_out.error()));
  if (!recorded_out || !index_out) {
    logging::log(logging::Level::Warn, "app", "submodules: could not read which submodules were removed",
                 {{"error", (recorded_out ? index_out.error() : recorded_out.error()).display()}});
    return report;
  }
  const auto recorded = collect_tree_gitlinks(recorded_out->stdout_bytes);
  const auto index_paths = collect_index_paths(index_out->stdout_bytes);
  std::vector<GitmodulesEntry> removed;
  for (const auto& e : before) {
    // Being declared is not enough: the old tree must have had a gitlink at exactly this path.
    if (std::find(recorded.begin(), recorded.end(), e.path) == recorded.end()) continue;
    // A path below the old place also counts as still there. If "libs/a" is now a plain folder,
    // the index has "libs/a/x.c" and the folder holds tracked files; "libs/ab" does not match.
    const bool still = std::any_of(index_paths.begin(), index_paths.end(), [&](const std::string& p) {
      return p == e.path || (p.size() > e.path.size() && p.starts_with(e.path) && p[e.path.size()] == '/');
    });
    if (!still) removed.push_back(e);
  }
  if (removed.empty()) return report;

  auto current = read_worktree_gitmodules(handles, repo_dir);
  if (!current) {
    logging::log(logging::Level::Warn, "app", "submodules: could not read .gitmodules, so no removed submodule is forgotten",
                 {{"error", current.error().display()}});
    // Without the current declarations, a submodule still in use could pass for a removed one, so
    // the pass ends here. The empty path marks a failure that belongs to no single submodule.
    report.failed.push_back({"", current.error().user_message()});
    return report;
  }
  for (const auto& entry : removed) {
    const fs::path folder = repo_dir / entry.path;
    // Compares the places and not the text, so a submodule still declared there under another
    // spelling of its path is left alone.
    if (std::any_of(current->begin(), current->end(),
                    [&](const GitmodulesEntry& c) { return same_canonical_path(repo_dir / c.path, folder); }))
      continue;
    const bool name_in_use = std::any_of(current->begin(), current->end(),
                                         [&](const GitmodulesEntry& c) { return c.name == entry.name; });
    EntryOutcome outcome = handle_removed(handles, repo_dir, entry, name_in_use);
    if (outcome.failure) {
      logging::log(logging::Level::Warn, "app", "submodules: could not remove a removed submodule",
                   {{"path", entry.path}, {"error", outcome.failure->display()}});
      report.failed.push_back({entry.path, outcome.failure->user_message()});
    } else if (outcome.kept) {
      // Keeping a folder is an expected result, so it is logged as information and reported with
      // its reason, apart from the failures.
      logging::log(logging::Level::Info, "app", "submodules: kept the folder of a removed submodule",
                   {{"path", entry.path}, {"reason", std::string(kept_reason_text(*outcome.kept))}});
      report.kept_removed.push_back({entry.path, *outcome.kept});
    }
  }
  return report;
}

}  // namespace tw2::git
