/*
 * Carries on a merge, rebase, cherry-pick or revert that stopped on conflicts, once no unmerged
 * files are left. continue_in_progress and finalize_if_resolved share one path: check for
 * conflicts, read the status, note the submodule base, run the git step for the operation, then
 * let after_step update submodules and reload state. The base must be noted before the step,
 * because the step can move HEAD. A step ends as Completed, as MoreConflicts with the new paths,
 * or as an error; trouble after the step only becomes a warning beside the result.
 */
#include "tw2/git_service/actions/continue_in_progress.hpp"

#include <system_error>

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/in_progress_op.hpp"
#include "tw2/git/interrupted_ops.hpp"
#include "tw2/git/revisions.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/submodule_steps.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git_service {
namespace {

namespace fs = std::filesystem;
using git::GitExpected;
using logging::Level;

// Output as bytes: git names the files it stops on, and a name that is no
// UTF-8 must not turn a step git took into a failed run.
GitExpected<git::GitRawOutput> run_step(const git::GitRunnerHandles& handles, const fs::path& dir,
                                        std::initializer_list<std::string_view> args) {
  git::GitCommand command = git::new_git_command(handles, dir);
  command.add_args(args);
  // GIT_EDITOR outranks core.editor: an editor named there would open (or
  // fail) instead of git's prepared message being taken.
  command.env_remove("GIT_EDITOR");
  // The token is made here and nobody else holds it, so a step that has started is not cancelled
  // halfway by the caller.
  return git::run_git_command_bytes(std::move(command), vcs::CancellationToken());
}

// Log texts of one continuation: "<name>: start" and so on.
struct StepLog {
  std::string_view name;
  void start(const fs::path& dir) const {
    logging::log(Level::Info, "app", std::string(name) + ": start", {{"repo", dir.string()}});
  }
  void completed() const { logging::log(Level::Info, "app", std::string(name) + ": completed"); }
  void more(std::size_t count) const {
    logging::log(Level::Info, "app", std::string(name) + ": more conflicts",
                 {{"count", static_cast<std::uint64_t>(count)}});
  }
  // Classifies and logs the error, then gives it back, so a caller can wrap it in std::unexpected
  // in one go.
  vcs::VcsError error(vcs::VcsError e) const {
    e = git::attach_interrupted_op_error_class(std::move(e));
    logging::log(Level::Warn, "app", std::string(name) + ": error", {{"error", e.display()}});
    return e;
  }
};

// Runs a step that can stop again. In a rebase of three commits where the second conflicts, git
// exits with a failure and names the conflict on stderr; that is MoreConflicts, not an error. Any
// other failure is returned as one.
GitExpected<ContinueStep> continue_with(const git::GitRunnerHandles& handles, const fs::path& dir, StepLog log,
                                        std::initializer_list<std::string_view> args) {
  log.start(dir);
  auto ran = run_step(handles, dir, args);
  if (ran) {
    log.completed();
    return continue_steps::Completed{};
  }
  const auto* failed = ran.error().get_if<vcs::vcs_errors::CommandFailed>();
  // The stderr text alone decides here; the path list only fills in the result. continue_revert
  // goes the other way and decides by the list.
  if (failed && git::stderr_mentions_conflict(failed->stderr_text)) {
    auto paths = git::list_unmerged_paths(handles, dir);
    log.more(paths.size());
    return continue_steps::MoreConflicts{std::move(paths)};
  }
  return std::unexpected(log.error(std::move(ran.error())));
}

// The order matters: finalize_if_resolved uses the numeric value as an index into its two tables
// of log texts. A new kind needs an entry at the same position in both, and a case in kind_of and
// run_continuation.
enum class OpKind { None, Merge, Rebase, CherryPick, Revert };

// No operation and an operation of a type not listed here both give None, for which the callers
// run no git step.
OpKind kind_of(const std::optional<git::InProgressOp>& op) {
  if (!op) return OpKind::None;
  if (std::holds_alternative<git::in_progress_ops::Merge>(*op)) return OpKind::Merge;
  if (std::holds_alternative<git::in_progress_ops::Rebase>(*op)) return OpKind::Rebase;
  if (std::holds_alternative<git::in_progress_ops::CherryPick>(*op)) return OpKind::CherryPick;
  if (std::holds_alternative<git::in_progress_ops::Revert>(*op)) return OpKind::Revert;
  return OpKind::None;
}

// Where the repository stood before the step, for the submodule pass after it. It is useless if
// taken later, as HEAD may have moved by then.
struct SubmoduleBase {
  // HEAD before the step; empty when no submodules are declared, when HEAD is unborn, or when it
  // could not be read (then unread is set).
  std::optional<std::string> base;
  // The commit from before the whole operation, which for a rebase is older than the HEAD it
  // stopped at.
  std::optional<std::string> old_head;
  std::optional<vcs::VcsError> unread;  // the base could not be noted
};

// Without a base the pass after the step is skipped unseen: declarations
// that cannot be read count as some (the pass reads them again and reports),
// and a HEAD that cannot be read, unless unborn, is kept as its failure.
SubmoduleBase note_submodule_base(GitRepoService& service) {
  SubmoduleBase noted;
  std::error_code ec;
  // The error_code overload does not throw; a file that cannot be examined counts as absent, and
  // the check at HEAD follows.
  bool declared = fs::is_regular_file(service.root() / ".gitmodules", ec);
  if (!declared) {
    // The file may be gone from the working tree, for instance deleted while resolving, while HEAD
    // still declares submodules.
    auto at_head = git::read_gitmodules_at(service.provider(), service.root(), "HEAD");
    declared = !at_head || !at_head->empty();
  }
  if (declared) {
    // In a repository without a first commit this fails too, but that is normal: base and unread
    // both stay empty.
    auto head = git::verify_revision(service.provider(), service.root(), "HEAD", vcs::CancellationToken());
    if (head)
      noted.base = *head;
    else if (auto unborn = git::head_is_unborn(service.provider(), service.root()); !unborn || !*unborn)
      noted.unread = git::attach_git_error_class(std::move(head.error()));
  }
  // During a rebase HEAD already sits on the replayed commits, so the branch's former tip is taken
  // from what git saved at the start. Where there is no such record, HEAD from before the step is
  // the former state.
  noted.old_head = git::read_rebase_orig_head(service.root());
  if (!noted.old_head) noted.old_head = noted.base;
  return noted;
}

// A merge has no MoreConflicts: its commit either succeeds or fails. The other three may replay
// further commits and stop again.
GitExpected<ContinueStep> run_continuation(GitRepoService& service, OpKind kind) {
  const auto& handles = service.provider();
  const auto& root = service.root();
  switch (kind) {
    case OpKind::Merge:
      if (auto r = finalize_merge(handles, root); !r) return std::unexpected(r.error());
      return continue_steps::Completed{};
    case OpKind::Rebase: return continue_rebase(handles, root);
    case OpKind::CherryPick: return continue_cherry_pick(handles, root);
    case OpKind::Revert: return continue_revert(handles, root);
    // The callers return before they get here with None; if one did not, this would report
    // Completed without running git.
    case OpKind::None: break;
  }
  return continue_steps::Completed{};
}

// Submodules follow the moved HEAD; dropped ones go only after a merge or
// rebase (and not while one is still in progress).
GitExpected<void> follow_submodules(GitRepoService& service, OpKind kind, const SubmoduleBase& noted) {
  // Checked first: an empty base would otherwise look like a repository without submodules, and
  // the failure would go unnoticed.
  if (noted.unread) return std::unexpected(*noted.unread);
  if (auto r = update_submodules_after_switch(service, noted.base, git::ProgressRelay{}); !r) return std::unexpected(r.error());
  if ((kind == OpKind::Merge || kind == OpKind::Rebase) && noted.old_head)
    git::forget_removed_submodules(service.provider(), service.root(), *noted.old_head);
  return {};
}

// The steps after git's change: a failure there is a warning, the change stands.
std::optional<std::string> after_step(GitRepoService& service, ActionGuard& guard, OpKind kind,
                                      const SubmoduleBase& noted, std::initializer_list<SliceKind> slices) {
  std::optional<std::string> warning;
  if (auto r = follow_submodules(service, kind, noted); !r)
    warning = "The operation went on, but the submodules could not be updated: " + r.error().user_message();
  // The guard covers the git step and the submodule pass, and is given up before the reload
  // starts.
  guard.release();
  // The reload runs even if the submodules failed. Only one warning is returned, and the earlier
  // one wins.
  if (auto r = reload_state_after_head_change(service, slices); !r && !warning)
    warning = "The operation went on, but the repository view could not be refreshed: " + r.error().user_message();
  return warning;
}

// Nothing runs while the state loads; the listing's failure is returned.
GitExpected<std::vector<std::string>> ready_and_unmerged(GitRepoService& service) {
  if (state_not_ready(service)) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  auto entries = git::list_conflicted_files(service.provider(), service.root());
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> paths;
  for (auto& e : *entries) paths.push_back(std::move(e.path));
  return paths;
}

}  // namespace

