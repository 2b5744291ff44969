/*
 * Wraps a pull so that submodules and LFS content follow it. The checks come first, then staged
 * submodule pointers are reset, LFS objects are fetched ahead, and the caller's own pull callback
 * runs. Submodules are planned twice: before the pull against the target, for the checks and the
 * prefetch, and afterwards from the old HEAD, for the actual moves, additions and removals. Once
 * the pull has gone through, trouble with a submodule is put in the outcome's report instead of
 * being returned as an error.
 */
#include "tw2/git/pull_submodules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "tw2/git/gitmodules.hpp"
#include "tw2/git/object_batch.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git/submodule_checkout.hpp"
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/submodule_init.hpp"
#include "tw2/git/submodule_moves.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;
using Kind = WorkingCopyFileStatus::Kind;

// stat follows a symlink, and a folder of this name does not count. The answer governs only the
// steps before the pull; the plan after it is made regardless, since the pull itself may bring the
// first .gitmodules.
bool has_gitmodules_file(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / ".gitmodules").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

vcs::VcsError cancelled() { return vcs::VcsError(vcs::vcs_errors::Cancelled{}); }

GitExpected<GitOutput> run_text(const GitRunnerHandles& handles, const fs::path& dir, std::vector<std::string> args,
                                const vcs::CancellationToken& cancel) {
  GitCommand c = new_git_command(handles, dir);
  for (auto& a : args) c.args.push_back(std::move(a));
  auto out = run_git_command(std::move(c), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return out;
}

// Adds what status reports to the paths the caller already knows. When status fails, the caller's
// list alone is the answer.
std::set<std::string> locally_changed(const GitRunnerHandles& handles, const fs::path& dir,
                                      const std::vector<std::string>& known, const vcs::CancellationToken& cancel) {
  std::set<std::string> paths(known.begin(), known.end());
  auto status = get_status_single_flight(handles, dir, cancel);
  if (!status) return paths;
  for (const auto& e : status->entries) {
    // Submodules are no file collisions: the sync plan sorts them out, and those with local
    // changes or commits are kept and reported as skipped.
    if (e.submodule_state) continue;
    // Either side is enough: a file that was edited and fully staged is unchanged in the working
    // tree but not in the index. Being untracked is no change on the working tree side.
    const bool staged = !e.index_status.is(Kind::Unchanged);
    const bool changed = !e.worktree_status.is(Kind::Unchanged) && !e.worktree_status.is(Kind::Untracked);
    if (staged || changed) paths.insert(e.path);
  }
  return paths;
}

}  // namespace

// Reads one `ls-tree -l -z` record, "100644 blob <id> 130<tab>art/a.png", and returns its id. The
// cut at the first tab comes before the split, so spaces in the path do not add fields. A
// submodule is listed as "commit" and gives nothing.
std::optional<std::string> lfs_pointer_candidate(std::string_view record) {
  const auto tab = record.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto f = split_whitespace(record.substr(0, tab));
  if (f.size() != 4 || f[1] != "blob") return std::nullopt;
  auto size = parse_u64(f[3]);
  // LFS pointers are tiny text files, so larger blobs need not be read. A small ordinary file
  // passes as well, which is why the result is only a candidate.
  if (!size || *size > 1024) return std::nullopt;
  return std::string(f[2]);
}

// Sums the sizes announced by the LFS pointers in HEAD's tree. The result is 0 when no blob is
// small enough to be a pointer.
GitExpected<std::uint64_t> measure_lfs_size(const GitRunnerHandles& handles, const fs::path& dir,
                                            const vcs::CancellationToken& cancel) {
  GitCommand listing = new_git_command(handles, dir);
  listing.add_args({"ls-tree", "-r", "-l", "-z", "HEAD"});
  listing.lock_mode = GitLockMode::Unserialized;
  auto listed = run_git_command_bytes(std::move(listing), cancel);
  if (!listed) return std::unexpected(attach_git_error_class(std::move(listed.error())));
  // One LFS object stored once: the same pointer at several paths is one id.
  std::vector<std::string> candidates;
  std::unordered_set<std::string> seen;
  for (auto record : split(listed->stdout_bytes, '\0'))
    if (auto oid = lfs_pointer_candidate(record); oid && seen.insert(*oid).second) candidates.push_back(std::move(*oid));
  if (candidates.empty()) return 0;
  auto read = read_objects_batch(handles, dir, candidates, cancel);
  if (!read) return std::unexpected(std::move(read.error()));
  // The sizes come from the submodule's own files: a sum that wrapped would
  // let content announced as huge pass for small and be downloaded.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  // The room left is compared before adding, so the test itself cannot wrap: with 10 left and a
  // size of 50 the total becomes kMax. It then stays there, as the room left is 0.
  for (const auto& pointer : lfs_pointer_sizes(*read)) total = pointer.size > kMax - total ? kMax : total + pointer.size;
  return total;
}

