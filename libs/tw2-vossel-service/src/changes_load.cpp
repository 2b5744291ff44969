/*
 * Turns a status read from the engine into the stored picture of changed files: a folder tree, the
 * branch record and a first pull state. A full load reads the status, takes a ticket, detects
 * moves on disk, stats the files on a separate pool and stores the result. A scoped load does the
 * same for a few paths and merges them into the stored picture, falling back to the full load when
 * there is no picture or a scope covers the root. The ticket and `changes_picture_mutex` order the
 * stores, and the mutex is never held across a `co_await`.
 */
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
  // Built on the first call and shared by later loads. With two threads, at most two stat batches
  // run through it at once; a third waits its turn.
  static asio::thread_pool pool(2);
  return pool;
}

// Yields nothing when the stat fails, for example because the file vanished after the status was
// read, so one missing file does not fail the load. `::stat` follows symbolic links, so a link
// reports its target's size and time.
std::optional<StatResult> stat_one(const std::string& relative, const std::string& absolute) {
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) return std::nullopt;
  // The time is kept in whole milliseconds: 5 s and 250,000,000 ns become 5 * 1000 + 250 = 5250.
  // The widening to 64 bits comes before the multiplication, so the product cannot overflow a
  // narrower type.
  return StatResult{relative, static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000};
}

std::string final_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Size and time are part of the key, so an edited file gets a new one: 2048 bytes at 5250 ms for
// `a/b.png` gives `wc:2048_5250:a/b.png`.
std::string working_copy_thumbnail_key(std::uint64_t size, std::int64_t mtime_ms, const std::string& path) {
  return "wc:" + std::to_string(size) + "_" + std::to_string(mtime_ms) + ":" + path;
}

// Estimates the counts from the two revision numbers alone. Local 5 and remote 8 give 3 to pull
// and 0 to push, so at least one count is always zero. The comparison before each subtraction
// keeps the unsigned values from wrapping.
PullStateInfo provisional_pull_state(const VosselStatus& status) {
  PullStateInfo p;
  const std::uint64_t local = status.local_revision_number, remote = status.remote_revision_number;
  p.commits_to_pull = remote > local ? remote - local : 0;
  p.commits_to_push = local > remote ? local - remote : 0;
  p.recommended_strategy = git::PullStrategy::Merge;
  return p;
}

}  // namespace

// Stats the pairs on several threads and blocks until all are done. Pairs whose stat failed are
// left out and the results come grouped by worker, not in input order, so callers must match them
// by path.
std::vector<StatResult> parallel_stat(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // One worker per 256 pairs or part of them, bounded by the hardware threads: 1000 pairs allow
  // 1000 / 256 + 1 = 4. The lower bound of 1 covers an empty list and a `hardware_concurrency()`
  // of 0, and keeps the stride below from being zero.
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, std::max<std::size_t>(1, pairs.size() / 256 + 1));
  std::vector<std::vector<StatResult>> parts(std::min<std::size_t>(workers, 8));
  {
    // The inner block matters: leaving it joins the threads, so `parts` is complete before it is
    // read.
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < parts.size(); ++w)
      threads.emplace_back([&, w] {
        // Worker `w` takes every `parts.size()`-th pair; with 4 workers, worker 1 takes 1, 5, 9
        // and so on. It writes to `parts[w]` alone, so no lock is needed.
        for (std::size_t i = w; i < pairs.size(); i += parts.size())
          if (auto r = stat_one(pairs[i].first, pairs[i].second)) parts[w].push_back(std::move(*r));
      });
  }
  std::vector<StatResult> out;
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
  return out;
}

