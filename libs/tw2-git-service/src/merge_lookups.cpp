#include "tw2/git_service/merge_lookups.hpp"

#include "tw2/git/log_parser.hpp"
#include "tw2/git/runner.hpp"

namespace tw2::git_service {

std::vector<MergeLookup> select_merge_lookups(const std::vector<vcs::FileHistoryEntry>& entries,
                                              const std::vector<std::uint64_t>& positions) {
  std::vector<MergeLookup> out;
  for (std::uint64_t p : positions) {
    const vcs::FileHistoryEntry& e = entries.at(p);
    if (e.is_merge) out.push_back({e.commit_id, e.path, p});
  }
  return out;
}

MergeLookupResult lookup_merged_commit(const git::GitRunnerHandles& handles, const std::filesystem::path& repo_dir,
                                       const MergeLookup& lookup, const ActionContext& context) {
  MergeLookupResult result{lookup.position, std::nullopt};
  if (lookup.commit_id.empty() || lookup.commit_id.starts_with('-')) return result;
  git::GitCommand command = git::git_command_literal_pathspecs(git::new_git_command(handles, repo_dir));
  command.args = {"log", "-1", "--format=" + std::string(git::kGitLogRecordFormat),
                  lookup.commit_id + "^1.." + lookup.commit_id, "--", lookup.path};
  auto out = git::run_git_command(std::move(command), context.cancel);
  if (!out) {
    (void)git::attach_git_error_class(std::move(out.error()));
    return result;
  }
  for (std::string_view record : git::split_git_log_records(out->stdout_text))
    if (auto parsed = git::parse_git_log_record(record)) {
      result.commit = std::move(parsed->first);
      break;
    }
  return result;
}

std::optional<std::string> content_locator_at(const std::vector<vcs::FileHistoryEntry>& entries,
                                              std::uint64_t position) {
  return entries.at(position).content_locator;
}

}  // namespace tw2::git_service