// --no-edit takes the message git prepared for the merge. Signing is switched off for this one
// command through -c, which has to stand before the subcommand, so a configured key cannot make
// the commit wait for a passphrase.
GitExpected<void> finalize_merge(const git::GitRunnerHandles& handles, const fs::path& dir) {
  auto ran = run_step(handles, dir, {"-c", "commit.gpgsign=false", "commit", "--no-edit"});
  if (!ran) return std::unexpected(git::attach_git_error_class(std::move(ran.error())));
  return {};
}

// The message is kept by naming the command "true" as editor: it exits at once with success and
// leaves the text alone. This depends on run_step removing GIT_EDITOR, which would take
// precedence.
GitExpected<ContinueStep> continue_rebase(const git::GitRunnerHandles& handles, const fs::path& dir) {
  return continue_with(handles, dir, StepLog{"continue_rebase"},
                       {"-c", "commit.gpgsign=false", "-c", "core.editor=true", "rebase", "--continue"});
}

GitExpected<ContinueStep> continue_cherry_pick(const git::GitRunnerHandles& handles, const fs::path& dir) {
  return continue_with(handles, dir, StepLog{"continue_cherry_pick"},
                       {"-c", "commit.gpgsign=false", "cherry-pick", "--continue", "--no-edit"});
}

