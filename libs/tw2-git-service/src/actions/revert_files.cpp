#include "tw2/git_service/actions/revert_files.hpp"

#include <algorithm>
#include <set>

#include "tw2/git/conflicts.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/stage.hpp"
#include "tw2/git/submodule_ops.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/actions/submodule_actions.hpp"
#include "tw2/git_service/changes_refresh.hpp"
#include "tw2/git_service/prompt_broker.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {
namespace {

namespace fs = std::filesystem;
using git::GitExpected;
using Kind = git::WorkingCopyFileStatus::Kind;

vcs::VcsError revert_error(vcs::VcsError::Value value) { return vcs::VcsError(std::move(value)); }

bool has_git_entry_at(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / ".git", ec);
}

// Holds every hook's operation guard while the working copy is rewritten.
std::vector<std::shared_ptr<void>> take_operation_guards(GitRepoService& service) {
  std::vector<std::shared_ptr<void>> guards;
  for (const auto& hook : service.hooks())
    if (auto guard = hook->action_guard()) guards.push_back(std::move(guard));
  return guards;
}

GitExpected<git::GitOutput> run_in(GitRepoService& service, const fs::path& dir, std::vector<std::string> args,
                                   const vcs::CancellationToken& cancel) {
  git::GitCommand command = git::new_git_command(service.provider(), dir);
  command.args = std::move(args);
  auto out = git::run_git_command(std::move(command), cancel);
  if (!out) return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  return out;
}

std::vector<fs::path> as_paths(const std::vector<std::string>& paths) { return {paths.begin(), paths.end()}; }

struct RemovedSubmodule {
  std::string path;
  std::string name;
  bool committed_in_head = false;
};

}  // namespace

std::pair<std::vector<SubmoduleRevertRow>, bool> collect_submodule_revert_rows(const GitRepoService& service,
                                                                              const std::vector<std::string>& selection) {
  const auto changes = changes_state(service.state());
  if (!changes) return {{}, false};
  return submodule_revert_rows(changes->tree, selection);
}

bool confirm_revert_files(GitRepoService& service, const std::vector<std::string>& selection,
                          const ActionContext& context) {
  if (selection.empty()) return true;
  auto [rows, only_submodules] = collect_submodule_revert_rows(service, selection);
  prompts::RevertConfirm prompt{"Revert Files", "This cannot be undone.", std::nullopt, std::nullopt, std::nullopt,
                                {}, only_submodules};
  for (auto& row : rows) prompt.submodules.push_back({row.path, row.name, row.action, row.target});
  const auto broker = service.prompt_broker();
  if (!broker) return false;  // nobody can be asked: a lost question is Abort
  return prompt_broker_ask(*broker, std::move(prompt), context.cancel, context.origin) == PromptResponse::Continue;
}

GitExpected<RevertPlan> plan_revert(const git::WorkingCopyStatus& status, std::vector<std::string> selection,
                                    const std::map<std::string, std::string>& moves) {
  std::set<std::string> selected(selection.begin(), selection.end());
  for (const std::string& path : selection)
    if (auto it = moves.find(path); it != moves.end()) selected.insert(it->second);
  RevertPlan plan;
  for (const git::WorkingCopyEntry& e : split_submodule_renames(status.entries)) {
    if (!selected.contains(e.path)) continue;
    const Kind i = e.index_status.kind, w = e.worktree_status.kind;
    if (i == Kind::Conflicted || w == Kind::Conflicted)
      return std::unexpected(revert_error(vcs::vcs_errors::ConflictsInIndex{}));
    if (i == Kind::Ignored || w == Kind::Ignored) continue;
    if (!e.submodule_state) {
      // An untracked entry has nothing in the index to take out: it is only removed.
      if (i != Kind::Unchanged && i != Kind::Untracked) {
        plan.unstage.push_back(e.path);
        if (i == Kind::Renamed) {
          plan.unstage.push_back(e.index_status.from);
          plan.restore.push_back(e.index_status.from);
          if (w != Kind::Deleted) plan.remove.push_back(e.path);
          continue;
        }
        // HEAD has nothing to write back for a new file (a staged copy is one
        // too), edited or deleted since it was staged: it only goes.
        if (i == Kind::Added || i == Kind::Copied) {
          plan.remove.push_back(e.path);
          continue;
        }
      }
      if (i == Kind::Untracked || w == Kind::Untracked) plan.remove.push_back(e.path);
      else if (!(i == Kind::Unchanged && w == Kind::Unchanged)) plan.restore.push_back(e.path);
      continue;
    }
    if (i != Kind::Unchanged) {
      plan.unstage.push_back(e.path);
      if (i == Kind::Deleted) {
        plan.deleted_submodules.push_back(e.path);
        continue;
      }
      if (i == Kind::Added) {
        plan.added_submodules.push_back(e.path);
        continue;
      }
    }
    if (w == Kind::Deleted) plan.deleted_submodules.push_back(e.path);
    else plan.reset_submodules.push_back(e.path);
  }
  return plan;
}

