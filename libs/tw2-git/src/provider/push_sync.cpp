/*
 * Tells whether the checked-out branch holds a commit that no remote-tracking ref reaches, judging
 * by local refs alone, so the answer is as fresh as the last fetch or push.
 */
#include "tw2/git/push_sync.hpp"

#include "tw2/git/command.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {

GitExpected<bool> has_unpushed_commits(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                       const vcs::CancellationToken& cancel) {
  // A .git folder, file or link will do; absence or a failed look means there is nothing to ask
  // git about.
  std::error_code ec;
  if (std::filesystem::symlink_status(work_dir / ".git", ec).type() == std::filesystem::file_type::not_found || ec)
    return false;
  auto run = [&](GitCommand c) -> GitExpected<GitOutput> {
    c.lock_mode = GitLockMode::Unserialized;
    auto out = run_git_command(std::move(c), cancel);
    if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
    return out;
  };
  auto symbolic = run(git_command_accept_exit_code(new_git_command(handles, work_dir), {1}).add_args(
      {"symbolic-ref", "-q", "HEAD"}));
  if (!symbolic) return std::unexpected(std::move(symbolic.error()));
  // With -q, exit code 1 means a detached HEAD, which has no branch to push.
  if (symbolic->exit_code == 1) return false;
  auto remotes = run(new_git_command(handles, work_dir).arg("remote"));
  if (!remotes) return std::unexpected(std::move(remotes.error()));
  // With no remote-tracking refs to exclude, rev-list would name HEAD's commit and the answer
  // would be true.
  if (trim(remotes->stdout_text).empty()) return false;
  // One commit settles the answer, so -n 1 ends the walk there.
  auto ahead =
      run(new_git_command(handles, work_dir).add_args({"rev-list", "-n", "1", "HEAD", "--not", "--remotes", "--"}));
  if (!ahead) {
    // A branch without a commit yet has nothing to push; git only fails to
    // name HEAD for it.
    if (ahead.error().is<vcs::vcs_errors::CommandFailed>())
      if (auto unborn = head_is_unborn(handles, work_dir); unborn && *unborn) return false;
    return std::unexpected(std::move(ahead.error()));
  }
  return !trim(ahead->stdout_text).empty();
}

}  // namespace tw2::git
