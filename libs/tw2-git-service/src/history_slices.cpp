#include "tw2/git_service/history_slices.hpp"

#include <future>
#include <optional>
#include <string>

#include "tw2/git/service_queries.hpp"
#include "tw2/git/tags.hpp"

namespace tw2::git_service {

git::TimelineRefs compute_timeline_refs(const GitRepoService& service) {
  const auto& handles = service.provider();
  git::TimelineRefs refs;
  refs.local_ref = service.state().followed_branch_or_head();
  refs.upstream_ref = refs.local_ref == "HEAD" ? "@{upstream}" : refs.local_ref + "@{upstream}";
  refs.upstream_exists = git::git_rev_parse_verify(handles, service.root(), refs.upstream_ref);
  refs.local_is_remote_branch =
      refs.local_ref != "HEAD" && git::git_rev_parse_verify(handles, service.root(), "refs/remotes/" + refs.local_ref);
  refs.check_local_only = refs.upstream_exists;
  return refs;
}

git::GitExpected<bool> refresh_timeline(GitRepoService& service) {
  const auto& handles = service.provider();
  const git::TimelineRefs refs = compute_timeline_refs(service);
  auto tags = git::list_tags_single_flight(handles, service.root(), vcs::CancellationToken());
  const git::TagMap tag_map = tags ? git::tag_map_of(*tags) : git::TagMap{};
  auto section = [&](git::TimelineView view) {
    return git::load_branch_timeline(handles, service.root(), refs, view, 0, kTimelineSectionPage, std::nullopt,
                                     tag_map, vcs::CancellationToken());
  };
  // The two sections are independent git runs; the remote one runs beside.
  auto remote = std::async(std::launch::async, section, git::TimelineView::Remote);
  auto local = section(git::TimelineView::Local);
  auto remote_result = remote.get();
  if (!local) return std::unexpected(std::move(local.error()));
  if (!remote_result) return std::unexpected(std::move(remote_result.error()));
  TimelineSnapshot snapshot;
  snapshot.local_section = std::move(*local);
  snapshot.remote_section = std::move(*remote_result);
  return service.state().timeline.update_if_changed(std::move(snapshot));
}

git::GitExpected<std::vector<git::TimelineCommit>> load_history_page(GitRepoService& service, std::uint32_t offset,
                                                                     std::uint32_t limit) {
  std::optional<std::vector<git::TimelineCommit>> stored;
  if (offset == 0) stored = service.state().history.read();
  return git::load_history_page(service.provider(), service.root(), offset, limit, stored ? &*stored : nullptr);
}

}  // namespace tw2::git_service
