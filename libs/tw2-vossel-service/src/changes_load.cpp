#include "tw2/vossel_service/changes_load.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "tw2/git/binary_detector.hpp"
#include "tw2/git/tree_records.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/git_service/changes_state.hpp"
#include "tw2/logging/event.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace tw2::vossel_service {
namespace {

// Stat work leaves the task runtime's threads free.
asio::thread_pool& changes_stat_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

std::optional<StatResult> stat_one(const std::string& relative, const std::string& absolute) {
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) return std::nullopt;
  return StatResult{relative, static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000};
}

std::string final_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string working_copy_thumbnail_key(std::uint64_t size, std::int64_t mtime_ms, const std::string& path) {
  return "wc:" + std::to_string(size) + "_" + std::to_string(mtime_ms) + ":" + path;
}

PullStateInfo provisional_pull_state(const VosselStatus& status) {
  PullStateInfo p;
  const std::uint64_t local = status.local_revision_number, remote = status.remote_revision_number;
  p.commits_to_pull = remote > local ? remote - local : 0;
  p.commits_to_push = local > remote ? local - remote : 0;
  p.recommended_strategy = git::PullStrategy::Merge;
  return p;
}

}  // namespace

std::vector<StatResult> parallel_stat(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(1, pairs.size() / 256 + 1));
  std::vector<std::vector<StatResult>> parts(std::min<std::size_t>(workers, 8));
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < parts.size(); ++w)
      threads.emplace_back([&, w] {
        for (std::size_t i = w; i < pairs.size(); i += parts.size())
          if (auto r = stat_one(pairs[i].first, pairs[i].second)) parts[w].push_back(std::move(*r));
      });
  }
  std::vector<StatResult> out;
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
  return out;
}

asio::awaitable<std::expected<void, vcs::VcsError>> populate_changes(VosselService& service, VosselStatus status,
                                                                     MoveMap moves, std::optional<std::uint64_t> ticket) {
  if (!ticket) ticket = service.state().changes.begin_load();
  const std::string root = service.root().native();
  std::vector<std::pair<std::string, std::string>> to_stat;
  for (const VosselStatusEntry& e : status.entries)
    if (e.kind != VosselNodeKind::Directory && e.status != VosselFileStatus::Deleted)
      to_stat.emplace_back(e.path, git::join_absolute_path(root, e.path));
  std::vector<StatResult> stats;
  try {
    auto run = [&]() -> asio::awaitable<std::vector<StatResult>> { co_return parallel_stat(to_stat); };
    auto done = co_await asio::co_spawn(changes_stat_pool(), run(), asio::use_awaitable);
    stats = std::move(done);
  } catch (const std::exception& e) {
    co_return std::unexpected(vcs::VcsError::internal(std::string("vossel load_changes: stat task join: ") + e.what()));
  }
  std::map<std::string, const StatResult*> by_path;
  for (const StatResult& s : stats) by_path.emplace(s.path, &s);

  std::vector<git::TreePathRecord> records;
  records.reserve(status.entries.size());
  ChangesState changes;
  std::set<std::string> changed_paths;
  for (const VosselStatusEntry& e : status.entries) {
    git::TreePathRecord r;
    r.path = e.path;
    r.name = final_name(e.path);
    r.kind = e.kind;
    r.status = static_cast<git::WorkingCopyFileStatus::Kind>(e.status);
    r.is_staged = e.staged;
    if (auto s = by_path.find(e.path); s != by_path.end()) {
      r.size = s->second->size;
      if (s->second->mtime_ms >= 0) r.mtime = static_cast<std::uint64_t>(s->second->mtime_ms);
      r.thumbnail_key = working_copy_thumbnail_key(s->second->size, s->second->mtime_ms, e.path);
    }
    r.absolute_path = git::join_absolute_path(root, e.path);
    r.is_binary = git::is_binary_extension(e.path);
    if (e.kind == VosselNodeKind::File || e.kind == VosselNodeKind::Submodule) changed_paths.insert(e.path);
    if (e.status == VosselFileStatus::Renamed && e.kind == VosselNodeKind::File && e.old_path)
      changes.moved_away.insert(*e.old_path);
    if (e.further_flags[0]) changes.engine_flagged_entries = true;
    records.push_back(std::move(r));
  }
  changes.tree = git_service::arena_tree_build_from_paths(std::move(records), service.root());
  git_service::arena_tree_aggregate_folders(changes.tree);
  changes.branch = status.branch_name;
  changes.changed_folders = git_service::ancestor_folders(changed_paths);
  changes.renames = std::move(moves);
  const VosselBranchInfo branch = branch_info_from_status(status);

  VosselState& state = service.state();
  if (auto cached = state.current_branch.read();
      cached && status.remote_revision_number != 0 && status.branch_id == cached->id &&
      status.remote_revision_number < cached->remote_revision_number) {
    logging::log(logging::Level::Warn, "app", "vossel: populate rejected, remote revision older than cached",
                 {{"incoming_remote", status.remote_revision_number}, {"cached_remote", cached->remote_revision_number}});
    co_return std::expected<void, vcs::VcsError>{};
  }
  // A load whose status was read before another's has stored drops its
  // result: the slot never goes back to an older picture of the disk.
  if (state.changes.update_from_load(*ticket, std::move(changes)) == decltype(state.changes)::LoadStore::Stale)
    co_return std::expected<void, vcs::VcsError>{};
  state.current_branch.update_if_changed(branch);
  if (!state.lane_sets.is_loaded()) state.pull_state.update_if_changed(provisional_pull_state(status));
  co_return std::expected<void, vcs::VcsError>{};
}

asio::awaitable<std::expected<void, vcs::VcsError>> load_changes(VosselService& service, ChangesLoadProvider& provider,
                                                                 bool scan) {
  auto status = co_await provider.status(scan);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // Taken as the status is read: the engine's calls of one project run one
  // at a time, so the tickets follow the order the pictures were taken in.
  const std::uint64_t ticket = service.state().changes.begin_load();
  MoveMap moves;
  auto detected = co_await detect_disk_moves(service, provider, *status);
  if (detected) {
    *status = std::move(detected->status);
    moves = std::move(detected->moves);
  }
  auto populated = co_await populate_changes(service, std::move(*status), std::move(moves), ticket);
  if (!populated) co_return populated;
  service.state().loading_from_cache.store(false);
  co_return populated;
}

}  // namespace tw2::vossel_service
