/*
 * GitCancelBase holds the environment and the repository, and git_cancel_cases() the calls to run
 * against it. A test can take snapshot(), run a case while cancelling it, and compare a second
 * snapshot() with the first; equal strings mean that nothing recorded there has changed. The
 * derived fixture must build the repository the cases expect, with a "topic" branch, a notes.txt
 * and first_commit filled in.
 */
#pragma once
// The cancellable Git operations of the bodies, on a real repository with
// history: the operations' calls as a table, the program's own Git file
// actions and a snapshot of everything an operation could change.
#include <gtest/gtest.h>

#include <functional>

#include "bodies_fixture.hpp"
#include "tw2/git_service/actions/restore_from_commit.hpp"
#include "tw2/git_service/actions/revert_files.hpp"
#include "tw2/operations/checkout_operations.hpp"
#include "tw2/operations/commit_operation.hpp"
#include "tw2/operations/create_branch_operation.hpp"
#include "tw2/operations/merge_branch_operation.hpp"
#include "tw2/operations/merge_or_rebase_operation.hpp"
#include "tw2/operations/restore_operation.hpp"
#include "tw2/operations/revert_operation.hpp"
#include "tw2/operations/undo_operation.hpp"
#include "tw2/projects/flows/commit_first.hpp"

namespace tw2::operations::test {

// root and first_commit start out empty, and nothing here fills them. Set root before calling
// snapshot(), and first_commit before running the checkout_commit and restore_commit_files cases.
struct GitCancelBase : BodiesTest {
  fs::path root, other;
  std::string first_commit;

  // The program's own Git file actions, as the command layer installs them.
  void wire_real_git_file_actions() {
    // Hands the operation's own token and progress sender to the file action, so that cancelling
    // the operation also reaches the action's work.
    const auto action_of = [](const OperationContext& context) {
      git_service::ActionContext action;
      action.cancel = context.token;
      action.progress = projects::flow_progress_relay(flow_context_of(context)).sender;
      return action;
    };
    // The lambda is stored in env and outlives this function, so action_of is captured by value; a
    // reference would dangle.
    env.git_restore_commit_files = [action_of](git_service::GitRepoService& service, const std::string& commit,
                                               const std::vector<std::string>& paths, const std::string& mode,
                                               OperationContext& context)
        -> std::expected<std::pair<std::uint64_t, std::uint64_t>, vcs::VcsError> {
      // Only "keepOriginal" turns the last argument true. Every other mode, such as "overwrite" or
      // a misspelt one, gives false without an error.
      auto restored =
          git_service::restore_files_from_commit(service, action_of(context), commit, paths, mode == "keepOriginal");
      if (!restored) return std::unexpected(std::move(restored.error()));
      return std::pair{restored->restored, restored->skipped};
    };
    env.git_revert_files = [action_of](git_service::GitRepoService& service, const std::vector<std::string>& paths,
                                       OperationContext& context) -> std::expected<git::SubmoduleUpdateReport, vcs::VcsError> {
      auto reverted = git_service::revert_files_action(service, action_of(context), paths);
      if (!reverted) return std::unexpected(std::move(reverted.error()));
      git::SubmoduleUpdateReport report;
      // Files that could not be reverted are carried over into the report's failed list. The call
      // still counts as a success then; only an error of the action as a whole takes the
      // unexpected path above.
      for (auto& failure : *reverted) report.failed.push_back({failure.path, failure.reason});
      return report;
    };
  }

