#include "tw2/git_service/history_slices.hpp"

#include <future>
#include <optional>
#include <string>

#include "tw2/git/service_queries.hpp"
#include "tw2/git/tags.hpp"
#include "tw2/git_service/timeline.hpp"

namespace tw2::git_service {

git::TimelineRefs compute_timeline_refs(GitRepoService& service) {
  return timeline_refs_of(resolve_timeline_upstream(service, service.state().followed_branch_or_head()));
}

git::GitExpected<bool> refresh_timeline(GitRepoService& service, const vcs::CancellationToken& cancel) {
  const std::string followed = service.state().followed_branch_or_head();
  const TimelineState timeline = refresh_timeline_state(service, followed);
  CommitPageRequest page;
  page.limit = kTimelineSectionPage;
  auto snapshot = build_timeline_snapshot(service, followed, timeline, page, cancel);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return update_slice_if_changed(service.state().timeline, std::move(*snapshot));
}

git::GitExpected<std::vector<git::TimelineCommit>> load_history_page(GitRepoService& service, std::uint32_t offset,
                                                                     std::uint32_t limit) {
  std::optional<std::vector<git::TimelineCommit>> stored;
  if (offset == 0) stored = service.state().history.read();
  return git::load_history_page(service.provider(), service.root(), offset, limit, stored ? &*stored : nullptr);
}

}  // namespace tw2::git_service
