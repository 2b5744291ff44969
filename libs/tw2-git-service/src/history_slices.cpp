/*
 * Computes the timeline's refs, refreshes the stored timeline and loads pages of history. The
 * timeline work starts from the followed branch, or HEAD when none is followed, and its result is
 * stored under a load ticket.
 */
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
  // Taken before the followed branch is read: a refresh that started earlier,
  // perhaps for a branch no longer followed, never replaces a later one.
  const std::uint64_t ticket = service.state().timeline.begin_load();
  const std::string followed = service.state().followed_branch_or_head();
  // `followed` is read once and used for both the state and the snapshot, so the two describe the
  // same branch even if another is chosen meanwhile.
  const TimelineState timeline = refresh_timeline_state(service, followed);
  CommitPageRequest page;
  page.limit = kTimelineSectionPage;
  auto snapshot = build_timeline_snapshot(service, followed, timeline, page, cancel);
  // A failed build returns before the store, so this refresh leaves the stored timeline as it was.
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return service.state().timeline.update_from_load(ticket, std::move(*snapshot)) ==
         StateSlice<TimelineSnapshot>::LoadStore::Stored;
}

git::GitExpected<std::vector<git::TimelineCommit>> load_history_page(GitRepoService& service, std::uint32_t offset,
                                                                     std::uint32_t limit) {
  std::optional<std::vector<git::TimelineCommit>> stored;
  // Stored history is offered only for the first page; a later offset passes a null pointer.
  // `stored` is a local copy, so the pointer stays valid for the whole call.
  if (offset == 0) stored = service.state().history.read();
  return git::load_history_page(service.provider(), service.root(), offset, limit, stored ? &*stored : nullptr);
}

}  // namespace tw2::git_service