// A collision with local changes is an ordinary outcome with `blocked` set, not an error, so
// callers have to look at both. A successful outcome may still list failed or skipped submodules
// in its report.
GitExpected<PullWithSubmodulesOutcome> pull_with_submodule_sync(const GitRunnerHandles& handles,
                                                                const fs::path& repo_dir,
                                                                const PullWithSubmodulesRequest& request,
                                                                const ProgressRelay& context) {
  PullWithSubmodulesOutcome outcome;
  const std::string& target = request.target;
  if (target.starts_with('-'))
    return std::unexpected(vcs::VcsError::internal("a pull target may not begin with \"-\": " + target));

  // Every refusal comes before anything changes.
  std::vector<std::string> incoming;
  if (request.files_to_pull) {
    incoming = *request.files_to_pull;
  } else {
    auto listed = list_changed_paths(handles, repo_dir, "HEAD..." + target);
    if (!listed) return std::unexpected(std::move(listed.error()));
    incoming = std::move(*listed);
  }
  const auto local = locally_changed(handles, repo_dir, request.local_changes, context.cancel);
  for (const auto& path : incoming)
    if (local.contains(path)) outcome.colliding.push_back(path);
  if (!outcome.colliding.empty()) {
    outcome.blocked = true;
    return outcome;
  }

  const bool has_submodules = has_gitmodules_file(repo_dir);
  SubmoduleSyncPlan pre_plan;
  if (has_submodules) {
    // Starting from the merge base keeps local work out of the plan: a submodule bumped only on
    // this branch would otherwise look like one that the target moves back. HEAD stands in when
    // the histories share no base.
    std::string old = "HEAD";
    if (auto base = run_text(handles, repo_dir, {"merge-base", "--end-of-options", "HEAD", target}, context.cancel);
        base && !trim(base->stdout_text).empty())
      old = std::string(trim(base->stdout_text));
    // A failed plan or a missing recorded commit ends the call here, while the index and the
    // branch are still as they were.
    auto plan = plan_submodule_sync(handles, repo_dir, old, target, context);
    if (!plan) return std::unexpected(std::move(plan.error()));
    pre_plan = std::move(*plan);
    if (auto present = check_recorded_commits_present(handles, repo_dir, pre_plan); !present)
      return std::unexpected(std::move(present.error()));
  }
  std::vector<std::string> locked;
  // All locked paths are gathered first so that one message names them together.
  for (const auto& record : find_locked_files(repo_dir, incoming))
    if (record.locked) locked.push_back(record.path);
  if (!locked.empty()) {
    std::string joined;
    for (const auto& p : locked) joined += (joined.empty() ? "" : ", ") + p;
    return std::unexpected(
        vcs::VcsError::internal("Cannot pull — files are locked by another application: " + joined));
  }

  if (has_submodules) {
    // Bytes: every staged path is listed, and one name that is no UTF-8 must
    // not refuse the pull.
    GitCommand diff = new_git_command(handles, repo_dir);
    // A staged pointer can make git refuse the merge. This waits until the checks above have
    // passed because the reset changes the index. The explicit --ignore-submodules=none overrides
    // a user setting that would hide such pointers.
    diff.add_args({"diff", "--cached", "--raw", "-z", "--no-renames", "--ignore-submodules=none"});
    auto staged = run_git_command_bytes(std::move(diff), context.cancel);
    if (!staged) return std::unexpected(attach_git_error_class(std::move(staged.error())));
    const auto pointers = parse_raw_diff_gitlink_paths(staged->stdout_bytes);
    if (!pointers.empty()) {
      // Resetting these paths returns only their index entries to HEAD; the submodules' own
      // checkouts stay where they are.
      std::vector<std::string> args{"reset", "-q", "--"};
      args.insert(args.end(), pointers.begin(), pointers.end());
      GitCommand reset = git_command_literal_pathspecs(new_git_command(handles, repo_dir));
      reset.args.insert(reset.args.end(), args.begin(), args.end());
      auto out = run_git_command(std::move(reset), context.cancel);
      if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
    }
  }
  // Read before the pull, since HEAD may name another commit afterwards. On a branch without
  // commits it stays empty, and the call ends right after the pull.
  std::optional<std::string> old_head;
  if (auto head = run_git_capture_stdout(handles, repo_dir, {"rev-parse", "--verify", "--end-of-options", "HEAD"}))
    old_head = std::string(trim(*head));

  const ProgressScope scope = open_progress_scope(context);
  const bool moves = std::any_of(pre_plan.entries.begin(), pre_plan.entries.end(),
                                 [](const SubmodulePlanEntry& e) { return e.kind == SubmoduleMoveKind::Move; });
  // The prefetches share the first 0.8 of the bar: 0.4 each when a submodule moves, otherwise all
  // of it for the incoming files and a width of 0 for the submodules. The pull takes 0.8 to 0.95,
  // the moves run to 0.975 and the additions to 1.
  const float d = moves ? 0.4F : 0.8F;
  const ProgressRelay incoming_lfs = start_progress_relay(narrow_progress_scope(scope, 0.0F, d), context.cancel);
  prefetch_lfs_for_paths(handles, repo_dir, target, incoming, incoming_lfs);
  const ProgressRelay sub_lfs = start_progress_relay(narrow_progress_scope(scope, d, 0.8F - d), context.cancel);
  if (auto pre = prefetch_submodule_lfs(handles, repo_dir, pre_plan.entries, sub_lfs); !pre)
    return std::unexpected(std::move(pre.error()));
  // The first prefetch hands no result back here, so a cancellation during it is noticed by this
  // check, before the pull starts.
  if (context.cancel.is_cancelled()) return std::unexpected(cancelled());

  const ProgressRelay pulling = start_progress_relay(narrow_progress_scope(scope, 0.8F, 0.15F), context.cancel);
  if (!request.pull) return std::unexpected(vcs::VcsError::internal("no pull to run"));
  if (auto pulled = request.pull(pulling); !pulled) return std::unexpected(std::move(pulled.error()));
  if (!old_head) return outcome;
  // A pull stopped on conflicts has a half-made index: the submodules follow
  // when the merge or rebase is continued.
  if (has_unmerged_paths(handles, repo_dir)) return outcome;

  const ProgressRelay steps = start_progress_relay(narrow_progress_scope(scope, 0.95F, 0.025F), context.cancel);
  // Planned anew because the pull's result can differ from the target, as when a merge joins
  // pointer changes from both sides. A failure is reported with an empty path, since it belongs to
  // no single submodule.
  auto plan = plan_submodule_sync(handles, repo_dir, *old_head, std::nullopt, steps);
  if (!plan) {
    outcome.report.failed.push_back({"", plan.error().user_message()});
  } else {
    // Copies the new addresses from .gitmodules into the git config, so it has to precede the
    // moves, which may need to fetch from them. A failure is only logged and the moves are still
    // tried.
    if (plan->gitmodules_changed) {
      GitCommand sync = new_git_command(handles, repo_dir);
      sync.add_args({"submodule", "sync", "--recursive"});
      if (auto synced = run_git_command(std::move(sync), context.cancel); !synced)
        logging::log(logging::Level::Warn, "app", "submodule sync failed", {{"error", synced.error().display()}});
    }
    for (const auto& entry : plan->entries) {
      if (entry.kind == SubmoduleMoveKind::LocalChanges) {
        outcome.report.skipped.push_back({entry.path, KeptReason::LocalChanges});
      } else if (entry.kind == SubmoduleMoveKind::LocalCommits) {
        outcome.report.skipped.push_back({entry.path, KeptReason::LocalCommits});
      } else if (entry.kind == SubmoduleMoveKind::Move) {
        auto moved = move_submodule_to_recorded(handles, repo_dir, entry.path, steps);
        // An error ends the remaining moves, but the added submodules below still get their turn.
        if (!moved) {
          outcome.report.failed.push_back({"", moved.error().user_message()});
          break;
        }
        merge_path_list_record(outcome.report, *moved);
      }
    }
    if (!plan->added.empty()) {
      // Read once for all added submodules, and only when there are some.
      const auto folders = read_sparse_folders(handles, repo_dir);
      const ProgressRelay adding = start_progress_relay(narrow_progress_scope(scope, 0.975F, 0.025F), context.cancel);
      for (const auto& entry : plan->added) {
        auto brought = bring_in_added_submodule(handles, repo_dir, entry, folders, adding, outcome.report);
        if (brought) continue;
        // The pull itself stands; what did not arrive is reported, and a
        // cancellation ends the adding.
        outcome.report.failed.push_back({entry.path, brought.error().user_message()});
        if (brought.error().is<vcs::vcs_errors::Cancelled>()) break;
      }
    }
  }
  // Runs even when the plan failed or the adding was cancelled, as it works from the old HEAD and
  // not from the plan.
  merge_path_list_record(outcome.report, forget_removed_submodules(handles, repo_dir, *old_head));
  return outcome;
}

}  // namespace tw2::git