namespace {

// Folders and deleted entries are skipped; they still get a tree record later, without size, time
// or thumbnail key.
std::vector<std::pair<std::string, std::string>> files_to_stat(const std::string& root, const VosselStatus& status) {
  std::vector<std::pair<std::string, std::string>> to_stat;
  for (const VosselStatusEntry& e : status.entries)
    if (e.kind != VosselNodeKind::Directory && e.status != VosselFileStatus::Deleted)
      to_stat.emplace_back(e.path, git::join_absolute_path(root, e.path));
  return to_stat;
}

// `to_stat` lives in the caller's frame until the result is back.
asio::awaitable<std::expected<std::vector<StatResult>, vcs::VcsError>> stat_on_pool(
    const std::vector<std::pair<std::string, std::string>>& to_stat) {
  try {
    // `run` is a named local because the coroutine it starts reads its capture through the lambda
    // object, which must outlive the `co_await`.
    auto run = [&]() -> asio::awaitable<std::vector<StatResult>> { co_return parallel_stat(to_stat); };
    auto done = co_await asio::co_spawn(changes_stat_pool(), run(), asio::use_awaitable);
    co_return done;
  } catch (const std::exception& e) {
    co_return std::unexpected(vcs::VcsError::internal(std::string("vossel load_changes: stat task join: ") + e.what()));
  }
}

// Joins the status entries with the stat results by path and builds the tree from them. It touches
// no stored state, so it runs without the lock.
ChangesState changes_from_status(const VosselService& service, const VosselStatus& status, MoveMap moves,
                                 const std::vector<StatResult>& stats) {
  const std::string root = service.root().native();
  std::map<std::string, const StatResult*> by_path;
  // The map points into `stats`, which must stay unchanged while the records are built.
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
    // The cast relies on both enums giving the same number to the same status; a change to one
    // must be made in the other.
    r.status = static_cast<git::WorkingCopyFileStatus::Kind>(e.status);
    r.is_staged = e.staged;
    if (auto s = by_path.find(e.path); s != by_path.end()) {
      r.size = s->second->size;
      // A time before 1970 is negative and would become a huge unsigned value, so `mtime` is then
      // left unset.
      if (s->second->mtime_ms >= 0) r.mtime = static_cast<std::uint64_t>(s->second->mtime_ms);
      r.thumbnail_key = working_copy_thumbnail_key(s->second->size, s->second->mtime_ms, e.path);
    }
    r.absolute_path = git::join_absolute_path(root, e.path);
    r.is_binary = git::is_binary_extension(e.path);
    // Folder entries do not count as changes themselves; the changed folders are derived from the
    // files and submodules below them.
    if (e.kind == VosselNodeKind::File || e.kind == VosselNodeKind::Submodule) changed_paths.insert(e.path);
    if (e.status == VosselFileStatus::Renamed && e.kind == VosselNodeKind::File && e.old_path)
      changes.moved_away.insert(*e.old_path);
    if (e.further_flags[0]) changes.engine_flagged_entries = true;
    records.push_back(std::move(r));
  }
  changes.tree = git_service::arena_tree_build_from_paths(std::move(records), service.root());
  // Works on the finished tree, so it has to follow the build.
  git_service::arena_tree_aggregate_folders(changes.tree);
  changes.branch = status.branch_name;
  changes.changed_folders = git_service::ancestor_folders(changed_paths);
  changes.renames = std::move(moves);
  return changes;
}

// True when the status knows an older remote revision than the cached record of the same branch:
// cached 12 against incoming 10 is rejected, 12 against 12 is not. A remote number of 0, another
// branch or an empty cache never rejects.
bool older_remote_than_cached(const VosselState& state, const VosselStatus& status) {
  auto cached = state.current_branch.read();
  if (!cached || status.remote_revision_number == 0 || status.branch_id != cached->id ||
      status.remote_revision_number >= cached->remote_revision_number)
    return false;
  logging::log(logging::Level::Warn, "app", "vossel: populate rejected, remote revision older than cached",
               {{"incoming_remote", status.remote_revision_number}, {"cached_remote", cached->remote_revision_number}});
  return true;
}

// With `changes_picture_mutex` held. False when a later load has stored.
bool store_changes_locked(VosselState& state, std::uint64_t ticket, const VosselStatus& status, const MoveMap& moves,
                          ChangesState changes) {
  // A load whose status was read before another's has stored drops its
  // result: the slot never goes back to an older picture of the disk.
  if (state.changes.update_from_load(ticket, std::move(changes)) == decltype(state.changes)::LoadStore::Stale)
    return false;
  // Generations start at 1 and grow with each store, so a scoped load can tell whether the picture
  // it merged with is still the current one. The picture is replaced under the same lock as the
  // `changes` slot, which keeps the two in step.
  const std::uint64_t generation = state.changes_picture ? state.changes_picture->generation + 1 : 1;
  state.changes_picture = VosselState::ChangesPicture{status.entries, moves, generation};
  return true;
}

void store_branch_records(VosselState& state, const VosselStatus& status) {
  state.current_branch.update_if_changed(branch_info_from_status(status));
  // The estimate is written only until the lane sets are loaded, so it cannot overwrite the pull
  // state after that.
  if (!state.lane_sets.is_loaded()) state.pull_state.update_if_changed(provisional_pull_state(status));
}

// An empty scope covers everything. Otherwise the path must equal the scope or continue it with a
// slash: `src` covers `src/a.txt` but not `src2/a.txt`.
bool path_in_scopes(const std::string& path, const std::vector<std::string>& scopes) {
  for (const std::string& s : scopes)
    if (s.empty() || path == s || (path.size() > s.size() && path.starts_with(s) && path[s.size()] == '/'))
      return true;
  return false;
}

