/*
 * Loads the branch history and what is derived from it: the timeline, the push and pull counts,
 * and the lanes that compare a branch with the default branch. load_history reads its inputs from
 * the state, asks the provider for what is lacking, and writes the results to the state's slots
 * before it publishes the change. Paging takes the first page from the same slot and walks again
 * for later ones.
 */
#include "tw2/vossel_service/history_load.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "tw2/settings/project_settings.hpp"
#include "tw2/vossel_service/changes_load.hpp"
#include "tw2/vossel_service/status_record.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

// Branches without an id are left out, since lanes and remote heads are keyed by it; a missing
// head becomes an empty string.
std::vector<VosselBranchSummary> summaries_of(const std::vector<git::BranchInfo>& branches) {
  std::vector<VosselBranchSummary> out;
  for (const git::BranchInfo& b : branches)
    if (b.id) out.push_back({*b.id, b.name, b.head.value_or(""), b.is_current});
  return out;
}

// A given name decides alone; the is_current mark counts only without one. The result points into
// the vector and is invalid once that is replaced.
const VosselBranchSummary* find_current(const std::vector<VosselBranchSummary>& summaries,
                                        const std::optional<std::string>& name) {
  for (const VosselBranchSummary& s : summaries)
    if (name ? s.name == *name : s.is_current) return &s;
  return nullptr;
}

