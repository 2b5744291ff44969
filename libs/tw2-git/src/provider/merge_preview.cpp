#include "tw2/git/merge_preview.hpp"

#include <future>
#include <unordered_set>

#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/working_copy_status.hpp"

namespace tw2::git {
namespace {

GitExpected<GitOutput> run_read(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                std::vector<std::string> args, std::initializer_list<std::int32_t> accepted = {}) {
  GitCommand command = git_command_accept_exit_code(new_git_command(handles, dir), accepted);
  command.args = std::move(args);
  command.lock_mode = GitLockMode::Unserialized;
  return run_git_command(std::move(command), vcs::CancellationToken());
}

GitExpected<MergePreview> count_changes(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                        const std::string& branch) {
  MergePreview counts;
  if (branch.empty() || branch.starts_with('-')) return counts;
  std::unordered_set<std::string> theirs;
  if (auto diff = run_read(handles, dir,
                           {"diff", "--name-status", "--find-renames", "--end-of-options", "HEAD..." + branch})) {
    for (std::string_view line : lines(diff->stdout_text)) {
      line = trim(line);
      if (line.empty()) continue;
      const auto tab = line.find('\t');
      if (tab == std::string_view::npos) continue;
      const char status = tab > 0 ? line.front() : 'M';
      switch (status) {
        case 'A': ++counts.added; break;
        case 'D': ++counts.deleted; break;
        case 'R': ++counts.renamed; break;
        case 'C': break;
        default: ++counts.modified; break;
      }
      theirs.emplace(line.substr(tab + 1));
    }
  }
  std::unordered_set<std::string> ours;
  if (auto changed = list_changed_paths(handles, dir, branch + "...HEAD"))
    ours.insert(changed->begin(), changed->end());
  std::vector<std::string> both;
  const auto& small = theirs.size() <= ours.size() ? theirs : ours;
  const auto& large = theirs.size() <= ours.size() ? ours : theirs;
  for (const auto& path : small)
    if (large.contains(path)) both.push_back(path);

  // A trial merge that could not run says nothing about conflicts: it is an
  // error, never "no conflicts".
  auto trial = run_read(handles, dir, {"merge-tree", "--write-tree", "--name-only", "HEAD", branch}, {1});
  if (!trial) return std::unexpected(attach_git_error_class(std::move(trial.error())));
  // Exit 1 is also git's answer for a branch it cannot merge at all; a real
  // trial always writes its tree id first.
  if (trial->exit_code == 1 && trim(trial->stdout_text).empty())
    return std::unexpected(attach_git_error_class(vcs::VcsError(vcs::vcs_errors::CommandFailed{1, trial->stderr_text, nullptr})));
  std::vector<std::string> conflicts = parse_merge_tree_conflicts(trial->stdout_text);
  counts.potential_conflicts = conflicts.size();
  const std::unordered_set<std::string> conflicting(conflicts.begin(), conflicts.end());
  for (const auto& path : both)
    if (!conflicting.contains(path)) ++counts.to_merge;
  return counts;
}

}  // namespace

std::vector<std::string> parse_merge_tree_conflicts(std::string_view output) {
  std::vector<std::string> files;
  const auto rows = lines(output);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].empty()) break;
    files.emplace_back(rows[i]);
  }
  return files;
}

GitExpected<MergePreview> merge_preview(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                        std::string_view branch) {
  auto counts = std::async(std::launch::async, count_changes, std::cref(handles), std::cref(dir), std::string(branch));
  auto status = get_status_single_flight(handles, dir, vcs::CancellationToken());
  auto counted = counts.get();
  if (!status) return std::unexpected(std::move(status.error()));
  if (!counted) return std::unexpected(std::move(counted.error()));
  MergePreview preview = std::move(*counted);
  using Kind = WorkingCopyFileStatus::Kind;
  for (const auto& entry : status->entries)
    if (!entry.index_status.is(Kind::Unchanged) && !entry.index_status.is(Kind::Untracked))
      preview.staged_paths.push_back(entry.path);
  return preview;
}

}  // namespace tw2::git
