/*
 * Merges a source branch into the current one and, when asked, removes the source's worktree
 * afterwards. If local files stand in the way, their paths are read out of the error and committed
 * with the request's message, and the merge is tried once more. Overlaps, and merge failures after
 * that commit, come back as outcome values; earlier failures are returned as errors. The removal
 * runs last and puts its own result inside the merged outcome.
 */
#include "tw2/projects/flows/merge_into_worktree.hpp"

#include <algorithm>

#include "tw2/git/worktrees.hpp"
#include "tw2/git_service/actions/worktree_actions.hpp"
#include "tw2/projects/flows/branch_rules.hpp"
#include "tw2/projects/flows/commit_first.hpp"

namespace tw2::projects {

namespace mo = merge_flow_outcomes;

// Gives nullopt unless the code, the message text and a non-empty paths detail all match, so other
// file conflicts stay plain errors. The detail "a.txt, b.txt" gives two paths.
std::optional<std::vector<std::string>> blocking_paths_from_error(const vcs::VcsError& error) {
  if (error.code() != "file_conflict") return std::nullopt;
  if (error.user_message().find("would be overwritten") == std::string::npos) return std::nullopt;
  // The view named rest points into this map's text, so the map has to live as long as the loop.
  const auto details = error.details();
  auto it = details.find("paths");
  if (it == details.end()) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = it->second;
  while (true) {
    const auto sep = rest.find(", ");
    const auto piece = rest.substr(0, sep);
    if (!piece.empty()) out.emplace_back(piece);
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 2);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Links are resolved through the disk; a path that can't be resolved, such as a missing folder, is
// compared as written.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto canonical = [](const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    return ec ? p : c;
  };
  // Part by part: empty parts (a trailing or doubled "/") do not count.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  return parts(canonical(a)) == parts(canonical(b));
}

namespace {
vcs::VcsError not_the_worktree(const std::string& path, const std::string& source) {
  return vcs::VcsError::internal(path + " is not the worktree of '" + source + "', so it was not removed.");
}

// Needs worktree_path to be set. Before a removal is tried, the folder must prove to be the source
// branch's worktree and not the repository's own folder. An absolute path replaces the root when
// the two are joined.
WorktreeRemoval remove_source_worktree(git_service::GitRepoService& service, const MergeIntoWorktreeRequest& request,
                                       const FlowContext& context) {
  const std::string& path = *request.worktree_path;
  // The removal takes a relative path from the repository's folder: the
  // checks must look at that same folder, not at the process's own.
  const std::filesystem::path target = service.root() / path;
  if (context.token.is_cancelled()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::Cancelled{}));
  if (same_path(target, service.root())) return std::unexpected(not_the_worktree(path, request.source));
  auto branches = fresh_branch_list(service, context);
  if (!branches) return std::unexpected(std::move(branches.error()));
  auto it = std::find_if(branches->begin(), branches->end(), [&](const git::BranchInfo& b) {
    return !b.is_remote && !b.is_current && b.name == request.source;
  });
  if (it == branches->end() || !it->worktree_path || !same_path(target, *it->worktree_path))
    return std::unexpected(not_the_worktree(path, request.source));
  // Never lose uncommitted or untracked work silently: git refuses a plain
  // removal of such a worktree, and only the user's answer forces it.
  auto plain = git_service::remove_worktree(service, path, false);
  // Success and refusals for other reasons go straight back. Without a confirm callback, or when
  // it answers no, the plain refusal is the result.
  if (plain || !git::refused_for_uncommitted_work(plain.error())) return plain;
  if (!request.confirm_force || !request.confirm_force(path)) return plain;
  return git_service::remove_worktree(service, path, true);
}
}  // namespace

std::expected<MergeFlowOutcome, vcs::VcsError> merge_into_worktree(git_service::GitRepoService& service,
                                                                   const MergeIntoWorktreeRequest& request,
                                                                   const FlowContext& context) {
  const auto relay = flow_progress_relay(context);
  auto merged = git_service::merge_into_current_action(service, relay, request.source, request.strategy, false);
  std::optional<std::string> committed_id;
  if (!merged) {
    auto blocking = blocking_paths_from_error(merged.error());
    if (!blocking) return std::unexpected(std::move(merged.error()));
    auto paths = sort_dedup_paths(std::move(*blocking));
    // Nothing has been committed at this point, so the caller can call again with a message.
    if (!request.commit_message) return MergeFlowOutcome(mo::NeedsCommitFirst{std::move(paths)});
    auto commit = commit_first_step(service, paths, *request.commit_message, context);
    if (!commit) return std::unexpected(std::move(commit.error()));
    committed_id = std::move(*commit);
    merged = git_service::merge_into_current_action(service, relay, request.source, request.strategy, false);
    if (!merged) {
      // The commit already exists when the second merge fails, so both outcomes carry its id.
      if (auto still = blocking_paths_from_error(merged.error()))
        return MergeFlowOutcome(mo::StillOverlapping{sort_dedup_paths(std::move(*still)), *committed_id});
      return MergeFlowOutcome(mo::FailedAfterCommit{*committed_id, std::move(merged.error())});
    }
  }
  mo::Merged out{std::move(*merged), std::move(committed_id), std::nullopt};
  // With conflicts left the merge is not finished, so the worktree is kept. A failed removal does
  // not turn the outcome into an error.
  if (request.worktree_path && !out.merge.has_conflicts)
    out.worktree_removal = remove_source_worktree(service, request, context);
  return MergeFlowOutcome(std::move(out));
}

}  // namespace tw2::projects
