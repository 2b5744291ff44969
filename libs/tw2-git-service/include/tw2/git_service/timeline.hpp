#pragma once
// The history side of a repository's state: the upstream context of the
// followed branch, the tags by commit, the default and parent branch, commit
// pages with a text filter, the lanes that relate a branch to its parent, the
// parent lane, and the timeline snapshot that bundles them.
//
// Every function blocks on git runs (the concurrent queries of a step run on
// threads of their own and are all awaited); call from a worker thread. The
// state's default-branch detection and parent-branch cache are read and
// written under their own locks, never together; the timeline slice only read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/history.hpp"
#include "tw2/git_service/service.hpp"
#include "tw2/vcs/cancellation.hpp"

namespace tw2::git_service {

// The two sides a timeline compares.
struct TimelineUpstream {
  std::string local;     // the ref, or the pre-rebase head during a rebase of HEAD
  std::string upstream;  // the upstream expression, a resolving candidate, or the rebase's onto commit
  bool upstream_exists = false;
  bool is_remote_ref = false;  // refs/remotes/<ref> resolves; never for HEAD
  bool detached = false;       // HEAD on no branch (only decided when HEAD has no upstream)
  bool operator==(const TimelineUpstream&) const = default;
};

// Commit id -> its tags, each list by name (bytewise, stable).
using TagsByCommit = std::map<std::string, std::vector<git::CommitTag>>;

// Whether a lane filter finds the commit: `needle` (already Unicode
// lower-cased) inside its message, author or id, each lower-cased the same way.
bool commit_matches(const git::CommitInfo& commit, const std::string& needle);

// The tags grouped by the commit they point at, each group sorted by name.
TagsByCommit group_tags_by_commit(const std::vector<git::CommitTag>& tags);

TimelineUpstream resolve_timeline_upstream(const GitRepoService& service, std::string_view ref);

// The repository's default branch: the project setting "default_branch"
// (".tw/project.ini" of the root), else origin's HEAD, else the first of main,
// master, develop, trunk listed (origin/<name> before <name>); nothing else.
std::optional<std::string> detect_default_branch(const GitRepoService& service);

// The text after the last "/", or the whole name.
std::string_view short_branch_name(std::string_view ref);
// Nothing without a branch or when the two share their short name; else the
// default branch in its full form.
std::optional<std::string> parent_branch_of(const std::optional<std::string>& branch,
                                            const std::optional<std::string>& default_branch);

// The parent branch of `followed` (a branch or "HEAD"), from the state's
// cache when it holds an entry for that text; else computed (detecting the
// default branch once per state) and cached.
std::optional<std::string> timeline_parent_branch(GitRepoService& service, const std::string& followed);

struct TimelineState {
  TimelineUpstream upstream;
  TagsByCommit tags_by_commit;
  std::optional<std::string> parent_branch;
};

// The three jobs of the history refresh, at the same time; never fails
// (failed git runs give absent or empty values).
TimelineState refresh_timeline_state(GitRepoService& service, const std::string& followed);

struct CommitPageRequest {
  std::string target;  // a revision or "A..B"
  std::uint32_t skip = 0;
  std::uint32_t limit = 0;
  std::optional<std::string> filter;  // blank: none
  bool first_parent = false;
};

// Filtered pages scan 256 commits at a time, at most 5,120.
inline constexpr std::uint32_t kFilterScanPage = 256;
inline constexpr std::uint32_t kFilterScanLimit = 5000;

// One page of the target's log; with a filter, the commits whose message,
// author or id (lower-cased, in that order) hold the lower-cased filter.
// `cancel` stops the log queries. Errors: the first failing log query's.
git::GitExpected<std::vector<git::CommitInfo>> load_commit_page(
    const GitRepoService& service, const CommitPageRequest& request,
    const vcs::CancellationToken& cancel = vcs::CancellationToken());

struct MergeRecord {
  std::string merge;
  std::string first_parent;
  std::string second_parent;
  bool operator==(const MergeRecord&) const = default;
};

// `log --first-parent --merges --format=%H %P <range>`, newest first; lines
// that do not parse are skipped, a failed run gives an empty list.
std::vector<MergeRecord> first_parent_merges(const GitRepoService& service, std::string_view range);

// Among the merges whose merge commit is in `set` and whose second parent is
// not: (first parent of the oldest, second parent of the newest); nothing
// without such a merge.
std::optional<std::pair<std::string, std::string>> find_merge_window(const std::vector<MergeRecord>& merges,
                                                                     const std::set<std::string>& set);

// Lane sets larger than this are dropped and marked truncated.
inline constexpr std::size_t kLaneSetLimit = 20000;

LaneSets compute_lane_sets(const GitRepoService& service, const std::string& branch, const std::string& parent);

// The stored snapshot's lanes, else those of the followed branch against its
// parent; nothing without a parent.
std::optional<LaneSets> current_lane_sets(GitRepoService& service);

struct ParentLane {
  std::vector<git::CommitInfo> commits;
  std::set<std::string> remote_only;
};

// A page of the parent lane's range and the commits of a remote-tracking
// parent that its local branch of the same short name lacks. Errors: the page's.
git::GitExpected<ParentLane> load_parent_lane(const GitRepoService& service, const std::string& parent_ref,
                                              const CommitPageRequest& request,
                                              const vcs::CancellationToken& cancel = vcs::CancellationToken());

// The section loader's refs for `upstream`.
git::TimelineRefs timeline_refs_of(const TimelineUpstream& upstream);

// Both sections, the lanes against the parent (none without one) and the
// parent lane (loaded only when the lanes are truncated, have parent-only
// commits or a walk base). `cancel` stops the sections' and the parent lane's
// log queries. Errors: the first failing section's; the parent lane's page.
git::GitExpected<TimelineSnapshot> build_timeline_snapshot(
    GitRepoService& service, const std::string& branch, const TimelineState& timeline, const CommitPageRequest& page,
    const vcs::CancellationToken& cancel = vcs::CancellationToken());

}  // namespace tw2::git_service
