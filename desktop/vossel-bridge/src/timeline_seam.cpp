/*
 * Answers the timeline and changes views for projects backed by the engine, turning its history
 * walks, diffs and status into the git-shaped records those views take. Calls about a repository
 * look the project up by id, and one that is not open gives an error, an empty optional or
 * "unknown", depending on the return type. Engine reads run under the project's exclusive work,
 * while answers found in already loaded state slots skip that hold so they need not wait for a
 * running operation. Cloning stands apart: it has no open project and builds an engine environment
 * of its own.
 */
#include "timeline_seam.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "line_counts.hpp"
#include "run_sync.hpp"
#include "tw2/commands/repo_reads.hpp"
#include "tw2/git/binary_detector.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/timeline.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vcs/whole_file.hpp"
#include "tw2/vossel/clone_materialize.hpp"
#include "tw2/vossel/read_history_walks.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel_service/engine_environment.hpp"
#include "tw2/vossel_service/history_load.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/status_record.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "tw2/vossel_service/view_filter_rule.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel_bridge {

namespace {

std::string seam_text() { return std::string(commands::timeline::kNoVosselSeamText); }

// The engine's history walks behind a read context; keeps each walk's entries
// (in call order) so the caller can build timeline records from them.
class WalkSource final : public commands::AncestorSource {
 public:
  // Held as a pointer so a source can be assigned over, as `merge_commits` does before its second
  // attempt. The context must outlive the source.
  explicit WalkSource(const vossel::BackendReadContext& context) : context_(&context) {}
  // The repository path and identity arguments are ignored, since the context already carries
  // both. A walk is stored only when it succeeds, so an index into the stored walks counts
  // successful calls and not attempts.
  std::expected<std::vector<commands::AncestorRecord>, vcs::VcsError> ancestors_from(
      const std::string&, const std::string&, const std::string& revision,
      std::optional<std::uint32_t> limit) override {
    auto walked = vossel::backend_ancestors_from(*context_, revision, limit);
    if (!walked) return std::unexpected(std::move(walked.error()));
    std::vector<commands::AncestorRecord> out;
    out.reserve(walked->size());
    for (const auto& e : *walked) out.push_back(commands::AncestorRecord{e.identifier, nullptr});
    walks_.push_back(std::move(*walked));
    return out;
  }
  // `at` throws when fewer walks than that have succeeded, so call it only after the walks in
  // question have returned without error.
  const std::vector<vossel::HistoryEntry>& entries(std::size_t walk) const { return walks_.at(walk); }

 private:
  const vossel::BackendReadContext* context_;
  std::vector<std::vector<vossel::HistoryEntry>> walks_;
};

}  // namespace

BridgeTimelineSeam::BridgeTimelineSeam(std::shared_ptr<BridgeProjects> projects) : projects_(std::move(projects)) {}

std::expected<std::vector<git::TimelineCommit>, std::string> BridgeTimelineSeam::timeline_page(
    const operations::RepoHandle& repo, std::uint32_t skip, std::uint32_t limit) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  // The first page of a loaded history is a copy of its slot: it must not
  // wait for an operation's engine work.
  std::optional<BridgeProjectService::ExclusiveWork> work;
  // Only `skip` 0 on a loaded history goes without the hold; a later page, or a first page before
  // the history is loaded, takes it. `work` is declared outside the condition so that the hold
  // lasts through the load below.
  if (skip != 0 || !project->service().state().history.is_loaded()) work.emplace(project->exclusive());
  auto page = run_to_end(vossel_service::timeline_commits_page(project->service(), project->loads(), skip, limit));
  if (!page) return std::unexpected(page.error().display());
  return std::move(*page);
}

std::optional<git_service::LaneSets> BridgeTimelineSeam::lane_sets(const operations::RepoHandle& repo) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::nullopt;
  return vossel_service::lane_sets(project->service().state());
}

