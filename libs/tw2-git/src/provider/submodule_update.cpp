/*
 * Checks out the commit a repository records for one submodule, fills in its files and tries to
 * put it back on the branch it was on. update_submodule_to_recorded runs the steps in that order,
 * because "git submodule update --checkout" can leave HEAD detached. reattach_branch gathers facts
 * through git, plan_branch_reattach decides from them without running anything, and the resulting
 * step is then carried out. Problems other than cancellation go into the report.
 */
#include "tw2/git/submodule_update.hpp"

#include "tw2/git/branches.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/submodule_init.hpp"
#include "tw2/git/submodule_queries.hpp"
#include "tw2/git/submodule_rules.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Uses a token of its own that is never cancelled, so a cancel request does not interrupt a
// reattach between its steps.
bool run_plain(const GitRunnerHandles& handles, const std::filesystem::path& dir,
               std::initializer_list<std::string_view> args) {
  GitCommand c = new_git_command(handles, dir);
  c.add_args(args);
  return run_git_command(std::move(c), vcs::CancellationToken()).has_value();
}

std::optional<std::string> lenient_commit(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                          const std::string& ref) {
  auto r = resolve_commit(handles, dir, ref);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Puts the submodule back on `branch`; true when it ends on a branch.
bool reattach_branch(const GitRunnerHandles& handles, const std::filesystem::path& dir, const std::string& branch) {
  if (read_head_branch(handles, dir)) return true;
  const auto head = read_head_commit(handles, dir);
  if (!head) return false;
  GitCommand remotes = new_git_command(handles, dir);
  remotes.arg("remote");
  remotes.lock_mode = GitLockMode::Unserialized;
  auto listed = run_git_command(std::move(remotes), vcs::CancellationToken());
  if (!listed) return false;
  const auto remote_lines = lines(listed->stdout_text);
  // The first remote listed supplies the upstream candidate; with no remote, facts.upstream stays
  // empty.
  const std::string remote = remote_lines.empty() ? std::string() : std::string(trim(remote_lines.front()));

  ReattachFacts facts;
  facts.branch = branch;
  facts.local = lenient_commit(handles, dir, "refs/heads/" + branch);
  if (!remote.empty())
    if (auto remote_oid = lenient_commit(handles, dir, "refs/remotes/" + remote + "/" + branch))
      facts.upstream = std::pair{remote + "/" + branch, *remote_oid};
  // Equal commits need no ancestry check, since the plan compares them itself. If the check fails,
  // the submodule stays detached, as moving the branch could then drop commits.
  if (facts.local && *facts.local != *head) {
    auto reaches = is_ancestor(handles, dir, *facts.local, *head);
    if (!reaches) return false;
    facts.local_reaches_head = *reaches;
  }
  if (facts.upstream) {
    if (facts.upstream->second == *head) {
      facts.head_on_upstream = true;
    } else {
      auto on = is_ancestor(handles, dir, *head, facts.upstream->second);
      if (!on) return false;
      facts.head_on_upstream = *on;
    }
  }
  const ReattachPlan plan = plan_branch_reattach(*head, facts);
  // HEAD may name a branch such as "-f" (symbolic-ref allows it): after
  // "--end-of-options" it stays a name. Checkout refuses that marker; switch
  // takes it.
  return std::visit(
      [&](const auto& step) -> bool {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, reattach::Stay>) {
          return false;
        } else if constexpr (std::is_same_v<T, reattach::CheckoutBranch>) {
          // The branch already points at HEAD's commit, so the switch changes no files.
          return run_plain(handles, dir, {"switch", "-q", "--end-of-options", step.branch});
        } else if constexpr (std::is_same_v<T, reattach::FastForwardBranch>) {
          // Moves the branch only while it still points at `old`.
          return run_plain(handles, dir, {"update-ref", "refs/heads/" + step.branch, *head, step.old}) &&
                 run_plain(handles, dir, {"switch", "-q", "--end-of-options", step.branch});
        } else {
          // The steps are chained: the upstream is set only once the branch exists, and the switch
          // comes last, so a failure before it leaves HEAD detached and returns false.
          return run_plain(handles, dir, {"branch", "--end-of-options", step.branch, *head}) &&
                 run_plain(handles, dir,
                           {"branch", "--set-upstream-to=" + step.upstream, "--end-of-options", step.branch}) &&
                 run_plain(handles, dir, {"switch", "-q", "--end-of-options", step.branch});
        }
      },
      plan);
}

}  // namespace

