#include "tw2/vossel/resolve_queries.hpp"

#include <utility>

namespace tw2::vossel {

std::expected<bool, vcs::VcsError> probe_merge_in_progress(const BackendQueries& queries,
                                                           const std::filesystem::path& root,
                                                           const std::string& identity, const LogScope& log_scope) {
  auto status = queries.status_scanned(root, identity, log_scope);
  if (!status) return std::unexpected(std::move(status.error()));
  return status->merge_in_progress;
}

}  // namespace tw2::vossel