// Does not go through continue_with because a revert can end up empty: if the user resolves the
// conflict by keeping the current content, nothing is left to commit and git fails, though the
// work is done.
GitExpected<ContinueStep> continue_revert(const git::GitRunnerHandles& handles, const fs::path& dir) {
  const StepLog log{"continue_revert"};
  log.start(dir);
  auto ran = run_step(handles, dir, {"-c", "commit.gpgsign=false", "revert", "--continue", "--no-edit"});
  if (ran) {
    log.completed();
    return continue_steps::Completed{};
  }
  const auto* failed = ran.error().get_if<vcs::vcs_errors::CommandFailed>();
  if (!failed) return std::unexpected(log.error(std::move(ran.error())));
  const bool nothing_left = git::stderr_means_nothing_to_commit(failed->stderr_text);
  auto paths = git::list_unmerged_paths(handles, dir);
  // Must come before the nothing_left case: quitting the sequencer while files are unmerged would
  // report the revert as done with conflicts still open.
  if (!paths.empty()) {
    log.more(paths.size());
    return continue_steps::MoreConflicts{std::move(paths)};
  }
  if (nothing_left) {
    // Git stopped on the emptied revert, so the sequencer is told to quit; if that fails, the
    // revert does not count as completed.
    if (auto quit = git::quit_revert_sequencer(handles, dir); !quit) return std::unexpected(std::move(quit.error()));
    log.completed();
    return continue_steps::Completed{};
  }
  return std::unexpected(log.error(std::move(ran.error())));
}

// Conflicted on either side is enough, and the single condition adds an entry's path once even
// when both sides are.
std::vector<std::string> unmerged_entry_paths(const std::vector<git::WorkingCopyEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries)
    if (e.index_status.is(git::WorkingCopyFileStatus::Kind::Conflicted) ||
        e.worktree_status.is(git::WorkingCopyFileStatus::Kind::Conflicted))
      paths.push_back(e.path);
  return paths;
}

