/*
 * Decides how much cached state to reload after a git operation by comparing the HEAD commit from
 * before it with the present one. The caller reads HEAD with read_head_commit before the operation
 * and passes the result to reload_after_operation afterwards.
 */
#include "tw2/git_service/service_operation.hpp"

#include "tw2/git/service_queries.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/state_refresh.hpp"

namespace tw2::git_service {

// Empty when git fails or prints nothing, as in a repository without a first commit.
std::optional<std::string> read_head_commit(const GitRepoService& service) {
  auto out = git::run_git_capture_stdout(service.provider(), service.root(), {"rev-parse", "--verify", "-q", "HEAD"});
  if (!out || git::trim(*out).empty()) return std::nullopt;
  return std::string(git::trim(*out));
}

git::GitExpected<void> reload_after_operation(GitRepoService& service, const std::optional<std::string>& head_before,
                                              ReloadWhenHeadStays when_head_stays) {
  // Two empty values compare equal, so a HEAD that was unreadable before and after counts as
  // unmoved, while a first commit counts as a move.
  if (when_head_stays == ReloadWhenHeadStays::Everything || read_head_commit(service) != head_before)
    return reload_state_after_head_change(service, {SliceKind::History, SliceKind::Changes, SliceKind::Branches,
                                                    SliceKind::Tree, SliceKind::RepoInfo, SliceKind::PullState});
  // With HEAD in place only branches and pull state are refreshed; an operation that touches files
  // without moving HEAD has to ask for Everything.
  return reload_state_after_head_change(service, {SliceKind::Branches, SliceKind::PullState});
}

}  // namespace tw2::git_service