// Builds the parent branch's lane from a cached or fresh walk, drops what the viewed branch
// already shows, applies the filter, and cuts the page last. `skip` and `limit` therefore count
// rows that remain after both removals.
std::expected<std::vector<git::TimelineCommit>, std::string> BridgeTimelineSeam::parent_lane(
    const operations::RepoHandle& repo, const std::optional<std::string>& filter, std::uint32_t skip,
    std::uint32_t limit) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  auto& state = project->service().state();
  auto lanes = vossel_service::lane_sets(state);
  // No lane sets or no parent branch is an ordinary state and gives an empty page, not an error.
  if (!lanes || !lanes->parent_ref) return std::vector<git::TimelineCommit>{};
  // The parent's history of the last history load, unless it is long and
  // still too short for the page.
  const std::size_t wanted = static_cast<std::size_t>(skip) + limit;
  auto walk = state.any_cached_parent_revisions();
  // A cached walk under 50 entries is taken as the whole history and used even when the page wants
  // more. With `skip` 40 and `limit` 30, 70 are wanted: a cache of 12 is used as it is, a cache of
  // 50 is walked again, and a cache of 70 is enough.
  if (!walk || (walk->size() >= 50 && walk->size() < wanted)) {
    auto work = project->exclusive();
    auto walked = run_to_end(project->loads().history(*lanes->parent_ref, state.read_remote_heads(),
                                                      static_cast<std::uint32_t>(std::min<std::size_t>(wanted, UINT32_MAX))));
    if (!walked) return std::unexpected(walked.error().display());
    walk = std::move(*walked);
  }
  // History the viewed branch shares is shown on its own lane only.
  std::set<std::string> viewed;
  // When the viewed history is not loaded the set stays empty and nothing is removed from the
  // parent's lane.
  if (auto timeline = state.history.read())
    for (const auto& commit : *timeline) viewed.insert(commit.commit.id);
  std::erase_if(*walk, [&](const vossel_service::VosselRevisionEntry& e) { return viewed.contains(e.id); });
  auto commits = vossel_service::timeline_commits_from_walk(*walk);
  if (filter) {
    // The Git lanes' matcher, so a filter finds the same commits on either backend.
    const std::string needle = git_service::unicode_lower(*filter);
    std::erase_if(commits, [&](const git::TimelineCommit& c) { return !git_service::commit_matches(c.commit, needle); });
  }
  // This test must come before the erase, since an iterator moved past the end is undefined. With
  // 5 commits, `skip` 2 and `limit` 2, the erase leaves three and the resize keeps those at
  // indexes 2 and 3.
  if (skip >= commits.size()) return std::vector<git::TimelineCommit>{};
  commits.erase(commits.begin(), commits.begin() + skip);
  if (commits.size() > limit) commits.resize(limit);
  return commits;
}

// Lists the commits a merge brought in: it walks back from both parents and keeps what the merged
// side reaches and the base side does not. A revision that is no merge gives an empty list.
std::expected<std::vector<git::TimelineCommit>, std::string> BridgeTimelineSeam::merge_commits(
    const operations::RepoHandle& repo, const std::string& merge, std::uint32_t skip, std::uint32_t limit) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  auto work = project->exclusive();
  const auto context = project->read_context(vossel::LogScope{});
  // The merge's own walk entry names both of its sides.
  auto own = vossel::backend_ancestors_from(context, merge, 1);
  // An unreadable merge only leaves the row unexpanded; the timeline around it stays usable.
  if (!own || own->empty() || own->front().identifier != merge) {
    logging::log(logging::Level::Debug, "vossel", "merge expansion: revision not resolvable", {{"revision", merge}});
    return std::vector<git::TimelineCommit>{};
  }
  const auto merged = own->front().merge_parent;
  // An id of zeros alone stands for no second parent, the same as an absent one; without this test
  // the walk below would start from a revision that does not exist.
  if (!merged || merged->find_first_not_of('0') == std::string::npos) return std::vector<git::TimelineCommit>{};
  WalkSource walks(context);
  auto sides = commands::load_merge_parent_ancestors(walks, context.repository_path.string(), context.identity,
                                                     own->front().parent, *merged);
  // One renewal of the sign-in, then one more read whose outcome stands;
  // without a hook there is nothing to renew and the first failure stands.
  if (!sides && project->has_sign_in_hook() && project->ensure_fresh_sign_in(true)) {
    // A fresh source drops what the failed attempt recorded. Had the base walk succeeded and the
    // merged one failed, the old base walk would stay at index 0 and the new base walk would land
    // at index 1, where the merged side is read below.
    walks = WalkSource(context);
    sides = commands::load_merge_parent_ancestors(walks, context.repository_path.string(), context.identity,
                                                  own->front().parent, *merged);
  }
  if (!sides) return std::unexpected(sides.error().display());
  std::set<std::string> on_base;
  for (const auto& e : sides->first) on_base.insert(e.revision_id);
  std::vector<vossel_service::VosselRevisionEntry> brought;
  // Index 1 is the second walk made, so this relies on the loader walking the parent before the
  // merged revision. If the base reaches {B, A} and the merged side {D, C, B, A}, then D and C
  // remain, in walk order.
  for (const auto& e : walks.entries(1))
    if (!on_base.contains(e.identifier)) brought.push_back(vossel_service::revision_entry_from_history(e));
  auto commits = vossel_service::timeline_commits_from_walk(brought);
  if (skip >= commits.size()) return std::vector<git::TimelineCommit>{};
  commits.erase(commits.begin(), commits.begin() + skip);
  if (commits.size() > limit) commits.resize(limit);
  return commits;
}

