/*
 * Looks for work in a submodule that exists nowhere else: uncommitted changes, commits no
 * remote-tracking branch has, and stashes. The check first recurses into initialized nested
 * submodules, then looks at the folder itself, then at the module git directories stored under its
 * own git directory. A result has three outcomes: an error, a sentence for the user naming the
 * first thing found, or an empty optional when nothing was found. The first error or finding ends
 * the check.
 */
#include "tw2/git/local_work.hpp"
#include "tw2/git/head_and_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tw2/git/git_dir.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

// The outermost folder has depth 0, so depths 0 to 7 are checked and a checked-out submodule at
// depth 8 is refused with a message.
constexpr std::uint32_t kDeepest = 7;

using Finding = GitExpected<std::optional<std::string>>;

GitCommand command_in(const GitRunnerHandles& handles, const fs::path& folder, std::vector<std::string> args,
                      bool no_optional_locks, bool accept_one) {
  GitCommand c = new_git_command(handles, folder);
  // With exit code 1 accepted, a caller reads it from the output instead of getting an error.
  if (accept_one) c = git_command_accept_exit_code(std::move(c), {1});
  for (auto& a : args) c.args.push_back(std::move(a));
  c.lock_mode = GitLockMode::Unserialized;
  // Keeps commands such as status from taking the index lock just to write back refreshed file
  // data, which could collide with another git process.
  if (no_optional_locks) c.env("GIT_OPTIONAL_LOCKS", "0");
  return c;
}

GitExpected<GitOutput> run_in(const GitRunnerHandles& handles, const fs::path& folder, std::vector<std::string> args,
                              bool no_optional_locks, bool accept_one, const vcs::CancellationToken& cancel) {
  auto out = run_git_command(command_in(handles, folder, std::move(args), no_optional_locks, accept_one), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return out;
}


// Local-only commits and stash of one git directory (`git_dir` empty: the
// folder's own).
Finding commits_and_stash(const GitRunnerHandles& handles, const fs::path& folder, const std::string& git_dir,
                          const std::string& name, const vcs::CancellationToken& cancel) {
  std::vector<std::string> prefix;
  // These options must stand before the subcommand. The explicit work tree overrides a
  // core.worktree in the module's config, which may point to a checkout that is gone.
  if (!git_dir.empty()) prefix = {"--git-dir=" + git_dir, "--work-tree=."};
  auto with = [&](std::initializer_list<std::string> rest) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), rest);
    return args;
  };
  // One commit is enough to decide, hence -n 1. Commits reachable from a remote-tracking branch
  // are excluded; one held just by a local tag still counts.
  auto local = run_in(handles, folder,
                      with({"rev-list", "-n", "1", "HEAD", "--branches", "--tags", "--not", "--remotes", "--"}),
                      !git_dir.empty(), false, cancel);
  if (!local) return std::unexpected(std::move(local.error()));
  if (!trim(local->stdout_text).empty()) return name + " has commits that are not on the server. Push them first.";
  // With -q --verify a missing refs/stash is a silent exit 1, so the exit code gives the answer: 0
  // means there is a stash, 1 means none.
  auto stash =
      run_in(handles, folder, with({"rev-parse", "-q", "--verify", "refs/stash"}), !git_dir.empty(), true, cancel);
  if (!stash) return std::unexpected(std::move(stash.error()));
  if (stash->exit_code == 0) return name + " has stashed changes. Apply or drop them first.";
  return std::optional<std::string>{};
}

}  // namespace

