#pragma once
// Commit history: the log query in the one commit record format, the loading
// of one view of a branch's timeline with its local-only, remote-only and tag
// marks, and small revision operations (does it exist, move the branch to it).
//
// Every function blocks on git runs; call from a worker thread. Revisions that
// git could read as options (beginning with "-") are refused with Internal and
// never run; the others follow "--end-of-options" and come before "--", so a
// branch named like a file or folder of the working tree is still read as the
// branch (git refuses such a name as ambiguous otherwise).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/git/command.hpp"
#include "tw2/git/history_types.hpp"
#include "tw2/git/log_parser.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/tags.hpp"

namespace tw2::git {

// The record format of every history query (see log_parser.hpp).
inline constexpr std::string_view commit_log_format = kGitLogRecordFormat;

struct LogQuery {
  std::string revision;  // a revision or range, one argument
  std::optional<std::uint32_t> max_count;
  std::optional<std::uint32_t> skip;
  bool first_parent = false;
};

// Every commit of a log run's output in order; malformed records skipped.
// Output that is not UTF-8 is read with its bad bytes replaced.
std::vector<CommitInfo> parse_log_output(std::string_view output);

// `log --topo-order --format=<commit_log_format> [--first-parent]
// [--max-count=N] [--skip=N] --end-of-options <revision> --`; a first-parent
// walk from one commit leaves out --topo-order, its order being the same. An unborn HEAD
// answers an empty list instead of git's failure. Errors: the classified git
// failure, Cancelled, Internal for an option-like revision.
GitExpected<std::vector<CommitInfo>> git_log_commits(const GitRunnerHandles& handles,
                                                     const std::filesystem::path& work_dir, const LogQuery& query,
                                                     const vcs::CancellationToken& cancel);

// True when HEAD names a branch without a commit (`rev-parse --verify` fails
// and `symbolic-ref` succeeds). Own token. Errors: only failures to run git
// at all (Io); git's own refusals are answers.
GitExpected<bool> head_is_unborn(const GitRunnerHandles& handles, const std::filesystem::path& work_dir);

// The trimmed, non-empty lines of `rev-list <range>` as a set, under
// `cancel` (by default a token of the call's own). Errors: the classified git
// failure, Cancelled, Internal for an option-like range. Callers that want
// "no marks" on failure map the error to an empty set.
GitExpected<std::set<std::string>> rev_list_set(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                                std::string_view range,
                                                const vcs::CancellationToken& cancel = vcs::CancellationToken());

// "<a>..<b>".
std::string format_rev_range(std::string_view a, std::string_view b);

// `reset --hard|--soft <target> --`, own token. Errors: the
// classified failure; Internal for an option-like target.
GitExpected<void> git_reset_to(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                               std::string_view target, bool hard);

// Whether `rev-parse --verify --end-of-options <revision>` succeeds. Own token;
// any failure (and an option-like text) is "no".
bool git_rev_exists(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                    std::string_view revision);

// Which branch a timeline shows, as the repository service computed it.
struct TimelineRefs {
  std::string local_ref;     // a branch name or "HEAD"
  std::string upstream_ref;  // "<branch>@{upstream}" or "@{upstream}"
  bool upstream_exists = false;
  bool local_is_remote_branch = false;
  bool check_local_only = false;  // clear: every local commit is local-only
};

enum class TimelineView : std::uint8_t { Local, Remote };

struct TimelineCommit {
  CommitInfo commit;
  std::vector<CommitTag> tags;
  bool is_local_only = false;
  bool is_remote_only = false;
  bool is_server_merge = false;
  bool operator==(const TimelineCommit&) const = default;
};

// Commit id -> the tags that mark it, in listing order.
using TagMap = std::map<std::string, std::vector<CommitTag>>;
TagMap tag_map_of(const std::vector<CommitTag>& tags);

// One view of a branch's timeline, first-parent order, `skip` and `limit`
// applied after filtering by `search` (matched without regard to ASCII case
// against id, message and author). Marks: remote view, commits of the
// upstream the local branch lacks; local view, commits no remote-tracking ref
// reaches (all of them when `check_local_only` is clear). A failed mark query
// gives no marks. Errors: those of git_log_commits.
GitExpected<std::vector<TimelineCommit>> load_branch_timeline(const GitRunnerHandles& handles,
                                                              const std::filesystem::path& work_dir,
                                                              const TimelineRefs& refs, TimelineView view,
                                                              std::uint32_t skip, std::uint32_t limit,
                                                              const std::optional<std::string>& search,
                                                              const TagMap& tags,
                                                              const vcs::CancellationToken& cancel);

// Conversions: tags copied from the map, is_server_merge false.
// Local view: local-only = no set given, or membership; remote view: remote-only = membership.
std::vector<TimelineCommit> to_timeline_commits(std::vector<CommitInfo> commits, const TagMap& tags, TimelineView view,
                                                const std::optional<std::set<std::string>>& local_only,
                                                const std::set<std::string>& remote_only);
std::vector<TimelineCommit> to_timeline_commits_tags_only(std::vector<CommitInfo> commits, const TagMap& tags);
std::vector<TimelineCommit> to_timeline_commits_marked(std::vector<CommitInfo> commits, const TagMap& tags,
                                                       const std::set<std::string>& local_only,
                                                       const std::set<std::string>& remote_only);
std::vector<TimelineCommit> to_timeline_commits_remote_marked(std::vector<CommitInfo> commits, const TagMap& tags,
                                                              const std::set<std::string>& remote_only);

struct HistoryLogQuery {
  std::optional<std::string> rev;
  bool first_parent = false;
  std::optional<std::uint32_t> max_count;
  std::optional<std::uint32_t> skip;
  std::optional<std::int64_t> after;  // Unix seconds
  std::optional<std::string> path;    // literal
};

// The log of HEAD together with its upstream (when no `rev` is given and
// HEAD has one), so commits only on the upstream are listed too; else of
// `rev`, else of HEAD. An unborn HEAD answers an empty list. Errors: the
// classified git failure; Internal for an option-like rev.
GitExpected<std::vector<CommitInfo>> log_with_upstream(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& work_dir,
                                                       const HistoryLogQuery& query,
                                                       const vcs::CancellationToken& cancel);

// One page of the current branch's history with local-only (ahead of the
// upstream) and remote-only (behind) marks and tags. The first page comes
// from `stored` (the repository service's kept history) when there is one,
// without running git. Failed mark or tag queries only leave marks or tags
// out. Errors: those of log_with_upstream.
GitExpected<std::vector<TimelineCommit>> load_history_page(const GitRunnerHandles& handles,
                                                           const std::filesystem::path& work_dir,
                                                           std::uint32_t offset, std::uint32_t limit,
                                                           const std::vector<TimelineCommit>* stored);

}  // namespace tw2::git