  // What an operation could change: refs, the current branch and commit,
  // operations in progress, the index and working tree, the stash.
  std::string snapshot() {
    std::string out = git_line(root, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n";
    // On a detached HEAD the first command prints just "HEAD", so the commit id is added to tell
    // two detached states apart.
    out += git_line(root, {"rev-parse", "--abbrev-ref", "HEAD"}) + " " + git_line(root, {"rev-parse", "HEAD"}) + "\n";
    // Git keeps these files and folders while a merge, revert, cherry-pick or rebase is
    // unfinished, so one left behind by a cancelled operation makes the snapshots differ.
    for (const char* marker : {"MERGE_HEAD", "REVERT_HEAD", "CHERRY_PICK_HEAD", "rebase-merge", "rebase-apply"})
      if (fs::exists(root / ".git" / marker)) out += std::string(marker) + "\n";
    out += git_line(root, {"status", "--porcelain", "--untracked-files=all"}) + "\n";
    out += git_line(root, {"stash", "list"}) + "\n";
    // Status tells that a file changed but not what it contains, so the contents are added. Only
    // these names are covered: a case that touches another file needs it listed here. A missing
    // file is skipped, so its loss shows as well.
    for (const char* file : {"README.md", "notes.txt", "topic.txt", "upstream.txt", "draft.txt"})
      if (fs::exists(root / file)) out += std::string(file) + ": " + read_file(root / file);
    return out;
  }
};

struct CancelCase {
  const char* name;
  bool dirty;  // a changed tracked file and an untracked one before the operation
  // Receives the fixture at call time, so the table itself holds no state and can be built before
  // any repository exists.
  std::function<std::optional<std::string>(GitCancelBase&)> run;  // the error text; none: it succeeded
};

// The operations succeed with different types; dropping the value lets all cases share one
// signature.
template <typename T>
std::optional<std::string> cancel_error_of(const std::expected<T, std::string>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Every cancellable Git operation, commit first.
inline std::vector<CancelCase> git_cancel_cases() {
  // The arguments are built when a case runs, not when the table is made, so first_commit and HEAD
  // come from the repository in use at that moment.
  return {
      {"commit", true,
       [](GitCancelBase& t) {
         CommitArgs a;
         a.project_id = kGitProject;
         a.message = "work";
         a.selection = SelectionAll{};
         return cancel_error_of(run_commit_command(t.env, a));
       }},
      {"merge_or_rebase", false,
       [](GitCancelBase& t) {
         MergeOrRebaseArgs a;
         a.project_id = kGitProject;
         return cancel_error_of(merge_or_rebase_operation(t.env, a));
       }},
      {"revert_files", true,
       [](GitCancelBase& t) {
         RevertFilesArgs a;
         a.project_id = kGitProject;
         a.selection = SelectionAll{};
         a.skip_confirm = true;
         return cancel_error_of(revert_files_operation(t.env, a));
       }},
      {"undo_commits", false,
       [](GitCancelBase& t) {
         UndoCommitsArgs a;
         a.project_id = kGitProject;
         // Undoes the newest commit, looked up by id at run time.
         a.commit_ids = {git_line(t.root, {"rev-parse", "HEAD"})};
         a.skip_confirm = true;
         return cancel_error_of(undo_commits_operation(t.env, a));
       }},
      {"checkout_branch", false,
       [](GitCancelBase& t) {
         CheckoutBranchArgs a;
         a.project_id = kGitProject;
         a.name = "topic";
         return cancel_error_of(checkout_branch_operation(t.env, a));
       }},
      {"checkout_commit", false,
       [](GitCancelBase& t) {
         CheckoutCommitArgs a;
         a.project_id = kGitProject;
         a.commit_id = t.first_commit;
         a.skip_confirm = true;
         return cancel_error_of(checkout_commit_operation(t.env, a));
       }},
      {"create_branch", false,
       [](GitCancelBase& t) {
         CreateBranchArgs a;
         a.project_id = kGitProject;
         a.name = "feature";
         a.checkout = true;
         // Keeps the case local: with publish on, a push would follow the creation.
         a.publish = false;
         return cancel_error_of(create_branch(t.env, a));
       }},
      {"merge_branch", false,
       [](GitCancelBase& t) {
         MergeBranchArgs a;
         a.project_id = kGitProject;
         a.source = "topic";
         a.strategy = "merge";
         return cancel_error_of(merge_branch(t.env, a));
       }},
      {"restore_commit_files", false,
       [](GitCancelBase& t) {
         RestoreCommitFilesArgs a;
         a.project_id = kGitProject;
         a.commit_id = t.first_commit;
         a.selection = SelectionPaths{{"notes.txt"}};
         a.mode = "overwrite";
         return cancel_error_of(restore_commit_files_operation(t.env, a));
       }},
  };
}

// The changes the dirty cases start from.
inline void make_cancel_case_dirty(const fs::path& root) {
  // README.md must already be committed, or there would be two untracked files and no changed
  // tracked one. Both names are on the list in snapshot(), so lost edits show up there.
  write_file(root / "README.md", "edited\n");
  write_file(root / "draft.txt", "draft\n");
}

}  // namespace tw2::operations::test
