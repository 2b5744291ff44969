/*
 * Creates and deletes tags locally and carries the change on to the remote named origin. The
 * combined operations do the local step first, then look for origin, and push only if it exists.
 * Names and revisions are checked for option-like text before a command is built, and failures
 * from running git get an error class attached before they are returned.
 */
#include "tw2/git/tag_ops.hpp"

#include "tw2/git/service_queries.hpp"

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/fetch.hpp"
#include "tw2/git/progress_runner.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Runs with a fresh token nobody else holds, so the local tag commands cannot be cancelled by a
// caller.
GitExpected<void> run(GitCommand c) {
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return {};
}

}  // namespace

std::optional<std::string> origin_url(const GitRunnerHandles& handles, const std::filesystem::path& work_dir) {
  return git_remote_get_url(handles, work_dir, "origin");
}

// Keeps two cases apart: an empty optional means there is no origin or its url is blank, while an
// error means git itself failed.
GitExpected<std::optional<std::string>> read_origin_url(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& work_dir) {
  // Git answers an unknown remote with exit code 2, which must arrive as a result here and not as
  // an error.
  GitCommand c = git_command_accept_exit_code(new_git_command(handles, work_dir), {2});
  c.args = {"remote", "get-url", "origin"};
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  const std::string url(trim(out->stdout_text));
  if (out->exit_code != 0 || url.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(url);
}

// There is no --force, so git refuses a name that is already taken and the existing tag keeps its
// commit.
GitExpected<void> create_local_tag(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                   std::string_view name, std::string_view commit) {
  if (auto r = refuse_option_text(name, "tag name"); !r) return r;
  if (auto r = refuse_option_text(commit, "revision"); !r) return r;
  GitCommand c = new_git_command(handles, work_dir);
  // The tag is a lightweight one: a user's tag.gpgSign would make it a signed
  // tag object, which wants a message from an editor nobody answers.
  c.args = {"tag", "--no-sign", "--end-of-options", std::string(name), std::string(commit)};
  return run(std::move(c));
}

GitExpected<void> delete_local_tag(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                   std::string_view name) {
  if (auto r = refuse_option_text(name, "tag name"); !r) return r;
  GitCommand c = new_git_command(handles, work_dir);
  c.args = {"tag", "-d", "--end-of-options", std::string(name)};
  return run(std::move(c));
}

// Without a colon, the pushed ref has the same name on both sides; with --delete, the name refers
// to the remote's tag alone, so the local one may already be gone.
GitExpected<void> push_tag_to_origin(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                     std::string_view name, bool remove, std::optional<std::chrono::seconds> timeout,
                                     const vcs::CancellationToken& cancel, const ProgressSender& progress) {
  if (auto r = refuse_option_text(name, "tag name"); !r) return r;
  GitCommand c = new_git_command(handles, work_dir);
  // The full ref name can only mean the tag, never a branch of the same name.
  c.args = {"push", "--progress", "origin"};
  if (remove) c.args.emplace_back("--delete");
  c.args.push_back("refs/tags/" + std::string(name));
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_with_progress(git_command_non_interactive(std::move(c), timeout), cancel, progress);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return {};
}

// Having no origin is a success with a purely local tag. If the push fails, the error is returned
// and the local tag stays.
GitExpected<void> create_tag(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                             std::string_view name, std::string_view commit, std::chrono::seconds timeout) {
  if (auto local = create_local_tag(handles, work_dir, name, commit); !local) return local;
  if (!origin_url(handles, work_dir)) return {};
  return push_tag_to_origin(handles, work_dir, name, false, timeout);
}

// A failed local deletion returns before the remote is touched. After a failed push, the tag is
// gone locally but may still exist on origin.
GitExpected<void> delete_tag(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                             std::string_view name, std::chrono::seconds timeout) {
  if (auto local = delete_local_tag(handles, work_dir, name); !local) return local;
  if (!origin_url(handles, work_dir)) return {};
  return push_tag_to_origin(handles, work_dir, name, true, timeout);
}

}  // namespace tw2::git