const VosselBranchSummary* find_named(const std::vector<VosselBranchSummary>& summaries, const std::string& name) {
  for (const VosselBranchSummary& s : summaries)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

std::vector<git::TimelineCommit> timeline_commits_from_walk(const std::vector<VosselRevisionEntry>& walk) {
  std::vector<git::TimelineCommit> out;
  out.reserve(walk.size());
  for (const VosselRevisionEntry& e : walk) {
    git::TimelineCommit t;
    t.commit.id = e.id;
    t.commit.message = e.message;
    t.commit.author = e.author;
    t.commit.committer = e.committer;
    t.commit.author_timestamp = e.time;
    t.commit.committer_timestamp = e.time;
    if (!is_absent_id(e.parent)) t.commit.parents.push_back(e.parent);
    if (e.merge_parent) t.commit.parents.push_back(*e.merge_parent);
    t.commit.author_id = e.author_id;
    if (!e.branch.empty()) t.commit.branch = e.branch;
    // A revision known to both sides, or to neither, gets neither mark.
    t.is_local_only = e.local && !e.remote;
    t.is_remote_only = e.remote && !e.local;
    t.is_server_merge = e.server_merge;
    out.push_back(std::move(t));
  }
  return out;
}

// Takes the first remote revision in walk order and stops. If there is none, the stored head stays
// as it was.
void remote_head_from_walk(VosselState& state, const std::vector<VosselRevisionEntry>& walk) {
  for (const VosselRevisionEntry& e : walk)
    if (e.remote) {
      state.set_remote_head(e.branch, e.id);
      return;
    }
}

// Compares the branch's walk w with the parent's walk p. The pending count is the number of parent
// revisions that stand before the latest merge into the branch and are not in the branch's own
// walk.
LaneSets compute_lane_sets(const std::vector<VosselRevisionEntry>& w, const std::vector<VosselRevisionEntry>& p,
                           const std::string& branch_id, const VosselBranchSummary& parent,
                           std::map<std::string, std::string> branch_names) {
  LaneSets l;
  l.branch_id = branch_id;
  l.parent_id = parent.id;
  l.branch_names = std::move(branch_names);
  l.parent_ref = parent.name;
  const bool reaches_parent =
      std::any_of(w.begin(), w.end(), [&](const VosselRevisionEntry& e) { return e.branch == parent.id; });
  // Without a parent revision in the walk there is no common ground to count from, so only the
  // truncated mark is set.
  if (!reaches_parent) {
    l.truncated = true;
    return l;
  }
  std::set<std::string> branch_ids;
  for (const VosselRevisionEntry& e : w) branch_ids.insert(e.id);
  std::map<std::string, std::size_t> parent_position;
  for (std::size_t i = 0; i < p.size(); ++i) parent_position.emplace(p[i].id, i);
  // Starts at the end of p, meaning that nothing was merged. If p holds four revisions and the
  // branch merged the one at index 2, merged becomes 2 and only indices 0 and 1 can be pending.
  std::size_t merged = p.size();
  for (const VosselRevisionEntry& e : w)
    if (e.merge_parent)
      if (auto it = parent_position.find(*e.merge_parent); it != parent_position.end())
        merged = std::min(merged, it->second);
  std::uint32_t pending = 0;
  for (std::size_t i = 0; i < merged; ++i)
    if (!branch_ids.contains(p[i].id)) ++pending;
  l.pending_count = pending;
  // True when the walk holds no revision of the branch's own. An empty walk has already returned
  // above, so it cannot count as behind.
  l.behind_only = std::all_of(w.begin(), w.end(), [&](const VosselRevisionEntry& e) { return e.branch == parent.id; });
  l.truncated = false;
  return l;
}

asio::awaitable<std::expected<void, vcs::VcsError>> load_history(VosselService& service, HistoryProvider& provider) {
  VosselState& state = service.state();
  // Tickets are taken before any input is read or awaited, so each update is tied to the moment
  // this load began.
  const auto history_ticket = state.history.begin_load();
  const auto lanes_ticket = state.lane_sets.begin_load();
  const auto pull_ticket = state.pull_state.begin_load();
  // Read once, so that both walks below use the same branch and heads.
  const std::optional<std::string> viewed = state.current_branch_name();
  const std::map<std::string, std::string> heads = state.read_remote_heads();

  std::vector<VosselBranchSummary> summaries;
  bool from_slot = false;
  if (auto stored = state.branches.read()) {
    summaries = summaries_of(*stored);
    from_slot = !summaries.empty();
  }
  if (!from_slot) {
    // A failed listing does not end the load: without summaries there is no parent and no lanes,
    // but the history is still walked.
    auto listed = co_await provider.branch_list();
    if (listed) summaries = std::move(*listed);
  }
  const VosselBranchSummary* current = find_current(summaries, viewed);
  // The stored list may lack the viewed branch, so it is fetched once more before giving up.
  if (!current && from_slot) {
    auto listed = co_await provider.branch_list();
    if (listed) {
      summaries = std::move(*listed);
      current = find_current(summaries, viewed);
    }
  }

  std::optional<VosselBranchSummary> parent;
  std::string branch_id;
  std::map<std::string, std::string> names;
  if (current) {
    const settings::ProjectSettings project =
        settings::load_project_settings(service.root() / ".tw" / "project.ini");
    const VosselBranchSummary* found = nullptr;
    // A configured default branch is taken at its word: if it is not listed, main and master are
    // not tried.
    if (project.default_branch)
      found = find_named(summaries, *project.default_branch);
    else if (!(found = find_named(summaries, "main")))
      found = find_named(summaries, "master");
    // The default branch has no parent to compare with, so it gets no lanes.
    if (found && found->name != current->name) {
      parent = *found;
      branch_id = current->id;
      for (const VosselBranchSummary& s : summaries) names.emplace(s.id, s.name);
    }
  }

  auto walked = co_await provider.history(viewed, heads, kHistoryWalkLength);
  // This walk is the one that must succeed; on failure no slot has been updated yet.
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  const std::vector<VosselRevisionEntry> walk = std::move(*walked);

  std::optional<std::vector<VosselRevisionEntry>> parent_walk;
  std::string parent_key;
  if (parent) {
    // Contains the parent's local and remote heads, so the cached walk is missed as soon as either
    // moves.
    parent_key = parent->id + ":" + parent->head + ":" + state.remote_head_for(parent->id).value_or("");
    parent_walk = state.cached_parent_revisions(parent_key);
    if (!parent_walk) {
      auto parent_walked = co_await provider.history(parent->name, heads, kHistoryWalkLength);
      // A failure here costs only the lanes.
      if (parent_walked) parent_walk = std::move(*parent_walked);
    }
  }
  remote_head_from_walk(state, walk);
  if (parent && parent_walk) state.store_parent_revisions(parent_key, *parent_walk);

  std::optional<LaneSets> lanes;
  if (parent && parent_walk) lanes = compute_lane_sets(walk, *parent_walk, branch_id, *parent, std::move(names));
  // An empty result is written as well, so that this load also decides when there are no lanes.
  state.lane_sets.update_from_load(lanes_ticket, std::move(lanes));

  PullStateInfo pull;
  // Counts only within the walked length; revisions on both sides add to neither number.
  for (const VosselRevisionEntry& e : walk) {
    if (e.local && !e.remote) ++pull.commits_to_push;
    if (e.remote && !e.local) ++pull.commits_to_pull;
  }
  pull.recommended_strategy = git::PullStrategy::Merge;
  state.history.update_from_load(history_ticket, timeline_commits_from_walk(walk));
  state.pull_state.update_from_load(pull_ticket, std::move(pull));
  const std::uint8_t published[] = {static_cast<std::uint8_t>(SliceKind::History),
                                    static_cast<std::uint8_t>(SliceKind::PullState)};
  // Comes after the slot updates, so whoever reacts to the notice reads the new values.
  state.publish_changes(published);
  co_return std::expected<void, vcs::VcsError>{};
}

namespace {
// Revisions a page walks: a wrapped sum would walk fewer than the page skips.
std::uint32_t walk_length(std::uint32_t offset, std::uint32_t limit) {
  // With offset 4294967290 and limit 10 the sum would wrap to 4; the result is 4294967295.
  return offset > UINT32_MAX - limit ? UINT32_MAX : offset + limit;
}
}  // namespace

// Walks from the head and drops the revisions before the page. Offset 200 and limit 100 ask for
// 300; if 250 come back, the page has 50. An offset past the end gives an empty page.
asio::awaitable<std::expected<std::vector<VosselRevisionEntry>, vcs::VcsError>> HistoryProvider::history_page(
    std::optional<std::string> branch, std::map<std::string, std::string> remote_heads, std::uint32_t offset,
    std::uint32_t limit, vossel::LogScope scope) {
  (void)scope;
  auto walked = co_await history(std::move(branch), std::move(remote_heads), walk_length(offset, limit));
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  walked->erase(walked->begin(), walked->begin() + std::min<std::size_t>(offset, walked->size()));
  if (walked->size() > limit) walked->resize(limit);
  co_return std::move(*walked);
}

asio::awaitable<std::expected<std::vector<git::TimelineCommit>, vcs::VcsError>> timeline_commits_page(
    VosselService& service, HistoryProvider& provider, std::uint32_t offset, std::uint32_t limit) {
  VosselState& state = service.state();
  // The first page needs no walk if load_history has filled the slot; it is only cut to the limit.
  if (offset == 0)
    if (auto stored = state.history.read()) {
      if (stored->size() > limit) stored->resize(limit);
      co_return std::move(*stored);
    }
  auto walked = co_await provider.history(state.current_branch_name(), state.read_remote_heads(), walk_length(offset, limit));
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  // A page walk also refreshes the stored remote head, as a full load does.
  remote_head_from_walk(state, *walked);
  std::vector<git::TimelineCommit> all = timeline_commits_from_walk(*walked);
  std::vector<git::TimelineCommit> page;
  for (std::size_t i = offset; i < all.size() && page.size() < limit; ++i) page.push_back(std::move(all[i]));
  co_return page;
}

// An empty result means either that nothing was loaded yet or that the load found no lanes.
std::optional<LaneSets> lane_sets(const VosselState& state) {
  auto stored = state.lane_sets.read();
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

asio::awaitable<vossel::ChangesAndHistory> load_history_joined(VosselService& service,
                                                               ChangesLoadProvider& changes,
                                                               HistoryProvider& history, bool scan) {
  using namespace asio::experimental::awaitable_operators;
  // Both loads run interleaved and both are awaited. load_history returns its failures as values
  // and does not throw them, so they do not cancel the other load.
  auto both = vossel_service::load_changes(service, changes, scan) && load_history(service, history);
  auto [changed, walked] = co_await std::move(both);
  co_return vossel::ChangesAndHistory{std::move(changed), std::move(walked)};
}

}  // namespace tw2::vossel_service