// Goes from the merge to its merged-in revision, from that revision's metadata to a branch id, and
// from the id to a name. An empty optional means there is no merged side, no branch entry or no
// branch with that id; an error means that an engine call failed.
std::expected<std::optional<std::string>, std::string> BridgeTimelineSeam::merge_source_branch(
    const operations::RepoHandle& repo, const std::string& revision) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  auto work = project->exclusive();
  const auto context = project->read_context(vossel::LogScope{});
  // The revision's own walk entry names its merged-in revision (the engine's
  // revision information does not).
  auto walked = vossel::backend_ancestors_from(context, revision, 1);
  if (!walked) return std::unexpected(walked.error().display());
  if (walked->empty() || !walked->front().merge_parent) return std::optional<std::string>();
  const std::string merged = *walked->front().merge_parent;
  if (merged.find_first_not_of('0') == std::string::npos) return std::optional<std::string>();
  auto events = vossel::backend_revision_info_events(context, merged, true);
  if (!events) return std::unexpected(events.error().display());
  std::optional<std::string> branch_id;
  using ::vossel::client::MetadataValueType;
  for (const auto& event : *events) {
    if (event.kind != vossel::kMetadataEntryKind) continue;
    const auto* entry = event.payload_as<::vossel::client::MetadataEntry>();
    if (entry == nullptr || entry->key != "branch") continue;
    // The id comes either as binary, where the first 16 bytes become 32 hex digits, or as text
    // taken unchanged. An entry of another type sets nothing and the search goes on to the next
    // event.
    if (entry->type == MetadataValueType::Id)
      branch_id = vossel::hex_of_bytes(std::span<const std::uint8_t>(entry->fixed.data(), 16));
    else if (entry->type == MetadataValueType::Text)
      branch_id = std::string(entry->bytes.begin(), entry->bytes.end());
    if (branch_id) break;
  }
  if (!branch_id) return std::optional<std::string>();
  // Local branches are searched first, so the server is asked only when none of them has the id.
  auto listed = run_to_end(project->provider().provider_branch_list());
  if (!listed) return std::unexpected(listed.error().display());
  for (const auto& branch : *listed)
    if (branch.id == *branch_id) return std::optional<std::string>(branch.name);
  // A branch deleted here may still be on the server.
  auto remote = run_to_end(project->provider().provider_branch_list_remote());
  if (!remote) return std::unexpected(remote.error().display());
  for (const auto& branch : *remote)
    if (branch.id == *branch_id) return std::optional<std::string>(branch.name);
  return std::optional<std::string>();
}

std::expected<git_service::ArenaTree, std::string> BridgeTimelineSeam::changes_tree(const operations::RepoHandle& repo) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  auto& state = project->service().state();
  // The wait for the first load happens before this function takes the project's work. Only if the
  // changes are still missing after it does the call take the work and load them itself.
  if (!state.changes.is_loaded()) project->wait_for_first_changes();
  if (!state.changes.is_loaded()) {
    auto work = project->exclusive();
    // Another entry may have held the work and loaded them.
    if (!state.changes.is_loaded())
      if (auto loaded = project->load_changes(true); !loaded) return std::unexpected(loaded.error().display());
  }
  auto changes = state.changes.read();
  // A load that reported success can still leave the slot without a value, so the read is checked
  // before it is dereferenced.
  if (!changes) return std::unexpected(std::string("changes unavailable after load"));
  return changes->tree;
}