GitExpected<RevertReport> revert_files_action(GitRepoService& service, const ActionContext& context,
                                              const std::vector<std::string>& selection) {
  git::try_send_progress(context.progress, git::ProgressUpdate::message("Classifying files..."));
  if (selection.empty()) return execute_revert_plan(service, context, RevertPlan{});
  auto status = git::get_status_single_flight(service.provider(), service.root(), context.cancel.child_token());
  if (!status) return std::unexpected(std::move(status.error()));
  std::map<std::string, std::string> moves;
  if (auto changes = changes_state(service.state())) moves = changes->renames;
  auto plan = plan_revert(*status, selection, moves);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return execute_revert_plan(service, context, *plan);
}

GitExpected<RevertReport> execute_revert_plan(GitRepoService& service, const ActionContext& context,
                                              const RevertPlan& plan) {
  RevertReport report;
  if (plan.restore.empty() && plan.remove.empty() && plan.reset_submodules.empty() && plan.added_submodules.empty() &&
      plan.deleted_submodules.empty())
    return report;
  const fs::path& root = service.root();
  const auto& handles = service.provider();
  auto send = [&](const char* text) { git::try_send_progress(context.progress, git::ProgressUpdate::message(text)); };

  send("Checking file locks...");
  for (const auto& record : git::find_locked_files(root, plan.restore))
    if (record.locked)
      return std::unexpected(
          revert_error(vcs::vcs_errors::Internal{"Cannot revert: file is locked by another application: " + record.path}));

  if (!plan.restore.empty()) {
    send("Fetching LFS objects...");
    auto fetched = git::lfs_fetch_paths(root, plan.restore, false, handles, context.step_relay());
    if (!fetched && git::ascii_lower(fetched.error().display()).find("not found") == std::string::npos)
      return std::unexpected(std::move(fetched.error()));
  }

  std::vector<RemovedSubmodule> removed;
  if (!plan.added_submodules.empty()) {
    // Unread, no added submodule could be told apart, and the revert would
    // answer that it took them out while they stay.
    auto worktree = git::read_worktree_gitmodules(handles, root);
    if (!worktree) return std::unexpected(std::move(worktree.error()));
    // Unread, a submodule HEAD declares would pass for a new one and lose
    // its section in .git/config.
    auto committed = git::read_gitmodules_at(handles, root, "HEAD");
    if (!committed) return std::unexpected(std::move(committed.error()));
    for (const std::string& path : plan.added_submodules) {
      const auto entry = std::find_if(worktree->begin(), worktree->end(),
                                      [&](const git::GitmodulesEntry& e) { return git::paths_equal(e.path, path); });
      // Reached through a link to elsewhere, the folder is not this tree's to
      // remove.
      std::error_code ec;
      if (entry == worktree->end() || !git::gitmodules_path_inside_repository(path, root) ||
          !fs::is_regular_file(root / path / ".git", ec))
        continue;
      // Local work anywhere below it (nested submodules and their module
      // directories too) keeps the folder; so does a check that cannot finish.
      if (auto blocked = check_submodule_removal_blockers(service, path, context.cancel); !blocked)
        return std::unexpected(std::move(blocked.error()));
      const bool in_head = std::any_of(committed->begin(), committed->end(),
                                       [&](const git::GitmodulesEntry& e) { return e.name == entry->name; });
      removed.push_back({path, entry->name, in_head});
    }
  }

  for (const std::string& path : plan.reset_submodules) {
    if (!has_git_entry_at(root / path)) continue;
    auto recorded = git::list_recorded_gitlinks(handles, root, "HEAD", std::span<const std::string>(&path, 1));
    std::optional<std::string> commit;
    if (recorded && !recorded->empty()) commit = recorded->front().second;
    auto local_only = git::submodule_has_local_only_commits(handles, root / path, commit);
    // A check that cannot run is no proof the reset loses nothing; only a
    // submodule without any commit has none to lose.
    if (!local_only && git::read_head_commit(handles, root / path)) return std::unexpected(std::move(local_only.error()));
    if (local_only && *local_only)
      return std::unexpected(revert_error(
          vcs::vcs_errors::NothingToDo{path + " has commits that are on no branch. Create a branch for them first."}));
  }

  auto cancelled = [&] { return context.cancel.is_cancelled(); };
  // A cancellation before the first write announces no reverting and takes
  // no guard.
  if (cancelled()) return std::unexpected(revert_error(vcs::vcs_errors::Cancelled{}));
  send("Reverting files...");
  auto guards = take_operation_guards(service);

  if (cancelled()) return std::unexpected(revert_error(vcs::vcs_errors::Cancelled{}));
  if (!plan.unstage.empty())
    if (auto r = git::unstage_paths(handles, root, as_paths(plan.unstage)); !r) return std::unexpected(r.error());
  if (cancelled()) return std::unexpected(revert_error(vcs::vcs_errors::Cancelled{}));
  if (!plan.restore.empty())
    if (auto r = git::checkout_paths_from(handles, root, "HEAD", as_paths(plan.restore)); !r)
      return std::unexpected(r.error());
  if (cancelled()) return std::unexpected(revert_error(vcs::vcs_errors::Cancelled{}));
  for (std::size_t start = 0; start < plan.remove.size(); start += kCleanBatch) {
    std::vector<std::string> args{"clean", "-fd", "--"};
    const std::size_t end = std::min(plan.remove.size(), start + kCleanBatch);
    for (std::size_t i = start; i < end; ++i) args.push_back(":(literal)" + plan.remove[i]);
    if (auto r = run_in(service, root, std::move(args), context.cancel.child_token()); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (cancelled()) return std::unexpected(revert_error(vcs::vcs_errors::Cancelled{}));

  if (!plan.reset_submodules.empty() || !removed.empty() || !plan.deleted_submodules.empty()) {
    send("Resetting submodules...");
    for (const std::string& path : plan.reset_submodules) {
      const fs::path folder = root / path;
      if (!has_git_entry_at(folder)) continue;
      const fs::path git_dir = git::resolve_git_dir(folder);
      auto reset = run_in(service, root,
                          {"--git-dir=" + git_dir.string(), "--work-tree=" + folder.string(), "-c",
                           "submodule.recurse=false", "reset", "--hard", "-q"},
                          context.cancel.child_token());
      if (!reset) {
        if (reset.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(reset.error()));
        report.push_back({path, reset.error().user_message()});
        continue;
      }
      // Back to the commit the parent records. Unread, the submodule stays
      // where it was moved to, and the report must say so.
      auto recorded = git::list_recorded_gitlinks(handles, root, "HEAD", std::span<const std::string>(&path, 1));
      if (!recorded) {
        report.push_back({path, recorded.error().user_message()});
        continue;
      }
      if (!recorded->empty()) {
        auto moved = run_in(service, folder, {"checkout", "-q", "--detach", recorded->front().second},
                            context.cancel.child_token());
        if (!moved) {
          if (moved.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(moved.error()));
          report.push_back({path, moved.error().user_message()});
        }
      }
    }
    for (const RemovedSubmodule& sub : removed) {
      std::error_code ec;
      if (!sub.committed_in_head)
        (void)run_in(service, root, {"config", "--remove-section", "submodule." + sub.name}, vcs::CancellationToken());
      fs::remove_all(root / sub.path, ec);
      if (ec) return std::unexpected(revert_error(vcs::vcs_errors::Io{vcs::IoError{ec, "remove " + sub.path + ": " + ec.message()}}));
    }
    if (!plan.deleted_submodules.empty()) {
      auto declared = git::read_worktree_gitmodules(handles, root);
      for (const std::string& path : plan.deleted_submodules) {
        const git::GitmodulesEntry* entry = nullptr;
        if (declared)
          for (const auto& e : *declared)
            if (git::paths_equal(e.path, path)) entry = &e;
        if (entry == nullptr) {
          report.push_back({path, path + " is not in .gitmodules, so it cannot be downloaded again. Revert .gitmodules too."});
          continue;
        }
        std::error_code ec;
        if (fs::exists(root / path, ec) && !fs::is_empty(root / path, ec)) {
          report.push_back({path, path + " cannot be downloaded again while its folder holds files. Move them somewhere "
                                         "else, then connect it in the project settings."});
          continue;
        }
        git::SubmoduleInitRequest request{std::nullopt, handles, root, *entry, context.step_relay(), false};
        if (auto r = git::init_submodule(request); !r) report.push_back({path, r.error().user_message()});
      }
    }
  }
  guards.clear();
  // The files are reverted: a cancel now must not turn that into a failure.
  if (auto r = reload_state_after_head_change(service, {SliceKind::Changes, SliceKind::Tree}, vcs::CancellationToken());
      !r)
    return std::unexpected(std::move(r.error()));
  return report;
}

GitExpected<void> dissolve_reset(GitRepoService& service, const ActionContext& context,
                                 const std::vector<std::string>& commits) {
  if (commits.empty() || commits.back().empty() || commits.back().starts_with('-'))
    return std::unexpected(revert_error(vcs::vcs_errors::Internal{"dissolve: no commit to dissolve"}));
  const std::string oldest = commits.back();
  const std::string parent = oldest + "^";
  auto guards = take_operation_guards(service);
  auto verified = run_in(service, service.root(), {"rev-parse", "--verify", "--end-of-options", parent}, vcs::CancellationToken());
  if (verified) {
    // Without "--" a working file named like the revision makes it ambiguous.
    if (auto r = run_in(service, service.root(), {"reset", "--soft", parent, "--"}, context.cancel.child_token()); !r)
      return std::unexpected(std::move(r.error()));
  } else {
    // Only a root commit makes the branch unborn; any other failure (a bad
    // id, a broken repository) must not delete HEAD. The commit object is
    // read, not walked: a shallow clone walks its boundary commit as a root.
    git::GitCommand object = git::new_git_command(service.provider(), service.root());
    object.add_args({"cat-file", "commit", oldest});
    auto raw = git::run_git_command_bytes(std::move(object), vcs::CancellationToken());
    if (!raw) return std::unexpected(git::attach_git_error_class(std::move(raw.error())));
    const std::string_view header = std::string_view(raw->stdout_bytes).substr(0, raw->stdout_bytes.find("\n\n"));
    if (header.find("\nparent ") != std::string_view::npos)
      return std::unexpected(revert_error(vcs::vcs_errors::Internal{
          "The commit before it is not in this clone, which holds only recent history. Fetch the full history "
          "first."}));
    // On a detached HEAD, update-ref would delete HEAD itself and leave no
    // repository; only a branch can become unborn.
    if (!run_in(service, service.root(), {"symbolic-ref", "-q", "HEAD"}, vcs::CancellationToken()))
      return std::unexpected(revert_error(
          vcs::vcs_errors::Internal{"The first commit cannot be dissolved while no branch is checked out."}));
    if (auto r = run_in(service, service.root(), {"update-ref", "-d", "HEAD"}, context.cancel.child_token()); !r)
      return std::unexpected(std::move(r.error()));
  }
  guards.clear();
  // The dissolved commits were unpushed: what a push would move changed too,
  // and so did the branch's ahead count in the branch list. The branch has
  // moved: a cancel now must not report the dissolve as failed.
  return reload_state_after_head_change(
      service, {SliceKind::History, SliceKind::Changes, SliceKind::Tree, SliceKind::PullState, SliceKind::Branches},
      vcs::CancellationToken());
}

}  // namespace tw2::git_service