Finding check_submodule_local_work_at(const GitRunnerHandles& handles, const fs::path& folder, std::string_view name,
                                      std::uint32_t depth, const vcs::CancellationToken& cancel) {
  struct stat st {};
  // Without a .git entry the folder is not a checked-out submodule, so there is nothing to report.
  // This comes before the depth test, so such a folder passes at any depth.
  if (::lstat((folder / ".git").c_str(), &st) != 0) return std::optional<std::string>{};
  const std::string shown(name);
  if (depth > kDeepest)
    return std::unexpected(vcs::VcsError(vcs::vcs_errors::NothingToDo{
        shown + " is nested too deeply in other submodules for Tarnwick to check it for changes."}));

  // The listing's git runs take no token: a cancelled check must not start them.
  if (cancel.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  auto rows = list_submodules_with_state(handles, folder);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    // A submodule that is not initialized has no checkout to look at, but a git directory kept for
    // it is still found by the module walk below.
    if (!row.initialized) continue;
    auto nested = check_submodule_local_work_at(handles, folder / row.entry.path, submodule_display_name(row.entry.path),
                                                depth + 1, cancel);
    // Passes on an error or a finding as it is; a plain "nothing found" goes on to the next row.
    if (!nested || *nested) return nested;
  }

  const fs::path git_dir = resolve_git_dir(folder);
  // As bytes: the names it lists need not be UTF-8, and only whether it
  // lists any counts.
  auto status = run_git_command_bytes(
      command_in(handles, folder,
                 {"--git-dir=" + git_dir.native(), "--work-tree=" + folder.native(), "status", "--porcelain=v2", "-z",
                  "--untracked-files=normal", "--ignore-submodules=none"},
                 true, false),
      cancel);
  if (!status) return std::unexpected(attach_git_error_class(std::move(status.error())));
  if (!status->stdout_bytes.empty())
    return shown + " has changes that are not committed. Commit or revert them first.";
  if (auto own = commits_and_stash(handles, folder, {}, shown, cancel); !own || *own) return own;

  // Module git directories of nested submodules, checked out or not.
  std::vector<std::pair<std::string, fs::path>> modules;
  // Each item pairs a folder with the name prefix for its entries, because module names may
  // contain slashes and then span several folders.
  std::vector<std::pair<fs::path, std::string>> stack{{git_dir / "modules", ""}};
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // A repository that never had submodules has no modules folder, so this is the normal end of
      // a branch and not a failure.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(vcs::VcsError::io(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(vcs::VcsError::io(ec));
      std::error_code type_ec;
      // is_directory follows links, so links are tested for separately; following one could lead
      // out of the tree or round in a loop.
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      const std::string entry_name = prefix + path_to_text(it->path().filename());
      struct stat head {};
      // A HEAD entry tells a git directory from a folder that is just part of a name. For a module
      // "libs/core", "libs" has no HEAD and is pushed with prefix "libs/"; "core" inside it has
      // one and is recorded as "libs/core". Its own modules folder starts again with an empty
      // prefix.
      if (::stat((it->path() / "HEAD").c_str(), &head) == 0) {
        modules.emplace_back(entry_name, it->path());
        stack.emplace_back(it->path() / "modules", "");
      } else if (errno == ENOENT || errno == ENOTDIR) {
        stack.emplace_back(it->path(), entry_name + "/");
      } else {
        // Neither present nor absent could be established, so the check fails instead of leaving
        // the module out.
        return std::unexpected(vcs::VcsError::io(std::error_code(errno, std::generic_category())));
      }
    }
    // A failed step leaves the iterator at its end, so the loop's own test
    // never sees it: unread module folders would pass for clean.
    if (ec) return std::unexpected(vcs::VcsError::io(ec));
  }
  // Directory order is unspecified; sorting by name makes the module reported first the same on
  // each run.
  std::sort(modules.begin(), modules.end());
  for (const auto& [module_name, module_dir] : modules)
    // The path as its bytes: a module name or project folder that is not
    // UTF-8 would otherwise name a git directory that does not exist.
    if (auto found = commits_and_stash(handles, folder, module_dir.native(), module_name, cancel);
        !found || *found)
      return found;
  return std::optional<std::string>{};
}

Finding check_submodule_local_work(const GitRunnerHandles& handles, const fs::path& folder, std::string_view name,
                                   const vcs::CancellationToken& cancel) {
  return check_submodule_local_work_at(handles, folder, name, 0, cancel);
}

}  // namespace tw2::git
