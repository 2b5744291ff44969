/*
 * Finds the head revision of a branch by name, trying the cheapest source first: the stored list,
 * then the engine's local branches, then the server's. The last field of the result is true only
 * when the answer came from the server.
 */
#include "tw2/vossel/read_viewed_branch.hpp"

#include <utility>

namespace tw2::vossel {

std::expected<ViewedBranch, vcs::VcsError> resolve_viewed_branch_head(const BackendReadContext& context,
                                                                      const std::vector<BranchInfo>& stored,
                                                                      std::string_view branch) {
  // Stored remote branches and entries without a head are passed over, leaving the later lookups
  // to decide.
  for (const BranchInfo& info : stored)
    if (info.name == branch && !info.is_remote && info.head) return ViewedBranch{info.name, *info.head, false};

  auto local = backend_branch_list(context);
  if (!local) return std::unexpected(std::move(local).error());
  for (const BranchEntry& row : *local)
    if (row.name == branch && !row.latest.empty() && !is_all_zero_hex(row.latest))
      return ViewedBranch{row.name, row.latest, false};

  // The reachability gate runs after both local lookups, so a branch known locally resolves even
  // while the server cannot be reached.
  if (auto gate = require_server_reachable(context.repository_path); !gate)
    return std::unexpected(std::move(gate).error());
  auto remote = backend_branch_list_remote(context);
  if (!remote) {
    // A repository without a server: no branch can be the server's alone.
    const auto* failed = remote.error().get_if<vcs::vcs_errors::CommandFailed>();
    if (failed == nullptr || failed->exit_code != kNoRemoteStatus) return std::unexpected(std::move(remote).error());
    remote = std::vector<BranchEntry>{};
  }
  for (const BranchEntry& row : *remote) {
    if (row.name != branch) continue;
    // A local row without a revision is skipped in favour of the server's, but here no further
    // source is left, so it becomes an error.
    if (is_all_zero_hex(row.latest))
      return std::unexpected(vcs::VcsError::internal("branch `" + std::string(branch) + "` has no revision"));
    return ViewedBranch{row.name, row.latest, true};
  }
  return std::unexpected(vcs::VcsError::internal("branch `" + std::string(branch) + "` not found"));
}

}  // namespace tw2::vossel
