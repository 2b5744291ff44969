// The timeline pages: commits, the snapshot of the first screen, the local
// and remote sections, merge expansion, lanes, the parent lane and the
// branch a merge brought in.

#include "tw2/commands/timeline/timeline_commands.hpp"

#include <future>

#include "command_support.hpp"
#include "tw2/command_helpers/command_helpers.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/stash.hpp"
#include "tw2/git/tags.hpp"
#include "tw2/git/working_copy_status.hpp"
#include "tw2/git_service/history_slices.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/git_service/timeline.hpp"

namespace tw2::commands::timeline {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using nlohmann::ordered_json;
using support::fail;

namespace {

// Answers the history commands: each handler reads its arguments, resolves the project's
// repository, and returns the first failure it meets as the command's error. Vossel repositories
// are handed to the seam or refused as Git only, while Git ones are answered from the service. The
// section and parent-lane pages use the stored timeline snapshot when it can serve the request and
// run Git queries otherwise; the snapshot command fills that store when it is empty. Slow reads
// run as async jobs that borrow the service by reference, so they must finish before the handler's
// resolved repository goes away. The handlers are reachable only through the install function at
// the end, which ties them to their command names.
constexpr std::uint32_t kPage = 50;

nlohmann::ordered_json commits_reply(const std::vector<git::TimelineCommit>& commits) { return timeline_commits_json(commits); }

// The three marks every Git page leaves false unless a section sets them.
std::vector<git::TimelineCommit> tagged(std::vector<git::CommitInfo> commits, const git::TagMap& tags) {
  return git::to_timeline_commits_tags_only(std::move(commits), tags);
}

// A failed tag listing becomes an empty map, so a page still loads, only without tags.
git::TagMap repository_tags(const git_service::GitRepoService& service) {
  auto tags = git::list_tags_single_flight(service.provider(), service.root(), vcs::CancellationToken());
  return tags ? git::tag_map_of(*tags) : git::TagMap{};
}

// Copies the service's lane sets field by field into the reply type, so a field added to one must
// be added here to reach the caller. No lanes gives a JSON null, and a missing parent ref is sent
// as an empty string.
nlohmann::ordered_json lanes_reply(const std::optional<git_service::LaneSets>& lanes) {
  if (!lanes) return nullptr;
  LaneSets out;
  out.branch_id = lanes->branch_id;
  out.parent_id = lanes->parent_id;
  out.pending_count = lanes->pending_count;
  out.branch_names.insert(lanes->branch_names.begin(), lanes->branch_names.end());
  out.branch_only = lanes->branch_only;
  out.parent_only = lanes->parent_only;
  out.parent_ref = lanes->parent_ref.value_or("");
  out.truncated = lanes->truncated;
  out.parent_merged = lanes->parent_merged;
  out.parent_walk_base = lanes->parent_walk_base;
  out.behind_only = lanes->behind_only;
  return lane_sets_json(out);
}

// Works on its own copy, so a cached list passed in stays whole. With n = 50, a list of 80 is cut
// to its first 50 and a list of 30 comes back unchanged.
template <class T>
std::vector<T> first_n(std::vector<T> list, std::size_t n) {
  if (list.size() > n) list.resize(n);
  return list;
}

// A failed walk gives an empty set, so the caller marks no commit instead of failing the whole
// page.
std::set<std::string> rev_list_or_empty(const git_service::GitRepoService& service, std::string_view range) {
  auto set = git::rev_list_set(service.provider(), service.root(), range);
  return set ? std::move(*set) : std::set<std::string>{};
}

// --- get_timeline_commits, get_timeline_snapshot ------------------------------

CommandResult get_timeline_commits(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto skip = dispatch::read_opt_u32(a, "skip");
  if (!skip) return std::unexpected(skip.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  // The seam is asked for only inside this branch, so a missing Vossel side cannot fail a Git
  // project.
  if (repo->is_vossel()) {
    auto seam = support::vossel_seam(env);
    if (!seam) return std::unexpected(seam.error());
    auto page = (*seam)->timeline_page(*repo, skip->value_or(0), kPage);
    if (!page) return fail(page.error());
    return commits_reply(*page);
  }
  // The page size is fixed here, so a caller pages by raising skip: 0, 50, 100 and so on.
  auto page = git_service::load_history_page(*repo->git, skip->value_or(0), kPage);
  if (!page) return fail(page.error().display());
  return commits_reply(*page);
}

// Collects everything the first screen needs in one reply. The pull state and the stashes load in
// two jobs while the history is read on the calling thread. The first two degrade to null and an
// empty list when Git fails; only a history failure fails the command.
CommandResult get_timeline_snapshot(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  // Must come before the jobs start, since everything below works on the Git service.
  if (repo->is_vossel()) return fail(std::string(support::kGitOnlyText));
  auto& service = *repo->git;

  auto pull = std::async(std::launch::async, [&service]() -> std::optional<git::PullStateInfo> {
    // A stored pull state is returned as it is, without running a status.
    if (auto stored = git_service::pull_state(service.state())) return stored;
    // A refresh that reads the status after this one stores the newer state.
    const std::uint64_t ticket = service.state().pull_state.begin_load();
    // Has to stay after begin_load: a ticket taken after the read could let an older status pass
    // for a newer one.
    auto status = git::get_status_single_flight(service.provider(), service.root(), vcs::CancellationToken());
    if (!status) return std::nullopt;
    (void)git_service::refresh_pull_state(service, *status, ticket);
    // Read back from the state, not built from the status above, so that if a newer load has won
    // in the meantime the reply carries its result.
    return git_service::pull_state(service.state());
  });
  auto stashes = std::async(std::launch::async, [&service] {
    auto listed = git::list_stashes(service.provider(), service.root());
    return listed ? std::move(*listed) : std::vector<git::StashEntry>{};
  });
  // Called on the spot. An error means the refresh failed; an empty optional means it succeeded
  // but no slice is stored, which the reply shows as empty lists and null lanes.
  auto history = [&service]() -> git::GitExpected<std::optional<git_service::TimelineSnapshot>> {
    if (auto stored = git_service::timeline_snapshot(service.state())) return stored;
    // Stores only when the slice differs; a stored slice is announced as a
    // refresh announces it, so every view of the history follows.
    auto refreshed = git_service::refresh_timeline(service);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    // True means the stored slice changed; an unchanged one wakes no listener.
    if (*refreshed) {
      constexpr git_service::SliceKind kHistory[] = {git_service::SliceKind::History};
      service.state().notify_listener(kHistory);
    }
    return git_service::timeline_snapshot(service.state());
  }();
  auto pull_state = pull.get();
  // Changes only this reply's copy; the state stored in the service keeps its own paths.
  if (pull_state) command_helpers::prefix_record_paths(support::nested_repo_id(*repo), *pull_state);
  auto stash_list = stashes.get();
  if (!history) return fail(history.error().display());

  // An ordered object keeps its keys in the order they are assigned below.
  ordered_json out;
  const auto& slice = *history;
  out["local"] = timeline_commits_json(slice ? slice->local_section : std::vector<git::TimelineCommit>{});
  out["remote"] = timeline_commits_json(slice ? slice->remote_section : std::vector<git::TimelineCommit>{});
  out["lanes"] = lanes_reply(slice ? slice->lane_sets : std::nullopt);
  out["parent_lane"] = timeline_commits_json(slice ? slice->parent_lane : std::vector<git::TimelineCommit>{});
  out["pull_state"] = pull_state ? pull_state_json(*pull_state) : ordered_json();
  // Started as an explicit array so that a repository without stashes sends [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& s : stash_list) list.push_back(stash_entry_json(s));
  out["stashes"] = std::move(list);
  return out;
}

// --- get_timeline_section, get_merge_commits ----------------------------------

CommandResult get_timeline_section(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  // Read raw because the key is required and has its own decoder; a missing key and an unknown
  // value are both reported against "section".
  const json* section_value = a.get("section");
  if (!section_value) return std::unexpected(dispatch::arg_error(a, "section", "missing required key section"));
  auto section = command_helpers::decode_timeline_section(*section_value);
  if (!section) return std::unexpected(dispatch::arg_error(a, "section", section.error()));
  auto filter = dispatch::read_opt_string(a, "filter");
  if (!filter) return std::unexpected(filter.error());
  auto skip = dispatch::read_opt_u32(a, "skip");
  if (!skip) return std::unexpected(skip.error());
  auto limit = dispatch::read_opt_u32(a, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  if (repo->is_vossel()) return fail(std::string(support::kGitOnlyText));
  auto& service = *repo->git;
  const bool local = *section == command_helpers::TimelineSection::Local;
  const auto active = support::active_filter(*filter);
  // The default applies only when the argument is absent; an explicit limit of 0 stays 0.
  const std::uint32_t first = skip->value_or(0), count = limit->value_or(kPage);

  // Only an unfiltered page from the start can come from the snapshot, whose sections are cut from
  // their beginning; a skip or a filter goes to Git.
  if (!active && first == 0)
    if (auto cached = git_service::timeline_snapshot(service.state()))
      return commits_reply(first_n(local ? cached->local_section : cached->remote_section, count));

  auto tags_job = std::async(std::launch::async, [&service] { return repository_tags(service); });
  const git::TimelineRefs refs = git_service::compute_timeline_refs(service);
  git::TagMap tags = tags_job.get();
  const std::string& tip = refs.local_ref;
  const std::string& base = refs.upstream_ref;
  // What to walk. With local ref feature and upstream origin/feature, the local section walks the
  // range from origin/feature to feature and the remote section walks origin/feature. Without an
  // upstream, local is the whole of feature and remote is empty. When the viewed ref is itself a
  // remote branch, local is empty and remote is that branch.
  std::string range;
  if (local) {
    if (refs.local_is_remote_branch) return json::array();
    range = refs.upstream_exists ? git::format_rev_range(base, tip) : tip;
  } else {
    if (refs.local_is_remote_branch) range = tip;
    else if (!refs.upstream_exists) return json::array();
    else range = base;
  }
  git_service::CommitPageRequest request;
  request.target = range;
  request.skip = first;
  request.limit = count;
  request.filter = active;
  // Follows the main line only, so commits a merge brought in are left out here; get_merge_commits
  // lists them for one merge.
  request.first_parent = true;
  auto commits = git_service::load_commit_page(service, request);
  if (!commits) return fail(commits.error().display());

  std::vector<git::TimelineCommit> out = tagged(std::move(*commits), tags);
  if (local) {
    // Without any base to compare with, what no remote-tracking ref reaches is local.
    const bool check_remotes = tip == "HEAD" && !refs.upstream_exists;
    // Stays empty when the Git call below fails, and then no commit is marked local only.
    std::set<std::string> local_only;
    if (check_remotes) {
      // Lists what HEAD reaches and no remote-tracking ref does; with no such refs that is every
      // commit. It is not limited to the page, so membership holds for any skip. The closing "--"
      // keeps the tip from being read as a path.
      auto run = git::run_git_capture_stdout(service.provider(), service.root(),
                                             {"rev-list", tip, "--not", "--remotes", "--"});
      if (run) {
        std::size_t at = 0;
        while (at < run->size()) {
          // A last line without a newline ends at the end of the text. For "a1\nb2" the ends are 2
          // and 5, then the position becomes 6 and the loop stops.
          auto nl = run->find('\n', at);
          if (nl == std::string::npos) nl = run->size();
          std::string line = run->substr(at, nl - at);
          while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
          if (!line.empty()) local_only.insert(std::move(line));
          at = nl + 1;
        }
      }
    }
    // Without the remote check every commit of the local section counts as local only, since the
    // range has already left out what the upstream holds.
    for (auto& c : out) c.is_local_only = check_remotes ? local_only.contains(c.commit.id) : true;
  } else if (!refs.local_is_remote_branch) {
    // The remote section lists the upstream's whole line, so this set picks out what the local ref
    // lacks. If the upstream has A, B, C and the local ref has A, B, only C is marked.
    const auto remote_only = rev_list_or_empty(service, git::format_rev_range(tip, base));
    for (auto& c : out) c.is_remote_only = remote_only.contains(c.commit.id);
  }
  return commits_reply(out);
}

CommandResult get_merge_commits(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto merge = dispatch::read_string(a, "mergeSha");
  if (!merge) return std::unexpected(merge.error());
  auto skip = dispatch::read_opt_u32(a, "skip");
  if (!skip) return std::unexpected(skip.error());
  auto limit = dispatch::read_opt_u32(a, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  const std::uint32_t first = skip->value_or(0), count = limit->value_or(kPage);
  if (repo->is_vossel()) {
    auto seam = support::vossel_seam(env);
    if (!seam) return std::unexpected(seam.error());
    auto brought = (*seam)->merge_commits(*repo, *merge, first, count);
    if (!brought) return fail(brought.error());
    return commits_reply(*brought);
  }
  // The id is spliced into a revision expression below, so anything else is refused before Git
  // sees it.
  if (!support::is_commit_id(*merge)) return fail("not a commit id: " + *merge);
  auto& service = *repo->git;
  auto tags_job = std::async(std::launch::async, [&service] { return repository_tags(service); });
  git::LogQuery query;
  // What the second parent reaches and the first does not, which is what the merge brought in. If
  // M merges F1 and F2 into a main line A, B, this gives F1 and F2. A commit without a second
  // parent makes Git fail, and that error is returned.
  query.revision = *merge + "^1.." + *merge + "^2";
  query.max_count = count;
  query.skip = first;
  auto commits = git::git_log_commits(service.provider(), service.root(), query, vcs::CancellationToken());
  git::TagMap tags = tags_job.get();
  if (!commits) return fail(commits.error().display());
  return commits_reply(tagged(std::move(*commits), tags));
}

// --- get_lane_sets, get_parent_lane, get_merge_source_branch -------------------

CommandResult get_lane_sets(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  if (repo->is_vossel()) {
    auto seam = support::vossel_seam(env);
    if (!seam) return std::unexpected(seam.error());
    // There is no error path here: a backend without lanes answers null, in the same shape as the
    // Git side.
    return lanes_reply((*seam)->lane_sets(*repo));
  }
  return lanes_reply(git_service::current_lane_sets(*repo->git));
}

// Pages through the parent branch's commits that the viewed branch lacks, and marks those the
// service reports as remote only.
CommandResult get_parent_lane(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto filter = dispatch::read_opt_string(a, "filter");
  if (!filter) return std::unexpected(filter.error());
  auto skip = dispatch::read_opt_u32(a, "skip");
  if (!skip) return std::unexpected(skip.error());
  auto limit = dispatch::read_opt_u32(a, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  const auto active = support::active_filter(*filter);
  const std::uint32_t first = skip->value_or(0), count = limit->value_or(kPage);
  if (repo->is_vossel()) {
    auto seam = support::vossel_seam(env);
    if (!seam) return std::unexpected(seam.error());
    auto page = (*seam)->parent_lane(*repo, active, first, count);
    if (!page) return fail(page.error());
    return commits_reply(*page);
  }
  auto& service = *repo->git;
  if (!active && first == 0)
    if (auto cached = git_service::timeline_snapshot(service.state()))
      return commits_reply(first_n(cached->parent_lane, count));

  // Lanes and tags load in the background while the viewed ref is read here; the range below needs
  // both the lanes and that ref.
  auto lanes_job = std::async(std::launch::async, [&service] { return git_service::current_lane_sets(service); });
  auto tags_job = std::async(std::launch::async, [&service] { return repository_tags(service); });
  const std::string viewed = git_service::read_viewed_ref(service);
  auto lanes = lanes_job.get();
  git::TagMap tags = tags_job.get();
  // Having no parent branch is a normal state and gives an empty page, not an error. The checks
  // run in this order because each one relies on the one before it.
  if (!lanes || !lanes->parent_ref || lanes->parent_ref->empty()) return json::array();
  const std::string& parent = *lanes->parent_ref;
  git_service::CommitPageRequest request;
  // Starts at the walk base when the lanes name one, else at the viewed ref. With feature viewed,
  // main as parent and no base, the range runs from feature to main.
  request.target = git::format_rev_range(lanes->parent_walk_base.value_or(viewed), parent);
  request.skip = first;
  request.limit = count;
  request.filter = active;
  auto lane = git_service::load_parent_lane(service, parent, request);
  if (!lane) return fail(lane.error().display());
  // Moves only the commits out of the lane; its remote_only set is still needed by the next line.
  std::vector<git::TimelineCommit> out = tagged(std::move(lane->commits), tags);
  for (auto& c : out) c.is_remote_only = lane->remote_only.contains(c.commit.id);
  return commits_reply(out);
}

// Looks for a branch that contains the merge's second parent but not the merge itself. If M merges
// feature into main, main contains M and is ruled out, while feature holds only the merged side
// and is returned. Once feature has moved on to contain M as well, it no longer matches.
CommandResult get_merge_source_branch(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto sha = dispatch::read_string(a, "commitSha");
  if (!sha) return std::unexpected(sha.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  if (repo->is_vossel()) {
    auto seam = support::vossel_seam(env);
    if (!seam) return std::unexpected(seam.error());
    auto name = (*seam)->merge_source_branch(*repo, *sha);
    if (!name) return fail(name.error());
    // The outer value is the call's success, the inner one the name; a successful call without a
    // name answers null.
    return *name ? json(**name) : json(nullptr);
  }
  // The id is one argument glued to its option, so git never reads it as an
  // option of its own; a text beginning with "-" still names no commit.
  auto run = git::run_git_capture_stdout(repo->git->provider(), repo->git->root(),
                                         {"for-each-ref", "--format=%(refname)", "--contains=" + *sha + "^2",
                                          "--no-contains=" + *sha, "refs/heads/", "refs/remotes/"});
  if (!run) return fail(run.error().display());
  std::size_t at = 0;
  while (at < run->size()) {
    auto nl = run->find('\n', at);
    if (nl == std::string::npos) nl = run->size();
    std::string_view line = std::string_view(*run).substr(at, nl - at);
    // Advanced before the skips below, so a line passed over with continue cannot be read again.
    at = nl + 1;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    // Cuts the prefix, 11 characters for heads and 13 for remotes: refs/heads/fix/a gives fix/a,
    // while refs/remotes/origin/a gives origin/a and keeps the remote's name.
    std::string_view name;
    if (line.starts_with("refs/heads/")) name = line.substr(11);
    else if (line.starts_with("refs/remotes/")) name = line.substr(13);
    else continue;
    // A remote's HEAD, such as origin/HEAD, points at another branch and is not a source branch
    // itself.
    if (name.size() > 4 && name.ends_with("/HEAD")) continue;
    // Git sorts refs by name unless told otherwise, so refs/heads/ comes before refs/remotes/ and
    // a local branch wins over a remote one.
    return json(std::string(name));
  }
  return json(nullptr);
}

}  // namespace

// Each bound body holds its own share of env, which keeps it alive for as long as the dispatcher
// keeps the command.
void install_timeline_page_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env) {
  auto bind = [&](const char* name, CommandResult (*body)(const TimelineEnv&, const CommandArgs&)) {
    // Captures env and body by value, because bind and its parameters are gone by the time a
    // command runs.
    d.set_body(name, [env, body](const CommandArgs& a) { return body(*env, a); });
  };
  bind("get_timeline_commits", get_timeline_commits);
  bind("get_timeline_snapshot", get_timeline_snapshot);
  bind("get_timeline_section", get_timeline_section);
  bind("get_merge_commits", get_merge_commits);
  bind("get_lane_sets", get_lane_sets);
  bind("get_parent_lane", get_parent_lane);
  bind("get_merge_source_branch", get_merge_source_branch);
}

}  // namespace tw2::commands::timeline