std::expected<std::vector<git::CommitFileChange>, std::string> BridgeTimelineSeam::revision_changes(
    const operations::RepoHandle& repo, const std::string& revision) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  auto work = project->exclusive();
  const auto context = project->read_context(vossel::LogScope{});
  auto info = vossel::backend_revision_info(context, revision);
  if (!info) return std::unexpected(info.error().display());
  std::vector<vossel::ChangedPath> changed;
  // A revision with a parent is compared with it. One without has nothing to compare with, so its
  // full listing is turned into change entries instead.
  if (!info->parent.empty() && !vossel_service::is_absent_id(info->parent)) {
    auto diff = vossel::backend_diff(context, info->parent, revision);
    if (!diff) return std::unexpected(diff.error().display());
    changed = std::move(*diff);
  } else {
    auto listed = vossel::backend_dump_at_rev(context, revision);
    if (!listed) return std::unexpected(listed.error().display());
    changed = vossel::change_entries_from_dump(*listed, 0);
  }
  // An absent, empty or placeholder address becomes no id, so the viewer is never given an id that
  // names no content.
  const auto id_of = [](const std::optional<std::string>& address) -> std::optional<std::string> {
    if (!address || address->empty() || vossel_service::is_absent_id(*address)) return std::nullopt;
    return address;
  };
  using Status = git::CommitFileChange::Status;
  std::vector<git::CommitFileChange> out;
  out.reserve(changed.size());
  for (auto& c : changed) {
    git::CommitFileChange change;
    // The old path is tested first, so a moved file is Renamed whatever its status number. Without
    // one, 0 is Added, 2 is Deleted and any other value is Modified.
    change.status = c.old_path ? Status::Renamed : c.status == 0 ? Status::Added : c.status == 2 ? Status::Deleted
                                                                                                 : Status::Modified;
    change.path = std::move(c.path);
    change.old_path = std::move(c.old_path);
    // A deletion is shown with the content it removed.
    change.new_id = id_of(change.status == Status::Deleted ? c.old_address : c.new_address);
    change.old_id = id_of(c.old_address);
    out.push_back(std::move(change));
  }
  return out;
}

// The result has one flag for each path, in the order given. A closed project gives no vector at
// all, which differs from a vector of false values, meaning that nothing is excluded.
std::optional<std::vector<bool>> BridgeTimelineSeam::view_filter_excludes(const operations::RepoHandle& repo,
                                                                         const std::vector<std::string>& paths) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::nullopt;
  std::vector<bool> out(paths.size(), false);
  // Without an effective filter nothing is left out.
  auto filter = vossel_service::load_view_filter(project->repository_root());
  if (!filter) return out;
  for (std::size_t i = 0; i < paths.size(); ++i)
    out[i] = vossel_service::is_excluded_by_view_filter(*filter, paths[i], false);
  return out;
}

std::expected<git::PullStateInfo, std::string> BridgeTimelineSeam::pull_state(const operations::RepoHandle& repo) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  auto& state = project->service().state();
  // The pull state has no loader of its own here: loading the changes is what fills this slot, so
  // a failed changes load is this call's error.
  if (!state.pull_state.is_loaded()) {
    auto work = project->exclusive();
    if (auto loaded = project->load_changes(true); !loaded) return std::unexpected(loaded.error().display());
  }
  auto pull = state.pull_state.read();
  if (!pull) return std::unexpected(std::string("pull_state not loaded after load_changes"));
  return *pull;
}

std::expected<std::vector<std::string>, std::string> BridgeTimelineSeam::view_filter_rules(
    const operations::RepoHandle& repo) {
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  auto rules = vossel_service::read_view_filter_rules(project->repository_root());
  if (!rules) return std::unexpected("The view filter cannot be read: " + rules.error().message());
  std::vector<std::string> out;
  // Rules that only take paths back in leave nothing out: no sparse view.
  if (!vossel_service::has_effective_rule(*rules)) return out;
  // Patterns keep the order of their rules, and a rule that has no pattern form is skipped, so the
  // list can be shorter than the rules read.
  for (const auto& rule : *rules)
    if (auto pattern = vossel_service::view_filter_rule_pattern(rule)) out.push_back(std::move(*pattern));
  return out;
}

std::expected<void, std::string> BridgeTimelineSeam::clone_repo(const std::string& url, const std::string& dest,
                                                                const std::string& identity) {
  // The clone's own engine identity: no project is open for the folder yet.
  const auto environment = vossel_service::new_engine_globals_with_product();
  vossel_service::set_environment_identity(*environment, {identity, identity}, true);
  vossel::MaterializeRequest request;
  request.clone_url = url;
  request.folder = dest;
  request.vossel = vossel::is_vossel_remote_url(url);
  // The callback keeps its own copy of the environment handle and reads the identity when the
  // engine asks for it, so it sees the environment's value at that moment.
  request.identity = [environment] { return vossel_service::read_environment_identity(*environment); };
  auto cloned = vossel::materialize_project_folder(request);
  if (!cloned) return std::unexpected(cloned.error().display());
  return {};
}

