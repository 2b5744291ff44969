/*
 * Two repository reads that hand failures back as VcsError values: the ancestor lists of a merge's
 * two parents, and the raw output of a git config query.
 */
#include "tw2/commands/repo_reads.hpp"

#include "tw2/git/runner.hpp"

namespace tw2::commands {

std::expected<std::pair<std::vector<AncestorRecord>, std::vector<AncestorRecord>>, vcs::VcsError>
load_merge_parent_ancestors(AncestorSource& source, const std::string& folder, const std::string& identity,
                            const std::string& first_parent, const std::string& second_parent) {
  auto first = source.ancestors_from(folder, identity, first_parent, kMergeAncestorLimit);
  if (!first) return std::unexpected(first.error());
  // Asked only once the first parent has succeeded. An empty list is a success, so a parent with
  // no history is no failure.
  auto second = source.ancestors_from(folder, identity, second_parent, kMergeAncestorLimit);
  if (!second) return std::unexpected(second.error());
  return std::pair{std::move(*first), std::move(*second)};
}

std::expected<std::string, vcs::VcsError> run_git_config_read(const git::GitRunnerHandles& runner,
                                                              const std::filesystem::path& dir,
                                                              const std::vector<std::string>& arguments,
                                                              const vcs::CancellationToken& cancel) {
  auto command = git::new_git_command(runner, dir);
  // The read does not queue behind the repository lock, so it goes through while another command
  // holds it.
  command.lock_mode = git::GitLockMode::Unserialized;
  // git config --get exits with 1 for an unset key. Accepting that code makes unset come back as
  // empty text, while others such as 128 stay errors.
  command = git::git_command_accept_exit_code(std::move(command), {1});
  command = git::git_command_arg(std::move(command), "config");
  command = git::git_command_args_from_strings(std::move(command), arguments);
  auto out = git::run_git_command(std::move(command), cancel);
  if (!out) return std::unexpected(git::attach_git_error_class(std::move(out.error())));
  // The text is as printed, newline included: a true boolean reads as "true" plus a line feed.
  return std::move(out->stdout_text);
}

}  // namespace tw2::commands