// A rename belongs to a scope if either of its sides does.
bool entry_in_scopes(const VosselStatusEntry& e, const std::vector<std::string>& scopes) {
  return path_in_scopes(e.path, scopes) || (e.old_path && path_in_scopes(*e.old_path, scopes));
}

// `a/b/c` gives `a/b`. A top-level path gives the empty string, which as a scope means the whole
// tree.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The stored entries outside `scopes`, then the scoped status's, by path.
VosselStatus merged_status(const VosselState::ChangesPicture& picture, VosselStatus scoped,
                           const std::vector<std::string>& scopes) {
  // Stored entries inside the scopes are dropped first, so a file that is no longer changed
  // disappears when the scoped status does not report it. Fields other than the entries come from
  // the scoped status.
  std::vector<VosselStatusEntry> entries;
  for (const VosselStatusEntry& e : picture.entries)
    if (!entry_in_scopes(e, scopes)) entries.push_back(e);
  std::move(scoped.entries.begin(), scoped.entries.end(), std::back_inserter(entries));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const VosselStatusEntry& a, const VosselStatusEntry& b) { return a.path < b.path; });
  scoped.entries = std::move(entries);
  return scoped;
}

MoveMap merged_moves(const MoveMap& stored, const MoveMap& scoped, const std::vector<std::string>& scopes) {
  MoveMap out;
  // A stored move with either side in the scopes is dropped, and stays only if the scoped read
  // found it again. For the same target the scoped source wins.
  for (const auto& [to, from] : stored)
    if (!path_in_scopes(to, scopes) && !path_in_scopes(from, scopes)) out.emplace(to, from);
  for (const auto& [to, from] : scoped) out[to] = from;
  return out;
}

}  // namespace

asio::awaitable<std::expected<void, vcs::VcsError>> populate_changes(VosselService& service, VosselStatus status,
                                                                     MoveMap moves, std::optional<std::uint64_t> ticket) {
  // A caller that read the status earlier passes the ticket from that time; one taken here would
  // rank an old picture as a newer one.
  if (!ticket) ticket = service.state().changes.begin_load();
  auto stat_list = files_to_stat(service.root().native(), status);
  auto stats = co_await stat_on_pool(stat_list);
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  ChangesState changes = changes_from_status(service, status, moves, *stats);

  VosselState& state = service.state();
  // A rejected or superseded picture still counts as success, but the branch records are then left
  // alone.
  if (older_remote_than_cached(state, status)) co_return std::expected<void, vcs::VcsError>{};
  {
    std::lock_guard lock(state.changes_picture_mutex);
    if (!store_changes_locked(state, *ticket, status, moves, std::move(changes)))
      co_return std::expected<void, vcs::VcsError>{};
  }
  store_branch_records(state, status);
  co_return std::expected<void, vcs::VcsError>{};
}

namespace {

// A scope below a folder entry (an untracked or deleted folder the engine
// reports whole) becomes that folder; a stored move with one side in the
// scopes brings the other side's folder in, so the pair is read again whole.
std::vector<std::string> widen_scopes_over_stored(VosselState& state, std::vector<std::string> scopes) {
  std::lock_guard lock(state.changes_picture_mutex);
  if (!state.changes_picture) return scopes;
  const VosselState::ChangesPicture& picture = *state.changes_picture;
  for (const VosselStatusEntry& e : picture.entries) {
    if (e.kind != VosselNodeKind::Directory || e.path.empty()) continue;
    // With a stored folder entry `assets`, the scope `assets/tex/a.png` becomes `assets`, so the
    // merge replaces the folder entry as a whole.
    for (std::string& s : scopes)
      if (s.size() > e.path.size() && s.starts_with(e.path) && s[e.path.size()] == '/') s = e.path;
  }
  // Collected apart so that every pair is tested against the same scopes. For a move from `a/x` to
  // `b/x` and the scope `a`, `b` is added; if the other side is at the top level, the empty scope
  // is added and the caller does a full load.
  std::vector<std::string> more;
  auto widen = [&](const std::string& a, const std::string& b) {
    const bool in_a = path_in_scopes(a, scopes), in_b = path_in_scopes(b, scopes);
    if (in_a && !in_b) more.push_back(parent_of(b));
    if (in_b && !in_a) more.push_back(parent_of(a));
  };
  for (const VosselStatusEntry& e : picture.entries)
    if (e.old_path) widen(e.path, *e.old_path);
  for (const auto& [to, from] : picture.moves) widen(to, from);
  for (std::string& m : more)
    if (!path_in_scopes(m, scopes)) scopes.push_back(std::move(m));
  std::sort(scopes.begin(), scopes.end());
  // `unique` removes neighbours only, hence the sort. Two scopes under one folder entry have
  // become the same string by now.
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  return scopes;
}

}  // namespace

