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

namespace tw2::git_service {

// Commits per timeline section kept in the state.
inline constexpr std::uint32_t kTimelineSectionPage = 100;

// The refs of the followed branch's timeline: the branch (or "HEAD"), its
// upstream, whether that resolves, whether the branch is itself a
// remote-tracking one, and whether local-only marks are asked of git (only
// when there is an upstream to compare with: otherwise every commit is local).
git::TimelineRefs compute_timeline_refs(const GitRepoService& service);

// Loads both sections of the followed branch's timeline at once (first
// `kTimelineSectionPage` commits each, with tags) and stores the snapshot
// unless it equals the stored one; no lanes without a parent branch. True when
// the slice changed. Errors: the first failing section's.
git::GitExpected<bool> refresh_timeline(GitRepoService& service);

// One page of the current branch's history, marked and tagged; the first page
// comes from the history slice when it holds one, without running git.
// Errors: those of the log query.
git::GitExpected<std::vector<git::TimelineCommit>> load_history_page(GitRepoService& service, std::uint32_t offset,
                                                                     std::uint32_t limit);

}  // namespace tw2::git_service
