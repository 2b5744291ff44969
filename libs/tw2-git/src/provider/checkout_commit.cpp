#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "tw2/git/commit_files.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/head_and_paths.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/path_helpers.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/repo_paths.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/submodule_management.hpp"
#include "tw2/git/submodule_moves.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;

vcs::VcsError cancelled() { return vcs::VcsError(vcs::vcs_errors::Cancelled{}); }

// Why a put-away folder must stay; none when it may go. Failures are errors.
GitExpected<std::optional<std::string>> keep_reason(const GitRunnerHandles& handles, const fs::path& repo_dir,
                                                    const GitmodulesEntry& entry) {
  const fs::path folder = repo_dir / entry.path;
  GitCommand tracked = git_command_literal_pathspecs(new_git_command(handles, repo_dir));
  tracked.add_args({"ls-files", "--"});
  tracked.arg(entry.path);
  // Bytes: only whether anything is listed counts, whatever names it lists.
  auto listed = run_git_command_bytes(std::move(tracked), vcs::CancellationToken());
  if (!listed) return std::unexpected(attach_git_error_class(std::move(listed.error())));
  if (!trim(listed->stdout_bytes).empty()) return std::optional<std::string>("tracked");
  auto store_dir = module_store_git_dir(handles, repo_dir, folder, entry.name);
  if (!store_dir) return std::unexpected(std::move(store_dir.error()));
  if (!*store_dir) return std::optional<std::string>("elsewhere");
  const fs::path& canonical = **store_dir;
  GitCommand status = new_git_command(handles, folder);
  status.arg("--git-dir=" + canonical.native()).arg("--work-tree=" + folder.native());
  status.add_args({"status", "--porcelain=v2", "-z", "--untracked-files=normal", "--ignore-submodules=none"});
  // No index.lock for a refresh: held while status looks into the folder's
  // own submodules, it would make the person's git there fail meanwhile.
  status.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  // Bytes: only whether anything is listed counts, and a file name that is
  // not UTF-8 must not fail the checkout.
  auto changed = run_git_command_bytes(std::move(status), vcs::CancellationToken());
  if (!changed) return std::unexpected(attach_git_error_class(std::move(changed.error())));
  if (!changed->stdout_bytes.empty()) {
    logging::log(logging::Level::Info, "app", "submodules: kept the folder of a submodule the commit does not record: it has changes",
                 {{"path", entry.path}});
    return std::optional<std::string>("changes");
  }
  // The module store keeps history and stashes, not ignored files or what
  // nested folders hold.
  auto kept = find_kept_folder_reason(handles, folder, 0);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) {
    logging::log(logging::Level::Info, "app", "submodules: kept the folder of a submodule the commit does not record",
                 {{"path", entry.path}, {"reason", std::string(kept_reason_text(**kept))}});
    return std::optional<std::string>(std::string(kept_reason_text(**kept)));
  }
  return std::optional<std::string>{};
}

}  // namespace

GitExpected<CheckoutCommitOutcome> checkout_commit_with_submodules(const GitRunnerHandles& handles,
                                                                   const fs::path& repo_dir, std::string_view target,
                                                                   const ProgressRelay& context) {
  if (target.empty()) return std::unexpected(vcs::VcsError::internal("no revision to check out"));
  if (target.starts_with('-'))
    return std::unexpected(vcs::VcsError::internal("a revision may not begin with \"-\": " + std::string(target)));
  CheckoutCommitOutcome outcome;
  const ProgressScope scope = open_progress_scope(context);
  const ProgressRelay ahead = start_progress_relay(narrow_progress_scope(scope, 0.0F, 0.8F), context.cancel);
  std::set<std::string> files;
  for (std::string_view rev : {std::string_view("HEAD"), target})
    if (auto changed = diff_tree_commit_files(handles, repo_dir, rev))
      for (const auto& c : *changed)
        if (!c.is_submodule) files.insert(c.path);
  const std::vector<std::string> file_list(files.begin(), files.end());
  prefetch_lfs_for_paths(handles, repo_dir, target, file_list, ahead);
  if (context.cancel.is_cancelled()) return std::unexpected(cancelled());

  std::optional<std::string> old_head;
  if (auto head = run_git_capture_stdout(handles, repo_dir, {"rev-parse", "--verify", "--end-of-options", "HEAD"}))
    old_head = std::string(trim(*head));
  if (context.cancel.is_cancelled()) return std::unexpected(cancelled());

  std::vector<std::string> target_paths;
  for (const auto& e : read_gitmodules(handles, repo_dir, std::string(target))) target_paths.push_back(e.path);
  std::vector<GitmodulesEntry> put_away;
  // A folder reached through a link to elsewhere is no folder of this tree:
  // putting it away would remove what the link leads to.
  auto declared = gitmodules_entries_inside_repository(read_gitmodules(handles, repo_dir, std::nullopt), repo_dir);
  for (auto& e : declared) {
    if (std::any_of(target_paths.begin(), target_paths.end(), [&](const std::string& p) { return paths_equal(p, e.path); }))
      continue;
    if (!is_plain_relative_path(fs::path(e.path)) || !has_git_entry(repo_dir / e.path)) continue;
    put_away.push_back(std::move(e));
  }
  for (const auto& e : put_away) {
    struct stat st {};
    if (::lstat((repo_dir / e.path / ".git").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::optional<std::string> failure;
    if (auto absorbed = absorb_submodule_git_dir(handles, repo_dir, e); !absorbed) failure = absorbed.error().display();
    if (failure) {
      logging::log(logging::Level::Warn, "app", "reset: could not put away the submodules the commit does not record",
                   {{"error", *failure}});
      break;
    }
  }

  // A reset stopped halfway leaves files of both commits and HEAD on the old
  // one, and the submodules then lag behind: once it starts, the checkout runs
  // to its end.
  try_send_progress(context.sender, ProgressUpdate{ProgressUpdate::Kind::Cancelable, {}, 0, false});
  const vcs::CancellationToken to_the_end;
  const ProgressRelay rest = start_progress_relay(narrow_progress_scope(scope, 0.8F, 0.2F), to_the_end);
  // A target that is also a file or folder name of the project ("release")
  // is ambiguous to a reset without "--".
  if (auto reset = git_reset_to(handles, repo_dir, target, true); !reset)
    return std::unexpected(std::move(reset.error()));
  // From an unborn branch nothing was recorded before: the pass starts from
  // the empty tree, so every submodule the commit records is brought in.
  std::optional<std::string> pass_from = old_head;
  if (!pass_from) pass_from = empty_tree_id(handles, repo_dir);
  if (pass_from) {
    auto synced = sync_submodules(handles, repo_dir, *pass_from, rest, false);
    if (!synced) return std::unexpected(std::move(synced.error()));
    outcome.report = std::move(*synced);
  }

  for (const auto& e : put_away) {
    const fs::path folder = repo_dir / e.path;
    struct stat st {};
    if (::lstat((folder / ".git").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto reason = keep_reason(handles, repo_dir, e);
    std::optional<vcs::VcsError> failure;
    if (!reason) {
      failure = std::move(reason.error());
    } else if (!*reason) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      if (ec) failure = vcs::VcsError::io(ec);
    }
    if (failure) {
      logging::log(logging::Level::Warn, "app",
                   "submodules: could not remove the folder of a submodule the commit does not record",
                   {{"path", e.path}, {"error", failure->display()}});
      outcome.removal_failures.push_back({e.path, failure->user_message()});
    }
  }
  return outcome;
}

}  // namespace tw2::git
