/*
 * Puts the history library's revision lookups behind the sync's own error type, so that callers
 * meet one SyncError whether a lookup failed or the sync refused its arguments.
 */
#include "vossel/sync/sync_services.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/history/revision_by_number.hpp"
#include "vossel/repository/anchor_branch.hpp"

namespace vossel::sync {

asio::awaitable<SyncResult<ResolvedRevision>> resolve_revision_on_current_branch(
    const repository::Repository& repository, const branch::RepositoryHandle& handle, const std::string& specifier,
    RevisionLookupSource source) {
  auto resolved = co_await history::resolve_revision_specifier_call(specifier, handle, source, repository);
  if (!resolved) co_return std::unexpected(SyncError(std::move(resolved).error()));
  co_return *resolved;
}

asio::awaitable<SyncResult<std::optional<Hash32>>> find_remote_revision_by_number_on_branch(
    const branch::RepositoryHandle& handle, const BranchId& branch, std::uint64_t number) {
  // Of the two lookup sides the first is searched and the second left out.
  auto found = co_await history::find_revision_by_number(handle, branch, number, history::LookupSides{true, false});
  if (!found) co_return std::unexpected(SyncError(std::move(found).error()));
  // Success can still hold an empty optional, so callers test for an error first and then for a
  // revision.
  co_return *found;
}

// The location comes in as a parameter, so that the error can name the refusing caller.
SyncError sync_refusal(std::string message, std::source_location loc) {
  return SyncError::make(error_set::InvalidArguments{std::move(message)}, loc);
}

}  // namespace vossel::sync
