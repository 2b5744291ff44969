#include "tw2/git/merge_preview.hpp"

#include <future>
#include <unordered_set>

#include "tw2/git/log_parser.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Bytes: one name that is no UTF-8 must not fail a read that lists every name.
GitExpected<GitRawOutput> run_read(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                   std::vector<std::string> args, std::initializer_list<std::int32_t> accepted = {}) {
  GitCommand command = git_command_accept_exit_code(new_git_command(handles, dir), accepted);
  command.args = std::move(args);
  command.lock_mode = GitLockMode::Unserialized;
  return run_git_command_bytes(std::move(command), vcs::CancellationToken());
}

GitExpected<MergePreview> count_changes(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                        const std::string& branch) {
  MergePreview counts;
  if (branch.empty() || branch.starts_with('-')) return counts;
  // The three reads are independent: the trial merge and our side's paths run
  // while the source side's diff is read.
  auto trial_run = std::async(std::launch::async, [&] {
    return run_read(handles, dir, {"merge-tree", "--write-tree", "--name-only", "HEAD", branch}, {1});
  });
  auto ours_run = std::async(std::launch::async, [&] { return list_changed_paths(handles, dir, branch + "...HEAD"); });
  // NUL-separated like our side's paths: names keep the quotes, tabs and edge
  // spaces that a line read would quote or trim, so both sides still match.
  std::unordered_set<std::string> theirs;
  if (auto diff = run_read(handles, dir,
                           {"diff", "--name-status", "-z", "--find-renames", "--end-of-options", "HEAD..." + branch})) {
    const auto fields = split(diff->stdout_bytes, '\0');
    for (std::size_t i = 0; i + 1 < fields.size();) {
      const std::string_view status = fields[i];
      if (status.empty()) {
        ++i;
        continue;
      }
      switch (status.front()) {
        case 'A': ++counts.added; break;
        case 'D': ++counts.deleted; break;
        case 'R': ++counts.renamed; break;
        case 'C': break;
        default: ++counts.modified; break;
      }
      // A rename or copy names its old path first: that is the path our side
      // may have changed too.
      theirs.emplace(fields[i + 1]);
      i += status.front() == 'R' || status.front() == 'C' ? 3 : 2;
    }
  }
  std::unordered_set<std::string> ours;
  if (auto changed = ours_run.get())
    ours.insert(changed->begin(), changed->end());
  std::vector<std::string> both;
  const auto& small = theirs.size() <= ours.size() ? theirs : ours;
  const auto& large = theirs.size() <= ours.size() ? ours : theirs;
  for (const auto& path : small)
    if (large.contains(path)) both.push_back(path);

  // A trial merge that could not run says nothing about conflicts: it is an
  // error, never "no conflicts".
  auto trial = trial_run.get();
  if (!trial) return std::unexpected(attach_git_error_class(std::move(trial.error())));
  // Exit 1 is also git's answer for a branch it cannot merge at all; a real
  // trial always writes its tree id first.
  if (split_whitespace(trial->stdout_bytes).empty())
    return std::unexpected(attach_git_error_class(vcs::VcsError(vcs::vcs_errors::CommandFailed{1, trial->stderr_text, nullptr})));
  std::vector<std::string> conflicts = parse_merge_tree_conflicts(trial->stdout_bytes);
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
    // Quoted as git quotes odd names; the other sides' paths are literal bytes.
    auto unquoted = c_unquoted_bytes(rows[i]);
    files.push_back(unquoted ? std::move(*unquoted) : std::string(rows[i]));
  }
  return files;
}

GitExpected<MergePreview> merge_preview(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                        std::string_view branch) {
  auto counts = std::async(std::launch::async, count_changes, std::cref(handles), std::cref(dir), std::string(branch));
  // The index against HEAD is all the staged paths need; a whole status would
  // also walk every untracked file of the working copy. Ignore settings hide a
  // staged submodule pointer from a diff but not from the status.
  auto staged = run_read(handles, dir,
                         {"diff", "--cached", "--name-only", "-z", "--find-renames", "--ignore-submodules=none"});
  auto counted = counts.get();
  if (!staged) return std::unexpected(attach_git_error_class(std::move(staged.error())));
  if (!counted) return std::unexpected(std::move(counted.error()));
  MergePreview preview = std::move(*counted);
  std::string_view rest = staged->stdout_bytes;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view path = rest.substr(0, nul);
    if (!path.empty()) preview.staged_paths.emplace_back(path);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return preview;
}

}  // namespace tw2::git
