#include "tw2/vossel_service/history_load.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "tw2/settings/project_settings.hpp"
#include "tw2/vossel_service/changes_load.hpp"

namespace tw2::vossel_service {

namespace {

bool names_a_revision(std::string_view id) { return id.find_first_not_of('0') != std::string_view::npos; }

const BranchSummary* find_current(std::span<const BranchSummary> summaries, const std::optional<std::string>& name) {
  for (const BranchSummary& s : summaries)
    if (name ? s.name == *name : s.is_current) return &s;
  return nullptr;
}

const BranchSummary* find_by_name(std::span<const BranchSummary> summaries, std::string_view name) {
  for (const BranchSummary& s : summaries)
    if (s.name == name) return &s;
  return nullptr;
}

asio::awaitable<std::optional<std::vector<BranchSummary>>> listed_branch_summaries(VosselProvider& provider) {
  auto listed = co_await provider.provider_branch_list();
  if (!listed) co_return std::nullopt;
  co_return branch_summaries(std::span<const vossel::BranchEntry>(*listed));
}

}  // namespace

std::vector<BranchSummary> branch_summaries(std::span<const git::BranchInfo> branches) {
  std::vector<BranchSummary> out;
  for (const git::BranchInfo& b : branches)
    if (b.id) out.push_back({*b.id, b.name, b.head.value_or(""), b.is_current});
  return out;
}

std::vector<BranchSummary> branch_summaries(std::span<const vossel::BranchEntry> branches) {
  std::vector<BranchSummary> out;
  out.reserve(branches.size());
  for (const vossel::BranchEntry& b : branches) out.push_back({b.id, b.name, b.latest, b.flag});
  return out;
}

std::vector<git::TimelineCommit> timeline_commits_from_walk(std::span<const VosselRevisionEntry> walk) {
  std::vector<git::TimelineCommit> out;
  out.reserve(walk.size());
  for (const VosselRevisionEntry& r : walk) {
    git::TimelineCommit t;
    t.commit.id = r.id;
    t.commit.message = r.message;
    t.commit.author = r.author;
    t.commit.committer = r.committer;
    t.commit.author_timestamp = r.time;
    t.commit.committer_timestamp = r.time;
    if (names_a_revision(r.parent) && !r.parent.empty()) t.commit.parents.push_back(r.parent);
    if (r.merge_parent) t.commit.parents.push_back(*r.merge_parent);
    t.commit.author_id = r.author_id;
    if (!r.branch.empty()) t.commit.branch = r.branch;
    t.is_local_only = r.local && !r.remote;
    t.is_remote_only = r.remote && !r.local;
    t.is_server_merge = r.server_merge;
    out.push_back(std::move(t));
  }
  return out;
}

void remote_head_from_walk(VosselState& state, std::span<const VosselRevisionEntry> walk) {
  for (const VosselRevisionEntry& r : walk) {
    if (!r.remote) continue;
    state.set_remote_head(r.branch, r.id);
    return;
  }
}

std::optional<BranchSummary> parent_branch_of(std::span<const BranchSummary> summaries, const BranchSummary& current,
                                              const std::optional<std::string>& default_branch) {
  const BranchSummary* parent = nullptr;
  if (default_branch) {
    parent = find_by_name(summaries, *default_branch);
  } else {
    parent = find_by_name(summaries, "main");
    if (!parent) parent = find_by_name(summaries, "master");
  }
  if (!parent || parent->name == current.name) return std::nullopt;
  return *parent;
}

std::string parent_cache_key(const BranchSummary& parent, const std::optional<std::string>& parent_remote_head) {
  return parent.id + ":" + parent.head + ":" + parent_remote_head.value_or("");
}

LaneSets compute_lane_sets(std::span<const VosselRevisionEntry> walk, std::span<const VosselRevisionEntry> parent_walk,
                           const BranchSummary& current, const BranchSummary& parent,
                           std::span<const BranchSummary> summaries) {
  LaneSets lanes;
  lanes.branch_id = current.id;
  lanes.parent_id = parent.id;
  lanes.parent_ref = parent.name;
  for (const BranchSummary& s : summaries) lanes.branch_names.emplace(s.id, s.name);

  const bool reaches_parent =
      std::any_of(walk.begin(), walk.end(), [&](const VosselRevisionEntry& r) { return r.branch == parent.id; });
  if (!reaches_parent) {
    lanes.truncated = true;
    return lanes;
  }
  std::unordered_set<std::string_view> own_ids;
  for (const VosselRevisionEntry& r : walk) own_ids.insert(r.id);
  std::unordered_map<std::string_view, std::size_t> parent_position;
  for (std::size_t i = 0; i < parent_walk.size(); ++i) parent_position.emplace(parent_walk[i].id, i);

  std::size_t merged = parent_walk.size();
  for (const VosselRevisionEntry& r : walk) {
    if (!r.merge_parent) continue;
    auto it = parent_position.find(*r.merge_parent);
    if (it != parent_position.end()) merged = std::min(merged, it->second);
  }
  std::uint32_t pending = 0;
  for (std::size_t i = 0; i < merged; ++i)
    if (!own_ids.contains(parent_walk[i].id)) ++pending;
  lanes.pending_count = pending;
  lanes.behind_only =
      std::all_of(walk.begin(), walk.end(), [&](const VosselRevisionEntry& r) { return r.branch == parent.id; });
  lanes.truncated = false;
  return lanes;
}

asio::awaitable<std::expected<void, vcs::VcsError>> load_history(VosselService& service, VosselProvider& provider) {
  VosselState& state = service.state();
  const std::uint64_t history_ticket = state.history.begin_load();
  const std::uint64_t lanes_ticket = state.lane_sets.begin_load();
  const std::uint64_t pull_ticket = state.pull_state.begin_load();

  const std::optional<std::string> current_name = state.current_branch_name();
  std::map<std::string, std::string> heads = state.read_remote_heads();

  std::vector<BranchSummary> summaries;
  bool from_slot = false;
  if (auto stored = state.branches.read()) summaries = branch_summaries(std::span<const git::BranchInfo>(*stored));
  if (!summaries.empty()) {
    from_slot = true;
  } else {
    auto listed = co_await listed_branch_summaries(provider);
    if (listed) summaries = std::move(*listed);
  }
  const BranchSummary* current = find_current(summaries, current_name);
  if (!current && from_slot) {
    auto listed = co_await listed_branch_summaries(provider);
    if (listed) {
      summaries = std::move(*listed);
      current = find_current(summaries, current_name);
    }
  }

  std::optional<BranchSummary> parent;
  if (current) {
    const settings::ProjectSettings project = settings::load_project_settings(service.root() / ".tw" / "project.ini");
    std::optional<std::string> default_branch = project.default_branch;
    if (default_branch && default_branch->empty()) default_branch.reset();
    parent = parent_branch_of(summaries, *current, default_branch);
  }

  auto walk = co_await provider.provider_history(WalkRequest{current_name, heads, kHistoryWalkLength});
  if (!walk) co_return std::unexpected(walk.error());

  std::optional<std::string> key;
  std::optional<std::vector<VosselRevisionEntry>> parent_walk;
  if (parent) {
    key = parent_cache_key(*parent, state.remote_head_for(parent->id));
    parent_walk = state.cached_parent_revisions(*key);
    if (!parent_walk) {
      auto walked = co_await provider.provider_history(WalkRequest{parent->name, heads, kHistoryWalkLength});
      if (walked) parent_walk = std::move(*walked);
    }
  }
  remote_head_from_walk(state, *walk);
  if (key && parent_walk) state.store_parent_revisions(*key, *parent_walk);

  std::optional<LaneSets> lanes;
  if (parent && parent_walk) lanes = compute_lane_sets(*walk, *parent_walk, *current, *parent, summaries);
  state.lane_sets.update_from_load(lanes_ticket, std::move(lanes));

  PullStateInfo pull;
  for (const VosselRevisionEntry& r : *walk) {
    if (r.local && !r.remote) ++pull.commits_to_push;
    if (r.remote && !r.local) ++pull.commits_to_pull;
  }
  pull.recommended_strategy = git::PullStrategy::Merge;
  state.history.update_from_load(history_ticket, timeline_commits_from_walk(*walk));
  state.pull_state.update_from_load(pull_ticket, std::move(pull));

  const std::uint8_t slices[] = {static_cast<std::uint8_t>(SliceKind::History),
                                 static_cast<std::uint8_t>(SliceKind::PullState)};
  state.publish_changes(slices);
  co_return std::expected<void, vcs::VcsError>{};
}

asio::awaitable<JoinedLoads> load_history_joined(VosselService& service, VosselProvider& provider) {
  auto changes = co_await load_changes(service, provider, true);
  auto history = co_await load_history(service, provider);
  co_return JoinedLoads{std::move(changes), std::move(history)};
}

asio::awaitable<std::expected<std::vector<git::TimelineCommit>, vcs::VcsError>> timeline_commits_page(
    VosselService& service, VosselProvider& provider, std::uint32_t offset, std::uint32_t limit) {
  VosselState& state = service.state();
  if (offset == 0) {
    std::optional<std::vector<git::TimelineCommit>> page;
    state.history.with_value([&](const std::vector<git::TimelineCommit>& stored) {
      page.emplace(stored.begin(), stored.begin() + std::min<std::size_t>(limit, stored.size()));
    });
    if (page) co_return std::move(*page);
  }
  auto walk = co_await provider.provider_history(
      WalkRequest{state.current_branch_name(), state.read_remote_heads(), offset + limit});
  if (!walk) co_return std::unexpected(walk.error());
  remote_head_from_walk(state, *walk);
  std::vector<git::TimelineCommit> all = timeline_commits_from_walk(*walk);
  std::vector<git::TimelineCommit> page;
  for (std::size_t i = offset; i < all.size() && page.size() < limit; ++i) page.push_back(std::move(all[i]));
  co_return page;
}

std::optional<LaneSets> lane_sets(const VosselService& service) {
  auto stored = service.state().lane_sets.read();
  if (!stored) return std::nullopt;
  return *stored;
}

}  // namespace tw2::vossel_service