asio::awaitable<std::expected<void, vcs::VcsError>> load_changes_in_scopes(VosselService& service,
                                                                           ChangesLoadProvider& provider,
                                                                           std::vector<std::string> scopes) {
  VosselState& state = service.state();
  {
    std::lock_guard lock(state.changes_picture_mutex);
    // Without a stored picture there is nothing to merge into, so the cleared scopes lead to the
    // full load below.
    if (!state.changes_picture) scopes.clear();
  }
  if (!scopes.empty()) scopes = widen_scopes_over_stored(state, std::move(scopes));
  if (scopes.empty() || path_in_scopes("", scopes)) co_return co_await load_changes(service, provider, true);

  auto reading = provider.scoped_status(scopes);
  auto status = co_await std::move(reading);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // Taken once, right after the read and before the move detection, and kept through the retries:
  // the age of this load is that of its status, not of its last merge.
  const std::uint64_t ticket = state.changes.begin_load();
  MoveMap moves;
  auto detected = co_await detect_disk_moves(service, provider, *status);
  // Without a detection result the load goes on with the status as read and no moves.
  if (detected) {
    *status = std::move(detected->status);
    moves = std::move(detected->moves);
  }
  // A rejected or superseded picture ends the load as the full load ends:
  // the state is a fresh one now, not the snapshot's.
  if (older_remote_than_cached(state, *status)) {
    state.loading_from_cache.store(false);
    co_return std::expected<void, vcs::VcsError>{};
  }
  // The stat runs off the lock; a store meanwhile makes the merge start over
  // on the newer picture.
  for (;;) {
    std::uint64_t generation = 0;
    VosselStatus merged;
    MoveMap merged_map;
    {
      std::lock_guard lock(state.changes_picture_mutex);
      // The picture is gone, so the scoped result has no base and the full load after the loop
      // takes over.
      if (!state.changes_picture) break;
      generation = state.changes_picture->generation;
      merged = merged_status(*state.changes_picture, *status, scopes);
      merged_map = merged_moves(state.changes_picture->moves, moves, scopes);
    }
    auto stat_list = files_to_stat(service.root().native(), merged);
    auto stats = co_await stat_on_pool(stat_list);
    if (!stats) co_return std::unexpected(std::move(stats.error()));
    ChangesState changes = changes_from_status(service, merged, merged_map, *stats);
    {
      std::lock_guard lock(state.changes_picture_mutex);
      // Another store came in during the stat, so this merge rests on old entries. The next turn
      // merges the same scoped status with the new picture, or leaves the loop if there is none.
      if (!state.changes_picture || state.changes_picture->generation != generation) continue;
      if (!store_changes_locked(state, ticket, merged, merged_map, std::move(changes))) {
        state.loading_from_cache.store(false);
        co_return std::expected<void, vcs::VcsError>{};
      }
    }
    store_branch_records(state, merged);
    state.loading_from_cache.store(false);
    co_return std::expected<void, vcs::VcsError>{};
  }
  co_return co_await load_changes(service, provider, true);
}

asio::awaitable<std::expected<ChangesStatusRead, vcs::VcsError>> read_changes_status(VosselService& service,
                                                                                 ChangesLoadProvider& provider,
                                                                                 bool scan) {
  auto status = co_await provider.status(scan);
  // A failed read returns before a ticket is taken.
  if (!status) co_return std::unexpected(std::move(status.error()));
  // Taken as the status is read: the engine's calls of one project run one
  // at a time, so the tickets follow the order the pictures were taken in.
  const std::uint64_t ticket = service.state().changes.begin_load();
  co_return ChangesStatusRead{std::move(*status), ticket};
}

asio::awaitable<std::expected<void, vcs::VcsError>> finish_changes_load(VosselService& service,
                                                                        ChangesLoadProvider& provider,
                                                                        ChangesStatusRead read) {
  MoveMap moves;
  auto detected = co_await detect_disk_moves(service, provider, read.status);
  if (detected) {
    read.status = std::move(detected->status);
    moves = std::move(detected->moves);
  }
  // Hands on the ticket from the read, since the move detection in between may let another load
  // start.
  auto populated = co_await populate_changes(service, std::move(read.status), std::move(moves), read.ticket);
  // On an error `loading_from_cache` stays as it was; it is cleared after a success, including one
  // whose picture was dropped.
  if (!populated) co_return populated;
  service.state().loading_from_cache.store(false);
  co_return populated;
}

asio::awaitable<std::expected<void, vcs::VcsError>> load_changes(VosselService& service, ChangesLoadProvider& provider,
                                                                 bool scan) {
  auto read = co_await read_changes_status(service, provider, scan);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto finishing = finish_changes_load(service, provider, std::move(*read));
  co_return co_await std::move(finishing);
}

}  // namespace tw2::vossel_service
