/*
 * Gathers what a branch history view shows: the followed branch, its upstream, the tags, and a
 * lane for the parent branch. refresh_timeline_state first resolves the refs, the tags and the
 * parent branch; build_timeline_snapshot then uses that result to load the local and remote
 * sections, the lane sets and the parent lane. Independent git queries run side by side through
 * std::async, and the futures are joined before the locals they borrow go away. The default branch
 * and the parent branch are remembered in the repository state, which current_lane_sets also
 * consults for a finished snapshot.
 */
#include "tw2/git_service/timeline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <future>
#include <utility>

#include "tw2/git/branches.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/head_and_paths.hpp"
#include "tw2/git/revisions.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/tags.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/settings/project_settings.hpp"
#include "tw2/vcs/whole_file.hpp"

namespace tw2::git_service {
namespace {

std::optional<std::string> trimmed_output(const GitRepoService& service, std::vector<std::string> args) {
  auto out = git::run_git_query_stdout(service.provider(), service.root(), std::move(args));
  // A failed command and blank output look the same to the caller: no value.
  if (!out) return std::nullopt;
  const std::string_view text = git::trim(*out);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> current_branch_of(const GitRepoService& service) {
  return git::read_current_branch(service.provider(), service.root());
}

// True when the files show that `full_name` is no symbolic ref, so asking
// git would only fail: with files ref storage a symbolic ref is always a
// loose file of the common git directory (packed-refs holds none).
bool symbolic_ref_absent(const GitRepoService& service, std::string_view full_name) {
  const auto git_dir = git::git_dir_from_files(service.root());
  // False means "cannot tell" as well as "present", so the caller then has to ask git.
  if (!git_dir) return false;
  const std::filesystem::path common = git::resolve_common_git_dir(*git_dir);
  // A repository that declares its ref storage may keep refs elsewhere, and a missing file would
  // prove nothing. For a linked worktree both the common and the private git directory are
  // checked.
  if (git::declares_ref_storage(common) || (common != *git_dir && git::declares_ref_storage(*git_dir))) return false;
  struct stat st {};
  // lstat does not follow links, so a ref stored as a symlink counts as present even when its
  // target is gone.
  if (::lstat((common / std::string(full_name)).c_str(), &st) == 0) return false;
  // Only these two errors prove absence; ENOTDIR means that a parent of the name is a file.
  // Others, such as a permission error, leave the question open.
  return errno == ENOENT || errno == ENOTDIR;
}

// The rebase of HEAD in progress: (pre-rebase head, onto commit).
std::optional<std::pair<std::string, std::string>> rebase_pair(const GitRepoService& service) {
  std::filesystem::path git_dir;
  // The files are tried first because that needs no git process; git is asked only if they do not
  // reveal the directory.
  if (auto direct = git::git_dir_from_files(service.root())) {
    git_dir = std::move(*direct);
  } else {
    auto queried = git::query_git_dir(service.provider(), service.root());
    if (!queried) return std::nullopt;
    git_dir = std::move(*queried);
  }
  auto read_trimmed = [&](const char* name) -> std::optional<std::string> {
    // Not through a stream: one opened on a folder throws on its first read.
    auto bytes = vcs::read_whole_file(git_dir / "rebase-merge" / name);
    if (!bytes || !*bytes) return std::nullopt;
    const std::string_view text = git::trim(**bytes);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  };
  auto orig_head = read_trimmed("orig-head");
  auto onto = read_trimmed("onto");
  // Half a pair is useless: without both ends there is no range to show, so the rebase is treated
  // as absent.
  if (!orig_head || !onto) return std::nullopt;
  return std::pair{std::move(*orig_head), std::move(*onto)};
}

std::set<std::string> rev_list_or_empty(const GitRepoService& service, std::string_view range) {
  auto set = git::rev_list_set(service.provider(), service.root(), range);
  // A range that cannot be resolved counts as holding no commits, so a missing ref empties a lane
  // instead of failing the view.
  return set ? std::move(*set) : std::set<std::string>{};
}

git::TimelineCommit parent_lane_commit(git::CommitInfo commit, const TagsByCommit& tags,
                                       const std::set<std::string>& remote_only) {
  git::TimelineCommit out;
  out.is_remote_only = remote_only.contains(commit.id);
  if (auto it = tags.find(commit.id); it != tags.end()) out.tags = it->second;
  // Moved last, because the lookups above still read commit.id.
  out.commit = std::move(commit);
  return out;
}

}  // namespace

bool commit_matches(const git::CommitInfo& commit, const std::string& needle) {
  // The needle must already be lower case, since only the commit's texts are lowered here. An
  // empty needle matches every commit.
  return unicode_lower(commit.message).find(needle) != std::string::npos ||
         unicode_lower(commit.author).find(needle) != std::string::npos ||
         unicode_lower(commit.id).find(needle) != std::string::npos;
}

TagsByCommit group_tags_by_commit(const std::vector<git::CommitTag>& tags) {
  TagsByCommit out;
  for (const git::CommitTag& tag : tags) out[tag.oid].push_back(tag);
  for (auto& [id, list] : out)
    std::stable_sort(list.begin(), list.end(),
                     [](const git::CommitTag& a, const git::CommitTag& b) { return a.name < b.name; });
  return out;
}

TimelineUpstream resolve_timeline_upstream(const GitRepoService& service, std::string_view ref_text) {
  const std::string ref(ref_text);
  const bool is_head = ref == "HEAD";
  // For "main" the expression is "main@{upstream}"; for HEAD the bare form asks about the current
  // branch.
  const std::string expression = is_head ? "@{upstream}" : ref + "@{upstream}";
  const auto& handles = service.provider();
  // Only HEAD can be in a rebase, and only a named branch a remote one.
  auto rebase = std::async(is_head ? std::launch::async : std::launch::deferred,
                           [&] { return is_head ? rebase_pair(service) : std::nullopt; });
  auto remote = std::async(is_head ? std::launch::deferred : std::launch::async, [&] {
    return !is_head && git::git_rev_parse_verify(handles, service.root(), "refs/remotes/" + ref);
  });
  auto candidates = std::async(std::launch::async, [&] {
    return upstream_candidates_on_branch(service.state(), handles);
  });
  // Runs on this thread while the launched jobs are busy. The jobs borrow locals by reference,
  // which holds because a future from std::async waits for its launched job when destroyed.
  const bool upstream_resolves = git::git_rev_parse_verify(handles, service.root(), expression);
  const bool is_remote_ref = remote.get();
  const std::vector<std::string> listed = candidates.get();
  TimelineUpstream out;
  // A rebase takes precedence over the other answers. HEAD moves from step to step meanwhile, so
  // the view compares the head from before the rebase with the commit it is being moved onto.
  if (auto pair = rebase.get()) {
    out.local = std::move(pair->first);
    out.upstream = std::move(pair->second);
    out.upstream_exists = true;
    return out;
  }
  // Listed candidates only stand in for a missing upstream of HEAD; the first one that resolves is
  // used.
  if (is_head && !upstream_resolves && !listed.empty()) {
    if (auto found = git::first_resolvable_ref(handles, service.root(), listed)) {
      out.local = ref;
      out.upstream = found->first;
      out.upstream_exists = true;
      return out;
    }
  }
  out.local = ref;
  // The expression is stored even when it does not resolve, so readers have to check
  // upstream_exists first.
  out.upstream = expression;
  out.upstream_exists = upstream_resolves;
  out.is_remote_ref = is_remote_ref;
  // The extra lookup is needed only without an upstream, because a HEAD whose upstream resolves is
  // on a branch.
  if (is_head && !upstream_resolves) out.detached = !current_branch_of(service).has_value();
  return out;
}

std::optional<std::string> detect_default_branch(const GitRepoService& service) {
  const auto settings = settings::load_project_settings(service.root() / ".tw" / "project.ini");
  // The project's own setting comes before anything git reports.
  if (settings.default_branch) return settings.default_branch;
  // The file check spares a git process that could only fail. When it cannot rule the ref out, git
  // answers, for instance with "origin/main".
  if (!symbolic_ref_absent(service, "refs/remotes/origin/HEAD"))
    if (auto remote_head = trimmed_output(service, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}))
      return remote_head;
  // Read as bytes: a ref whose name is not UTF-8 can never be one of the
  // candidates, and must not hide those that are listed beside it.
  git::GitCommand listing = git::new_git_command(service.provider(), service.root());
  // Dropping two leading parts turns refs/heads/main into "main" and refs/remotes/origin/main into
  // "origin/main", the forms looked up below.
  listing.args = {"for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads/", "refs/remotes/"};
  listing.lock_mode = git::GitLockMode::Unserialized;
  auto listed = git::run_git_command_bytes(std::move(listing), vcs::CancellationToken());
  if (!listed) return std::nullopt;
  std::set<std::string> names;
  for (std::string_view line : git::lines(listed->stdout_bytes)) names.emplace(git::trim(line));
  // The rank of the name counts before the side it is on: with a local "main" and a remote
  // "origin/master" the answer is "main". For the same name, the remote one is preferred.
  for (const char* candidate : {"main", "master", "develop", "trunk"}) {
    if (const std::string remote = std::string("origin/") + candidate; names.contains(remote)) return remote;
    if (names.contains(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

std::string_view short_branch_name(std::string_view ref) {
  const auto slash = ref.rfind('/');
  return slash == std::string_view::npos ? ref : ref.substr(slash + 1);
}

std::optional<std::string> parent_branch_of(const std::optional<std::string>& branch,
                                            const std::optional<std::string>& default_branch) {
  if (!branch || !default_branch) return std::nullopt;
  // The default branch has no parent, and neither does its local or remote counterpart: "main" and
  // "origin/main" both shorten to "main".
  if (short_branch_name(*branch) == short_branch_name(*default_branch)) return std::nullopt;
  return default_branch;
}

std::optional<std::string> timeline_parent_branch(GitRepoService& service, const std::string& followed) {
  GitRepoState& state = service.state();
  // A remembered absence of a parent is also a hit; only a different followed name leads to a new
  // computation.
  if (auto cached = state.parent_branch_cache(); cached && cached->followed_branch == followed)
    return cached->parent_branch;
  DefaultBranchDetection detection = state.default_branch_detection();
  if (detection.stage == DefaultBranchDetection::Stage::NotDetermined) {
    auto detected = detect_default_branch(service);
    detection = detected ? DefaultBranchDetection{DefaultBranchDetection::Stage::Determined, std::move(*detected)}
                         : DefaultBranchDetection{DefaultBranchDetection::Stage::DeterminedNone, {}};
    state.set_default_branch_detection(detection);
  }
  std::optional<std::string> default_branch;
  if (detection.stage == DefaultBranchDetection::Stage::Determined) default_branch = detection.branch;
  // The parent rule needs a branch name, so HEAD is first replaced by the branch it is on; a
  // detached HEAD gives none and ends up without a parent.
  const std::optional<std::string> branch = followed == "HEAD" ? current_branch_of(service) : followed;
  std::optional<std::string> parent = parent_branch_of(branch, default_branch);
  state.set_parent_branch_cache({followed, parent});
  return parent;
}

TimelineState refresh_timeline_state(GitRepoService& service, const std::string& followed) {
  // The history's log waits for the upstream: it is looked up on this
  // thread, the rest beside it.
  auto parent = std::async(std::launch::async, [&] { return timeline_parent_branch(service, followed); });
  auto tags = std::async(std::launch::async, [&] {
    return git::list_tags_single_flight(service.provider(), service.root(), vcs::CancellationToken());
  });
  TimelineState out;
  out.upstream = resolve_timeline_upstream(service, followed);
  // A failed tag listing leaves the map empty; the timeline is still shown, only without tags.
  if (auto listed = tags.get()) out.tags_by_commit = group_tags_by_commit(*listed);
  out.parent_branch = parent.get();
  return out;
}

git::GitExpected<std::vector<git::CommitInfo>> load_commit_page(const GitRepoService& service,
                                                                const CommitPageRequest& request,
                                                                const vcs::CancellationToken& cancel) {
  const std::string_view filter = request.filter ? git::trim(*request.filter) : std::string_view();
  auto run = [&](std::uint32_t limit, std::uint32_t skip) {
    git::LogQuery query{request.target, limit, skip, request.first_parent};
    return git::git_log_commits(service.provider(), service.root(), query, cancel);
  };
  // Without a filter git can do the paging itself; with one, skip and limit count matching
  // commits, which git has not been asked to select.
  if (filter.empty()) return run(request.limit, request.skip);
  const std::string needle = unicode_lower(filter);
  // Matches are collected from the start of the history, since the skipped ones must be found too:
  // skip 50 and limit 50 need 100 matches.
  const std::size_t wanted = static_cast<std::size_t>(request.skip) + request.limit;
  std::vector<git::CommitInfo> collected;
  for (std::uint32_t scanned = 0;; scanned += kFilterScanPage) {
    auto page = run(kFilterScanPage, scanned);
    if (!page) return std::unexpected(std::move(page.error()));
    for (git::CommitInfo& commit : *page)
      if (commit_matches(commit, needle)) collected.push_back(std::move(commit));
    // Stops when there are enough matches, when a short page shows that the history has ended, or
    // when the scan limit is reached. In the last case older matches go unreported.
    if (collected.size() >= wanted || page->size() < kFilterScanPage || scanned + kFilterScanPage >= kFilterScanLimit)
      break;
  }
  // Also keeps the iterator below from being advanced past the end of the list.
  if (collected.size() <= request.skip) return std::vector<git::CommitInfo>{};
  auto first = collected.begin() + request.skip;
  // With 70 matches, skip 50 and limit 50, 20 remain, and those 20 are returned.
  auto last = first + std::min<std::size_t>(request.limit, static_cast<std::size_t>(collected.end() - first));
  return std::vector<git::CommitInfo>(std::make_move_iterator(first), std::make_move_iterator(last));
}

std::vector<MergeRecord> first_parent_merges(const GitRepoService& service, std::string_view range) {
  std::vector<MergeRecord> out;
  for (git::FirstParentMerge& m : git::first_parent_merges(service.provider(), service.root(), range))
    out.push_back({std::move(m.commit), std::move(m.first_parent), std::move(m.second_parent)});
  return out;
}

std::optional<std::pair<std::string, std::string>> find_merge_window(const std::vector<MergeRecord>& merges,
                                                                     const std::set<std::string>& set) {
  const MergeRecord* newest = nullptr;
  const MergeRecord* oldest = nullptr;
  for (const MergeRecord& m : merges) {
    // Counts only a merge inside the set that brings in a commit from outside it, which leaves out
    // merges between two commits of the set.
    if (!set.contains(m.merge) || set.contains(m.second_parent)) continue;
    if (!newest) newest = &m;
    oldest = &m;
  }
  if (!newest) return std::nullopt;
  // The list is read as newest first. If merges M3 and M1 qualify, the window runs from M1's first
  // parent to M3's second parent and so spans what all qualifying merges brought in.
  return std::pair{oldest->first_parent, newest->second_parent};
}

LaneSets compute_lane_sets(const GitRepoService& service, const std::string& branch, const std::string& parent) {
  const std::string branch_range = git::format_rev_range(parent, branch);
  const std::string parent_range = git::format_rev_range(branch, parent);
  auto parent_only_job = std::async(std::launch::async, [&] { return rev_list_or_empty(service, parent_range); });
  auto parent_merges_job = std::async(std::launch::async, [&] { return first_parent_merges(service, parent_range); });
  auto branch_merges_job = std::async(std::launch::async, [&] { return first_parent_merges(service, branch_range); });
  // This query uses the calling thread while the three launched ones run, so four git reads
  // overlap.
  std::set<std::string> branch_only = rev_list_or_empty(service, branch_range);
  const std::set<std::string> parent_only = parent_only_job.get();
  const auto parent_merges = parent_merges_job.get();
  const auto branch_merges = branch_merges_job.get();

  // The windows depend on the sets and merges just joined, so this second round of queries cannot
  // start earlier.
  const auto window_into_parent = find_merge_window(parent_merges, parent_only);
  const auto window_into_branch = find_merge_window(branch_merges, branch_only);
  auto window_set = [&](const std::optional<std::pair<std::string, std::string>>& window) {
    return window ? rev_list_or_empty(service, git::format_rev_range(window->first, window->second))
                  : std::set<std::string>{};
  };
  auto merged_into_parent_job = std::async(std::launch::async, [&] { return window_set(window_into_parent); });
  const std::set<std::string> parent_merged = window_set(window_into_branch);
  // Branch commits already merged into the parent stay in the branch lane.
  for (const std::string& id : merged_into_parent_job.get()) branch_only.insert(id);

  LaneSets lanes;
  lanes.parent_ref = parent;
  // Past the limit the lists stay empty and only the flag and the parent name are set; readers
  // must check truncated before taking an empty list at its word.
  if (branch_only.size() > kLaneSetLimit || parent_only.size() > kLaneSetLimit || parent_merged.size() > kLaneSetLimit) {
    lanes.truncated = true;
    return lanes;
  }
  lanes.branch_only.assign(branch_only.begin(), branch_only.end());
  lanes.parent_only.assign(parent_only.begin(), parent_only.end());
  lanes.parent_merged.assign(parent_merged.begin(), parent_merged.end());
  lanes.pending_count = static_cast<std::uint32_t>(parent_only.size());
  // Computed after the merged commits were added back, so a branch whose work has all been merged
  // into the parent does not count as merely behind.
  lanes.behind_only = branch_only.empty();
  // Starting from the branch as it was before its oldest counted merge of the parent lets the
  // parent lane include commits the branch has since merged.
  if (window_into_branch) lanes.parent_walk_base = window_into_branch->first;
  return lanes;
}

std::optional<LaneSets> current_lane_sets(GitRepoService& service) {
  // A snapshot without lanes is returned as such; nothing is computed in its place.
  if (auto snapshot = timeline_snapshot(service.state())) return snapshot->lane_sets;
  const std::string followed = service.state().followed_branch_or_head();
  const auto parent = timeline_parent_branch(service, followed);
  if (!parent) return std::nullopt;
  std::optional<std::string> branch = followed == "HEAD" ? current_branch_of(service) : followed;
  return compute_lane_sets(service, branch.value_or(followed), *parent);
}

git::GitExpected<ParentLane> load_parent_lane(const GitRepoService& service, const std::string& parent_ref,
                                              const CommitPageRequest& request, const vcs::CancellationToken& cancel) {
  auto remote_only = std::async(std::launch::async, [&] {
    const std::string short_name(short_branch_name(parent_ref));
    // Only a remote parent with a local counterpart has something to compare: for "origin/main"
    // the set holds what "main" lacks. A local parent, or one without a local branch, gives an
    // empty set.
    if (short_name == parent_ref || !git::git_rev_parse_verify(service.provider(), service.root(), short_name))
      return std::set<std::string>{};
    return rev_list_or_empty(service, git::format_rev_range(short_name, parent_ref));
  });
  auto page = load_commit_page(service, request, cancel);
  std::set<std::string> remote = remote_only.get();
  if (!page) return std::unexpected(std::move(page.error()));
  return ParentLane{std::move(*page), std::move(remote)};
}

git::TimelineRefs timeline_refs_of(const TimelineUpstream& upstream) {
  git::TimelineRefs refs;
  refs.local_ref = upstream.local;
  refs.upstream_ref = upstream.upstream;
  refs.upstream_exists = upstream.upstream_exists;
  refs.local_is_remote_branch = upstream.is_remote_ref;
  // Local-only marks need something to compare with: the upstream, or, for a
  // detached HEAD, the remote-tracking refs.
  refs.check_local_only = upstream.upstream_exists || upstream.detached;
  return refs;
}

git::GitExpected<TimelineSnapshot> build_timeline_snapshot(GitRepoService& service, const std::string& branch,
                                                           const TimelineState& timeline,
                                                           const CommitPageRequest& page,
                                                           const vcs::CancellationToken& cancel) {
  const git::TimelineRefs refs = timeline_refs_of(timeline.upstream);
  git::TagMap tag_map;
  for (const auto& [id, list] : timeline.tags_by_commit) tag_map.emplace(id, list);
  auto section = [&](git::TimelineView view) {
    return git::load_branch_timeline(service.provider(), service.root(), refs, view, page.skip, page.limit,
                                     page.filter, tag_map, cancel);
  };
  // Work that has nothing to read runs here rather than on a thread of its own.
  auto lanes_job = std::async(timeline.parent_branch ? std::launch::async : std::launch::deferred,
                              [&]() -> std::optional<LaneSets> {
                                if (!timeline.parent_branch) return std::nullopt;
                                return compute_lane_sets(service, branch, *timeline.parent_branch);
                              });
  const bool remote_listed = refs.local_is_remote_branch || refs.upstream_exists;
  auto remote = std::async(remote_listed ? std::launch::async : std::launch::deferred, section,
                           git::TimelineView::Remote);
  auto local = section(git::TimelineView::Local);
  auto remote_section = remote.get();
  // All jobs are joined before the errors are looked at. A deferred job runs here, inside get().
  std::optional<LaneSets> lanes = lanes_job.get();
  if (!local) return std::unexpected(std::move(local.error()));
  if (!remote_section) return std::unexpected(std::move(remote_section.error()));

  TimelineSnapshot snapshot;
  snapshot.local_section = std::move(*local);
  snapshot.remote_section = std::move(*remote_section);
  // Truncated sets are empty and say nothing about the parent, so the lane is loaded then too.
  // Otherwise it needs commits only the parent has, or a merge of the parent into the branch.
  if (lanes && (lanes->truncated || !lanes->parent_only.empty() || lanes->parent_walk_base)) {
    const std::string& parent = *timeline.parent_branch;
    CommitPageRequest lane_page = page;
    // Without a walk base the lane holds the parent's commits that the branch lacks. The skip,
    // limit and filter of the requested page still apply.
    lane_page.target = git::format_rev_range(lanes->parent_walk_base.value_or(branch), parent);
    auto lane = load_parent_lane(service, parent, lane_page, cancel);
    if (!lane) return std::unexpected(std::move(lane.error()));
    for (git::CommitInfo& commit : lane->commits)
      snapshot.parent_lane.push_back(parent_lane_commit(std::move(commit), timeline.tags_by_commit, lane->remote_only));
  }
  // Moved only now, because the lane above still reads its walk base.
  snapshot.lane_sets = std::move(lanes);
  return snapshot;
}

}  // namespace tw2::git_service
