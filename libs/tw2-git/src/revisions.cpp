#include "tw2/git/revisions.hpp"

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/output_parsers.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {

GitExpected<std::string> verify_revision(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                         std::string_view revision, const vcs::CancellationToken& cancel) {
  GitCommand c = new_git_command(handles, work_dir);
  c.args = {"rev-parse", "--verify", "--end-of-options", std::string(revision)};
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), cancel);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::string(trim(out->stdout_text));
}

std::optional<std::pair<std::string, std::string>> first_resolvable_ref(const GitRunnerHandles& handles,
                                                                        const std::filesystem::path& work_dir,
                                                                        const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (!refuse_option_text(candidate, "ref")) continue;
    GitCommand c = new_git_command(handles, work_dir);
    c.args = {"rev-parse", "--verify", "-q", "--abbrev-ref", "--end-of-options", candidate};
    c.lock_mode = GitLockMode::Unserialized;
    auto out = run_git_command(std::move(c), vcs::CancellationToken());
    if (!out) continue;
    const std::string_view name = trim(out->stdout_text);
    if (!name.empty()) return std::pair{candidate, std::string(name)};
  }
  return std::nullopt;
}

GitExpected<std::vector<CommitFileChange>> diff_numstat(const GitRunnerHandles& handles,
                                                        const std::filesystem::path& work_dir,
                                                        const NumstatQuery& query) {
  if (query.rev)
    if (auto refused = refuse_option_text(*query.rev, "revision"); !refused) return std::unexpected(refused.error());
  GitCommand c = new_git_command(handles, work_dir);
  c.args = {"diff", "--numstat"};
  if (query.staged) c.args.emplace_back("--staged");
  if (query.rev) c.args.push_back(*query.rev);
  // Ends the revision even without a path: a file named like it is none.
  if (query.rev || query.path) c.args.emplace_back("--");
  if (query.path) c.args.push_back(*query.path);
  c.lock_mode = GitLockMode::SerializedNoOptionalLocks;
  auto out = run_git_command(git_command_literal_pathspecs(std::move(c)), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return parse_git_diff_numstat(out->stdout_text);
}

}  // namespace tw2::git
