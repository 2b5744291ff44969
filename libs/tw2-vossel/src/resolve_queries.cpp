/*
 * Reduces a backend status to the fields a scan needs, and answers from a scanned status whether a
 * merge is in progress and whether its sides are exchanged.
 */
#include "tw2/vossel/resolve_queries.hpp"

#include <utility>

namespace tw2::vossel {

ScannedStatus scanned_status_of(const BackendStatus& status) {
  ScannedStatus out;
  out.merge_in_progress = status.merge_in_progress;
  // The emptiness test keeps two empty revisions from counting as a match.
  out.sides_exchanged = !status.merged_revision.empty() && status.merged_revision == status.revision;
  out.entries.reserve(status.entries.size());
  for (const BackendStatusEntry& e : status.entries)
    out.entries.push_back({e.path, {e.staged, e.merge, e.unresolved, e.dirty}, e.state, e.conflict_settled});
  return out;
}

std::expected<MergeProbe, vcs::VcsError> probe_merge_in_progress(const BackendQueries& queries,
                                                           const std::filesystem::path& root,
                                                           const std::string& identity, const LogScope& log_scope) {
  auto status = queries.status_scanned(root, identity, log_scope);
  if (!status) return std::unexpected(std::move(status.error()));
  // Matching revisions count as exchanged sides only during a merge, so the second flag is never
  // set without the first.
  return MergeProbe{status->merge_in_progress, status->merge_in_progress && status->sides_exchanged};
}

}  // namespace tw2::vossel