// No login is ever asked for through this seam, and `login` answers with a fixed error text
// whatever it is given.
bool BridgeTimelineSeam::needs_login(const std::string&) { return false; }

std::expected<bool, std::string> BridgeTimelineSeam::login(const std::string&, const std::string&) {
  return std::unexpected(seam_text());
}

void BridgeTimelineSeam::signed_in(const std::string& project_id) {
  // Fires the project's sign-in signal for whoever listens to it; an id that is not open is
  // silently ignored.
  if (auto project = projects_->find(project_id)) project->service().sign_in_signal()->fire();
}

std::string BridgeTimelineSeam::server_connection(const operations::RepoHandle& repo) {
  auto project = projects_->find(repo.project_id);
  if (!project) return "unknown";
  return std::string(vossel_service::connection_state_text(project->service().connection_state()));
}

}  // namespace tw2::vossel_bridge

namespace tw2::vossel_bridge {

namespace {

// Files past this size are left out of the counts: reading both versions
// whole for a line count would cost more than the row is worth.
constexpr std::uintmax_t kLineCountLimit = 16u << 20;

// A missing file, one over the limit and a failed read all give no value, and the caller then
// leaves the row out. An empty file is different: it gives an empty string and is counted.
std::optional<std::string> read_working_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kLineCountLimit) return std::nullopt;
  // The size above does not hold the file: one swapped for a pipe since
  // would hold a plain open, and the changes view with it, until a writer came.
  auto bytes = vcs::read_whole_file(file);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

}  // namespace

// Counts added and removed lines for each changed file by comparing its content at HEAD with the
// one on disk. Conflicting needs decide the order: the tree is fetched before the work is taken,
// because `changes_tree` may wait for the first load.
std::expected<std::vector<git::CommitFileChange>, std::string> BridgeTimelineSeam::changed_line_stats(
    const operations::RepoHandle& repo) {
  auto tree = changes_tree(repo);
  if (!tree) return std::unexpected(tree.error());
  auto project = projects_->find(repo.project_id);
  if (!project) return std::unexpected(commands::not_open_text(repo.project_id));
  using Status = git_service::NodeStatus;
  const auto root = project->repository_root();
  std::vector<git::CommitFileChange> out;
  auto work = project->exclusive();
  for (const auto& node : tree->nodes) {
    if (node.kind != git::TreeNodeKind::File) continue;
    const bool added = node.status == Status::Added || node.status == Status::Untracked;
    const bool deleted = node.status == Status::Deleted;
    // Untracked files count as added. A status outside these five gives no row.
    if (!added && !deleted && node.status != Status::Modified && node.status != Status::Renamed) continue;
    git::CommitFileChange row;
    row.path = node.path;
    row.status = added ? git::CommitFileChange::Status::Added
                 : deleted ? git::CommitFileChange::Status::Deleted
                           : git::CommitFileChange::Status::Modified;
    // Names of binary kinds are not read at all.
    if (git::is_binary_extension(node.path)) {
      row.is_binary = true;
      out.push_back(std::move(row));
      continue;
    }
    // A deleted file is compared as empty text and the disk is not read, so its committed lines
    // are what was removed.
    std::optional<std::string> now = deleted ? std::optional<std::string>(std::string()) : read_working_file(root / node.path);
    if (!now) continue;
    std::string before;
    // An added file has no committed version to ask for, so `before` stays empty and its whole
    // content is new.
    if (!added) {
      auto committed = run_to_end(project->provider().provider_read_file_at_revision("HEAD", node.path));
      // A renamed file's committed version is under its old name: counted as new.
      if (!committed && !deleted) row.status = git::CommitFileChange::Status::Added;
      else if (!committed) return std::unexpected(committed.error().display());
      else if (committed->size() > kLineCountLimit) continue;
      else before = std::move(*committed);
    }
    // The content can still prove binary here although the name did not suggest it, so the flag is
    // taken from the counts as well.
    const auto counts = count_changed_lines(before, *now);
    row.additions = counts.additions;
    row.deletions = counts.deletions;
    row.is_binary = counts.is_binary;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tw2::vossel_bridge
