/*
 * Compares one working tree on disk with a recorded state and reports what differs. The coroutine
 * resolves the requested path to a node, starts a scan over it, and, when reporting is asked for,
 * turns the streamed changes into status events and per-kind counts. The stream is finished before
 * the scan's totals are read, and these are both added to the shared statistics and returned. The
 * small helpers decide which streamed changes are left out.
 */
#include "vossel/status/path_deltas.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "vossel/base/decimal_text.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/state/change_records.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::status {

namespace {

void delta_log(const std::string& message) {
  if (base::log_enabled(base::kLogInfo)) base::emit_vossel_log_message(base::kLogInfo, kStatusLogTarget, message);
}

// Strictly below: the directory itself does not match, and the slash test keeps siblings apart.
// With directory "a", "a/b" matches, while "ab/c" has 'b' at index 1 and "a/" is too short. An
// empty directory does not stand for the root: "x/y" is not below it.
bool below_directory(std::string_view path, std::string_view directory) {
  return path.size() > directory.size() + 1 && path.starts_with(directory) && path[directory.size()] == '/';
}

bool at_or_below_any(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots)
    if (path == root || below_directory(path, root)) return true;
  return false;
}

// A directory has no bit of its own here; it is whatever carries neither the File nor the Link
// bit, so flags of 0 count as a directory.
bool is_directory_flags(std::uint16_t flags) {
  return (flags & (state::node_flags::File | state::node_flags::Link)) == 0;
}

// A file or folder added as dirty and not staged: the revision does not
// hold it. Links are left to the link list's own bookkeeping.
bool is_unstaged_add(std::uint16_t flags) {
  namespace nf = state::node_flags;
  // Comparing the masked value with DirtyAdd tests all three at once: DirtyAdd must be set, Staged
  // and Link must be clear.
  return (flags & (nf::DirtyAdd | nf::Staged | nf::Link)) == nf::DirtyAdd;
}

}  // namespace

asio::awaitable<StatusResult<PathDeltaTotals>> compute_path_deltas_against_filesystem(PathDeltaRequest request) {
  constexpr std::string_view kDiffContext = "computing diff against filesystem";
  delta_log(request.path ? "Calculating deltas against filesystem path: " + std::string(path::path_ref_as_str(*request.path))
                         : std::string("Calculating deltas against filesystem for full repository"));
  const auto started = std::chrono::steady_clock::now();

  scan::ScanSide side = request.state;
  // A caller that has already resolved the node keeps it. Otherwise the scan starts at the root,
  // unless a non-root path is looked up below.
  if (!request.node_resolved) side.node = state::ROOT_NODE;
  if (!request.node_resolved && request.path && !request.path->is_root()) {
    auto found = co_await state::find_node_by_path(*side.state, *side.access, path::path_ref_as_str(*request.path), kNoLinkCrossing);
    if (found) {
      side.node = found->node;
    } else if (found.error().is<error_set::NodeNotFound>()) {
      // A path the state does not hold is no error: it may exist on disk alone, so the scan still
      // runs, with no node on the recorded side. Other lookup failures end the call.
      side.node = state::INVALID_NODE;
    } else {
      co_return std::unexpected(StatusError(std::move(found).error()).context(kDiffContext));
    }
  }
  scan::WorkingTreeScan scan;
  scan.working_tree = request.working_tree;
  // Both sides are the same state and node, so what the scan finds comes from the filesystem and
  // not from two differing trees.
  scan.working = side;
  scan.reference = side;
  scan.path = request.path.value_or(state::PathValue{});
  scan.mode = scan::ScanMode::DiffOnly;
  scan.filter = request.filter;
  scan.request_flags = state::filter_mode::Both;
  scan.probe = request.probe;
  scan.open_link = request.open_link;
  auto running = co_await scan::start_working_tree_scan(std::move(scan));

  std::uint64_t count = 0;
  std::vector<std::string> deleted_dirs;
  std::optional<StatusError> first_error;
  if (request.reporting) {
    const PathDeltaReporting& reporting = *request.reporting;
    for (;;) {
      auto item = co_await state::recv_state_diff_item(running.stream);
      if (!item) break;
      const state::NodeChange& change = *item;
      if (!request.covered_elsewhere.empty() &&
          at_or_below_any(path::path_ref_as_str(state::change_current_path(change)), request.covered_elsewhere))
        continue;
      const bool deleted = change.action == state::change_action::Delete;
      const std::string_view a_path = path::path_ref_as_str(change.from.mapping.path);
      if (reporting.collapse_deleted_dirs && deleted) {
        bool covered = false;
        for (const std::string& dir : deleted_dirs) covered = covered || below_directory(a_path, dir);
        // Relies on a deleted folder arriving before its contents: the folder is reported and
        // remembered, then "a/b" is dropped once "a" is listed. This happens before the count, so
        // collapsed entries are not in the logged number.
        if (covered) continue;
        if (is_directory_flags(change.from.flags) && state::is_no_node(change.to.mapping.node))
          deleted_dirs.emplace_back(a_path);
      }
      ++count;
      if (deleted && is_unstaged_add(change.from.flags)) {
        const state::NodeMapping& gone = change.from.mapping;
        // An add that was never staged and is now gone leaves nothing to report. Its node is
        // handed to the caller's stale collection instead, and no event or per-kind count is made.
        if (request.stale && gone.state && gone.repository && !state::is_no_node(gone.node)) request.stale->add(gone.state, gone.repository->access, gone.node);
        continue;
      }
      if ((change.flags & state::change_flags::Staged) != 0) {
        delta_log("Ignore staged file " + std::string(path::path_ref_as_str(state::change_current_path(change))));
        continue;
      }
      std::uint64_t size = 0;
      if (!deleted) {
        // An entry the scan has already observed saves a metadata request. Size stays 0 for
        // deletions and for anything that is not a file.
        if (change.to.observed) {
          if (change.to.observed->kind == state::ObservedEntry::Kind::File) size = change.to.observed->size;
        } else {
          auto metadata = co_await working_copy::provider_path_metadata(request.operation, change.to.mapping.path);
          if (!metadata) {
            // The first failure is kept and the loop goes on, so later changes are still reported.
            // The error is returned at the end, after the statistics have been updated.
            if (!first_error) first_error.emplace(StatusError(std::move(metadata).error()).context("accessing metadata for file"));
            continue;
          }
          if (metadata->kind == working_copy::PathKind::File) size = metadata->size;
        }
      }
      count_change_kind(*reporting.statistics, change.action);
      emit_path_status_event(build_path_status_event(change, size));
    }
  }
  auto finished = co_await state::finish_state_diff_stream(running.stream);
  if (!finished) co_return std::unexpected(StatusError(std::move(finished).error()).context(kDiffContext));
  PathDeltaTotals totals{running.totals->counters[scan::counter::ComparedByContent],
                         running.totals->counters[scan::counter::AcceptedByTime]};
  if (request.reporting) {
    request.reporting->statistics->hash_checks.fetch_add(totals.hash_checks, std::memory_order_relaxed);
    request.reporting->statistics->mtime_matches.fetch_add(totals.mtime_matches, std::memory_order_relaxed);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  delta_log("Scan reported " + std::to_string(count) + " file system changes in " +
            base::fixed_decimal_text(seconds, 3) + "s");
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return totals;
}

}  // namespace vossel::status
