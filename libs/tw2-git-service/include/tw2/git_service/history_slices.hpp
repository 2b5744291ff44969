#pragma once
// The history and timeline slices: the first history page kept in the state,
// and the timeline of the followed branch (its local and remote sections).
//
// Blocks on git runs; call from a worker thread. Slice locks are held only to
// copy or compare-and-store, never while git runs.

#include <cstdint>
#include <vector>

#include "tw2/git/history.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/vcs/cancellation.hpp"

namespace tw2::git_service {

// Commits per timeline section (and parent lane page) kept in the state.
inline constexpr std::uint32_t kTimelineSectionPage = 50;

// The refs of the followed branch's timeline (timeline.hpp's upstream context).
git::TimelineRefs compute_timeline_refs(GitRepoService& service);

// The history refresh: the upstream context, tags and parent branch of the
// followed branch, then its snapshot (both sections' first
// `kTimelineSectionPage` commits, the lanes against the parent branch and the
// parent lane), stored unless it equals the stored one. True when the slice
// changed. `cancel` stops the snapshot's log queries. Errors: the snapshot's;
// Cancelled.
git::GitExpected<bool> refresh_timeline(GitRepoService& service,
                                        const vcs::CancellationToken& cancel = vcs::CancellationToken());

// One page of the current branch's history, marked and tagged; the first page
// comes from the history slice when it holds one, without running git.
// Errors: those of the log query.
git::GitExpected<std::vector<git::TimelineCommit>> load_history_page(GitRepoService& service, std::uint32_t offset,
                                                                     std::uint32_t limit);

}  // namespace tw2::git_service
