#include "tw2/vossel_service/changes_load.hpp"

#include <set>
#include <unordered_map>

#include "tw2/git/binary_detector.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/logging/event.hpp"
#include "tw2/vossel_service/branch_info.hpp"

namespace tw2::vossel_service {

namespace {

std::string last_component(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The tickets one changes load holds, taken before its status call so that a
// load that started later always wins.
struct ChangesTickets {
  std::uint64_t changes = 0;
  std::uint64_t branch = 0;
  std::uint64_t pull = 0;
};

ChangesTickets take_changes_tickets(VosselState& state) {
  return {state.changes.begin_load(), state.current_branch.begin_load(), state.pull_state.begin_load()};
}

asio::awaitable<std::expected<void, vcs::VcsError>> populate_with_tickets(VosselService& service, VosselStatus status,
                                                                          MoveMap moves, ChangesTickets tickets) {
  VosselState& state = service.state();
  const std::filesystem::path& root = service.root();

  std::vector<StatPair> pairs;
  for (const VosselStatusEntry& e : status.entries) {
    if (e.kind == VosselNodeKind::Directory || e.status == VosselFileStatus::Deleted) continue;
    pairs.push_back({e.path, git::join_absolute_path(root.string(), e.path)});
  }
  auto stats = parallel_stat(pairs);
  if (!stats)
    co_return std::unexpected(vcs::VcsError::internal("vossel load_changes: stat task join: " + stats.error()));

  std::vector<git::TreePathRecord> records = change_records(root, status, *stats);
  ArenaTree tree = git_service::arena_tree_build_from_paths(std::move(records), root);
  git_service::arena_tree_aggregate_folders(tree);

  std::set<std::string> listed;
  for (const git_service::TreeNode& n : tree.nodes)
    if (n.kind == git::TreeNodeKind::File || n.kind == git::TreeNodeKind::Submodule) listed.insert(n.path);

  ChangesState changes;
  changes.tree = std::move(tree);
  changes.branch = status.branch_name;
  changes.changed_folders = git_service::ancestor_folders(listed);
  changes.renames = std::move(moves);

  const VosselBranchInfo branch = branch_info_from_status(status);
  if (remote_revision_older_than_cached(status, state.current_branch.read())) {
    const auto cached = state.current_branch.read();
    logging::log(logging::Level::Warn, "app", "vossel: populate rejected, remote revision older than cached",
                 {{"incoming_remote", status.remote_revision_number},
                  {"cached_remote", cached ? cached->remote_revision_number : std::uint64_t{0}}});
    co_return std::expected<void, vcs::VcsError>{};
  }
  state.changes.update_from_load(tickets.changes, std::move(changes));
  state.current_branch.update_from_load(tickets.branch, branch);
  if (!state.lane_sets.is_loaded()) state.pull_state.update_from_load(tickets.pull, provisional_pull_state(status));
  co_return std::expected<void, vcs::VcsError>{};
}

}  // namespace

std::string working_copy_thumbnail_key(std::uint64_t size, std::int64_t mtime_ms, std::string_view path) {
  return "wc:" + std::to_string(size) + "_" + std::to_string(mtime_ms) + ":" + std::string(path);
}

std::vector<git::TreePathRecord> change_records(const std::filesystem::path& root, const VosselStatus& status,
                                                const std::vector<StatResult>& stats) {
  std::unordered_map<std::string_view, const StatResult*> by_path;
  by_path.reserve(stats.size());
  for (const StatResult& s : stats) by_path.emplace(s.relative, &s);
  std::vector<git::TreePathRecord> records;
  records.reserve(status.entries.size());
  const std::string root_text = root.string();
  for (const VosselStatusEntry& e : status.entries) {
    git::TreePathRecord r;
    r.path = e.path;
    r.name = last_component(e.path);
    r.kind = e.kind;
    r.status = static_cast<git::WorkingCopyFileStatus::Kind>(static_cast<std::uint8_t>(e.status));
    r.is_staged = e.staged;
    if (auto it = by_path.find(e.path); it != by_path.end()) {
      r.size = it->second->size;
      r.mtime = static_cast<std::uint64_t>(it->second->mtime_ms);
      r.thumbnail_key = working_copy_thumbnail_key(it->second->size, it->second->mtime_ms, e.path);
    }
    r.absolute_path = git::join_absolute_path(root_text, e.path);
    r.is_binary = git::is_binary_extension(std::filesystem::path(e.path));
    records.push_back(std::move(r));
  }
  return records;
}

PullStateInfo provisional_pull_state(const VosselStatus& status) {
  PullStateInfo pull;
  const std::uint64_t local = status.local_revision_number;
  const std::uint64_t remote = status.remote_revision_number;
  pull.commits_to_pull = remote > local ? remote - local : 0;
  pull.commits_to_push = local > remote ? local - remote : 0;
  pull.recommended_strategy = git::PullStrategy::Merge;
  return pull;
}

bool remote_revision_older_than_cached(const VosselStatus& status, const std::optional<VosselBranchInfo>& cached) {
  return cached && status.remote_revision_number != 0 && status.branch_id == cached->id &&
         status.remote_revision_number < cached->remote_revision_number;
}

std::expected<void, vcs::VcsError> require_state_ready(const VosselState& state) {
  if (state.loading_from_cache.load()) return std::unexpected(vcs::VcsError(vcs::vcs_errors::StateNotReady{}));
  return {};
}

asio::awaitable<std::expected<void, vcs::VcsError>> populate_changes(VosselService& service, VosselStatus status,
                                                                     MoveMap moves,
                                                                     std::optional<std::uint64_t> ticket) {
  ChangesTickets tickets = take_changes_tickets(service.state());
  if (ticket) tickets.changes = *ticket;
  co_return co_await populate_with_tickets(service, std::move(status), std::move(moves), tickets);
}

asio::awaitable<std::expected<void, vcs::VcsError>> load_changes(VosselService& service, VosselProvider& provider,
                                                                 bool scan, vossel::LogScope scope) {
  const ChangesTickets tickets = take_changes_tickets(service.state());
  auto status = co_await provider.provider_status(scan, scope);
  if (!status) co_return std::unexpected(status.error());
  VosselStatus current = std::move(*status);
  MoveMap moves;
  auto detected = co_await detect_disk_moves(service, provider, current);
  if (detected) {
    current = std::move(detected->status);
    moves = std::move(detected->moves);
  }
  auto populated = co_await populate_with_tickets(service, std::move(current), std::move(moves), tickets);
  if (!populated) co_return populated;
  service.state().loading_from_cache.store(false);
  co_return populated;
}

}  // namespace tw2::vossel_service
