#include "tw2/vossel/resolve_queries.hpp"

#include <utility>

namespace tw2::vossel {

std::expected<MergeProbe, vcs::VcsError> probe_merge_in_progress(const BackendQueries& queries,
                                                           const std::filesystem::path& root,
                                                           const std::string& identity, const LogScope& log_scope) {
  auto status = queries.status_scanned(root, identity, log_scope);
  if (!status) return std::unexpected(std::move(status.error()));
  return MergeProbe{status->merge_in_progress, status->merge_in_progress && status->sides_exchanged};
}

}  // namespace tw2::vossel