// StillConflicted means git was not run because files were unmerged beforehand; NewConflicts means
// the step ran and stopped again. The warning beside the outcome is set only when the step itself
// went through.
GitExpected<AfterChange<ContinueOutcome>> continue_in_progress(GitRepoService& service) {
  auto unmerged = ready_and_unmerged(service);
  if (!unmerged) return std::unexpected(unmerged.error());
  if (!unmerged->empty()) {
    logging::log(Level::Info, "app", "continue_in_progress: still conflicted, refusing",
                 {{"count", static_cast<std::uint64_t>(unmerged->size())}});
    return AfterChange<ContinueOutcome>{continue_outcomes::StillConflicted{std::move(*unmerged)}, std::nullopt};
  }
  auto status = git::get_status_single_flight(service.provider(), service.root(), vcs::CancellationToken());
  if (!status) return std::unexpected(status.error());
  logging::log(Level::Info, "app", "continue_in_progress: dispatching", {{"op", status->in_progress ? git::in_progress_debug_form(*status->in_progress) : std::string("None")}});
  // Has to come before run_continuation, which can move HEAD.
  const SubmoduleBase noted = note_submodule_base(service);
  const OpKind kind = kind_of(status->in_progress);
  if (kind == OpKind::None) return AfterChange<ContinueOutcome>{continue_outcomes::Done{}, std::nullopt};

  ActionGuard guard = acquire_action_guard(service);
  auto step = run_continuation(service, kind);
  if (!step) return std::unexpected(step.error());
  // Runs for MoreConflicts as well: a rebase can have replayed commits before stopping again, so
  // HEAD, and with it history and submodules, may have changed.
  auto warning = after_step(service, guard, kind, noted,
                            {SliceKind::Changes, SliceKind::Tree, SliceKind::RepoInfo, SliceKind::History,
                             SliceKind::PullState});
  if (auto* more = std::get_if<continue_steps::MoreConflicts>(&*step))
    return AfterChange<ContinueOutcome>{continue_outcomes::NewConflicts{std::move(more->paths)}, warning};
  return AfterChange<ContinueOutcome>{continue_outcomes::Done{}, warning};
}

// True only when the operation was carried to its end. Unmerged files, no operation in progress
// and a stop on new conflicts all give false, the last possibly with a warning.
GitExpected<AfterChange<bool>> finalize_if_resolved(GitRepoService& service) {
  auto unmerged = ready_and_unmerged(service);
  if (!unmerged) return std::unexpected(unmerged.error());
  if (!unmerged->empty()) {
    logging::log(Level::Debug, "app", "finalize_if_resolved: still conflicted, skipping",
                 {{"count", static_cast<std::uint64_t>(unmerged->size())}});
    return AfterChange<bool>{false, std::nullopt};
  }
  auto status = git::get_status_single_flight(service.provider(), service.root(), vcs::CancellationToken());
  if (!status) return std::unexpected(status.error());
  ActionGuard guard = acquire_action_guard(service);
  const OpKind kind = kind_of(status->in_progress);
  // Indexed by OpKind. The first entry is never logged, since None returns before the lookup.
  static constexpr std::string_view kDispatch[] = {
      "", "finalize_if_resolved: dispatching finalize_merge", "finalize_if_resolved: dispatching continue_rebase",
      "finalize_if_resolved: dispatching continue_cherry_pick", "finalize_if_resolved: dispatching continue_revert"};
  // Merge has an empty text here because its step cannot end in MoreConflicts.
  static constexpr std::string_view kAdvanced[] = {
      "", "", "finalize_if_resolved: rebase advanced, new conflicts surfaced",
      "finalize_if_resolved: cherry-pick advanced, new conflicts surfaced",
      "finalize_if_resolved: revert advanced, new conflicts surfaced"};
  if (kind == OpKind::None) {
    logging::log(Level::Debug, "app", "finalize_if_resolved: no in-progress op, nothing to finalize");
    return AfterChange<bool>{false, std::nullopt};
  }
  const SubmoduleBase noted = note_submodule_base(service);
  logging::log(Level::Info, "app", kDispatch[static_cast<int>(kind)]);
  auto step = run_continuation(service, kind);
  if (!step) return std::unexpected(step.error());
  if (auto* more = std::get_if<continue_steps::MoreConflicts>(&*step)) {
    logging::log(Level::Info, "app", kAdvanced[static_cast<int>(kind)],
                 {{"count", static_cast<std::uint64_t>(more->paths.size())}});
    // The operation is still under way, so History and PullState are left out; this method reloads
    // them when the step completes.
    auto warning = after_step(service, guard, kind, noted, {SliceKind::Changes, SliceKind::Tree, SliceKind::RepoInfo});
    return AfterChange<bool>{false, warning};
  }
  auto warning = after_step(service, guard, kind, noted,
                            {SliceKind::Changes, SliceKind::Tree, SliceKind::RepoInfo, SliceKind::History,
                             SliceKind::PullState});
  return AfterChange<bool>{true, warning};
}

}  // namespace tw2::git_service
