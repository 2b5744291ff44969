#include "tw2/git/push.hpp"

#include <string>
#include <vector>

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/fetch.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/unpushed_submodules.hpp"

namespace tw2::git {
namespace {

// A name that git push would read as an option or as a refspec of its own
// (a colon maps or deletes, a leading "+" forces) never reaches it.
GitExpected<void> refuse_push_name(std::string_view name, std::string_view what) {
  if (auto refused = refuse_option_text(name, what); !refused) return refused;
  if (name.starts_with('+') || contains(name, ":") || contains(name, "\n"))
    return std::unexpected(vcs::VcsError::internal("'" + std::string(name) + "' is not a valid " + std::string(what)));
  return {};
}

std::optional<std::string> current_branch(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  GitCommand command = new_git_command(handles, dir);
  command.add_args({"symbolic-ref", "HEAD"});
  command.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(command), vcs::CancellationToken());
  if (!out) return std::nullopt;
  return branch_of_head_ref(out->stdout_text);
}

// A refusing pre-push hook stops git before it reports any ref: git then
// adds only "failed to push some refs", and the reason is what the hook
// printed, on either stream. `output` holds both streams' lines as they came.
vcs::VcsError push_refused_by_hook(vcs::VcsError error, const std::vector<std::string>& output) {
  const auto* f = error.get_if<vcs::vcs_errors::CommandFailed>();
  if (f == nullptr || !f->classification || f->classification->category() != "unknown") return error;
  if (!f->classification->user_message().starts_with("error: failed to push some refs")) return error;
  std::string said;
  for (const auto& line : output) {
    if (line.starts_with(" ! [") || line.starts_with("To ")) return error;
    // The streams are read side by side, so git's closing line may come before the hook's standard output.
    if (line.starts_with("error: failed to push some refs") || trim(line).empty()) continue;
    if (!said.empty()) said += '\n';
    said += trim(line);
  }
  if (said.empty()) return error;
  return in_hooks_words(std::move(error), "The push was refused by a hook: ", said);
}

}  // namespace

std::optional<std::string> git_config_get_value(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                                std::string_view key) {
  GitCommand command = git_command_accept_exit_code(new_git_command(handles, dir), {1});
  command.add_args({"config", "--get", key});
  command.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(command), vcs::CancellationToken());
  if (!out || out->exit_code != 0 || trim(out->stdout_text).empty()) return std::nullopt;
  return std::string(trim(out->stdout_text));
}

bool git_error_kind_in_set(const GitErrorKind& kind) {
  switch (kind.tag()) {
    case 0: case 1: case 2: case 3: case 4:
    case 9: case 10: case 11: case 12:
    case 22: case 31: case 32:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> build_push_args(const PushRequest& request, const std::optional<std::string>& branch,
                                         const std::optional<std::string>& upstream_refspec) {
  const std::string remote = request.remote.value_or("origin");
  const bool guarded = !request.branch && !request.set_upstream;
  std::vector<std::string> args;
  if (guarded) args = {"-c", "push.default=simple", "-c", "remote." + remote + ".mirror=false"};
  args.insert(args.end(), {"push", "--progress", remote});
  if (request.force) args.emplace_back("--force");
  if (request.set_upstream) {
    args.emplace_back("--set-upstream");
    // A checked-out branch may be named "+x" (or "-x" through symbolic-ref):
    // as it stands git would read a forced push of "x" or an option.
    if (branch && (branch->starts_with('+') || branch->starts_with('-')))
      args.push_back("refs/heads/" + *branch);
    else
      args.push_back(branch.value_or("HEAD"));
  } else if (request.branch) {
    args.push_back(*request.branch);
  } else if (upstream_refspec) {
    args.push_back(*upstream_refspec);
  }
  return args;
}

GitCommand build_push_command(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                              const PushRequest& request, const std::optional<std::string>& branch,
                              const std::optional<std::string>& upstream_refspec) {
  // No time limit: an LFS upload of a large file takes as long as it takes,
  // and cancelling the operation ends git. Prompts are refused as for a
  // fetch, so a push never waits on a terminal or askpass dialog.
  GitCommand command = new_git_command(handles, dir);
  command.args = build_push_args(request, branch, upstream_refspec);
  return git_command_non_interactive(std::move(command), std::nullopt);
}

GitExpected<void> git_push_with_upstream(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                         const PushRequest& request, const ProgressRelay& progress) {
  if (request.remote)
    if (auto refused = refuse_push_name(*request.remote, "remote name"); !refused)
      return std::unexpected(refused.error());
  if (request.branch)
    if (auto refused = refuse_push_name(*request.branch, "branch name"); !refused)
      return std::unexpected(refused.error());

  try_send_progress(progress.sender, ProgressUpdate::message("Pushing\u2026"));
  const std::string local_ref = request.branch ? "refs/heads/" + *request.branch : "HEAD";
  auto unpushed = find_unpushed_submodule_commits(handles, dir, local_ref);
  if (!unpushed) return std::unexpected(std::move(unpushed.error()));
  if (!unpushed->empty()) return std::unexpected(submodules_not_pushed_error(std::move(*unpushed)));

  const std::string remote = request.remote.value_or("origin");
  const bool guarded = !request.branch && !request.set_upstream;
  std::optional<std::string> branch = request.branch ? request.branch : current_branch(handles, dir);

  std::optional<std::string> refspec;
  if (guarded && branch) {
    if (git_config_get_value(handles, dir, "branch." + *branch + ".remote") == remote &&
        git_config_get_value(handles, dir, "branch." + *branch + ".merge") == "refs/heads/" + *branch)
      refspec = "refs/heads/" + *branch + ":refs/heads/" + *branch;
  }
  if (guarded && !refspec) {
    GitCommand probe = git_command_accept_exit_code(new_git_command(handles, dir), {1});
    probe.add_args({"config", "--get-all", "remote." + remote + ".push"});
    probe.lock_mode = GitLockMode::Unserialized;
    auto configured = run_git_command(std::move(probe), vcs::CancellationToken());
    if (!configured) return std::unexpected(attach_git_error_class(std::move(configured.error())));
    if (configured->exit_code == 0) return std::unexpected(no_upstream_failure(branch, remote));
  }

  GitCommand command = build_push_command(handles, dir, request, branch, refspec);
  const auto start = std::chrono::system_clock::now();
  // A failure's text is standard error alone, which leaves out a hook that
  // printed its refusal to standard output; the lines are kept here for that.
  std::vector<std::string> lines_seen;
  auto pushed = run_git_with_progress(std::move(command), progress.cancel, progress.sender,
                                      [&](std::string_view line, const ProgressSender& sender) {
                                        lines_seen.emplace_back(line);
                                        for (auto& update : parse_progress_line(line))
                                          try_send_progress(sender, std::move(update));
                                      });
  if (!pushed)
    return std::unexpected(push_refused_by_hook(attach_git_error_class(std::move(pushed.error())), lines_seen));
  if (branch) record_pushed_ref(dir, remote, *branch, start);
  return {};
}

}  // namespace tw2::git