// Picks a step that loses no commits. A local branch at HEAD is checked out, and one that HEAD
// already contains is moved forward: with main at A and HEAD at C in A-B-C, main goes to C. A
// local branch with commits outside HEAD gives Stay. Without a local branch, one is created only
// if HEAD lies on the upstream branch.
ReattachPlan plan_branch_reattach(std::string_view head, const ReattachFacts& facts) {
  if (!facts.local) {
    if (facts.upstream && facts.head_on_upstream)
      return reattach::CreateTrackingBranch{facts.branch, facts.upstream->first};
    return reattach::Stay{};
  }
  if (*facts.local == head) return reattach::CheckoutBranch{facts.branch};
  if (facts.local_reaches_head) return reattach::FastForwardBranch{facts.branch, *facts.local};
  return reattach::Stay{};
}

// Returns an error only for cancellation. outcome.updated tells whether the checkout took effect,
// and it stays true when a later step fails, so a caller must look at both the flag and the
// report.
GitExpected<SubmoduleUpdateOutcome> update_submodule_to_recorded(
    const GitRunnerHandles& handles, const std::filesystem::path& repo_dir, std::string_view path,
    std::span<const std::string> extra_update_args, const vcs::CancellationToken& cancel,
    const std::optional<std::string>& previous_branch) {
  SubmoduleUpdateOutcome outcome;
  const std::string report_path = replace_all(path, "\\", "/");
  const std::filesystem::path submodule_dir = repo_dir / std::filesystem::path(path);

  GitCommand update = new_submodule_command(handles, repo_dir, false);
  // Makes the checkout write LFS pointer files instead of downloading in the middle of it;
  // materialise_submodule_files deals with the contents afterwards.
  update.env("GIT_LFS_SKIP_SMUDGE", "1");
  update.add_args({"-c", "advice.detachedHead=false", "submodule", "update", "--checkout"});
  for (const auto& a : extra_update_args) update.arg(a);
  // Unchanged: a "\\" in a submodule path is a file-name character here.
  update.arg("--").arg(literal_pathspec(path));
  // --init may clone from a URL that repository content declared.
  update = restrict_untrusted_transports(std::move(update));
  auto updated = run_git_command(std::move(update), cancel);
  if (!updated) {
    vcs::VcsError error = attach_git_error_class(std::move(updated.error()));
    if (error.is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(error));
    outcome.report.failed.push_back({report_path, error.user_message()});
    // Returns before any reattach: the failed update is reported, and HEAD is left as git left it.
    return outcome;
  }
  outcome.updated = true;

  if (auto files = materialise_submodule_files(handles, submodule_dir, ProgressRelay{cancel, nullptr, nullptr});
      !files) {
    if (files.error().is<vcs::vcs_errors::Cancelled>()) return std::unexpected(std::move(files.error()));
    outcome.report.failed.push_back({report_path, files.error().user_message()});
  } else {
    // Rereads file times and sizes into the index, so files just written do not look modified. Its
    // result is ignored, as the checkout itself is already done.
    GitCommand refresh = new_git_command(handles, submodule_dir);
    refresh.add_args({"update-index", "-q", "--refresh"});
    (void)run_git_command(std::move(refresh), cancel);
  }
  // Runs even when filling in the files failed. A submodule that was already detached passes no
  // branch and is not listed as detached.
  if (previous_branch && !reattach_branch(handles, submodule_dir, *previous_branch))
    outcome.report.detached.push_back(report_path);
  return outcome;
}

}  // namespace tw2::git
