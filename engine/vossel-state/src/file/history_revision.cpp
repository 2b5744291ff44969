#include "vossel/state/history_revision.hpp"

#include <string>

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/storage/execution_context.hpp"

namespace vossel::state {

ResolutionMode history_resolution_mode() {
  const auto context = storage::try_current_execution_context();
  if (!context) return ResolutionMode::LocalAndRemote;
  if (context->local_only || context->stay_local) return ResolutionMode::LocalOnly;
  if (context->remote_only) return ResolutionMode::RemoteOnly;
  return ResolutionMode::LocalAndRemote;
}

asio::awaitable<std::expected<Hash32, error_set::FileHistoryError>> resolve_history_query_revision(
    const RevisionSpecifierResolver& resolve, std::string_view specifier) {
  const ResolutionMode mode = history_resolution_mode();
  auto resolved = co_await resolve(specifier, mode);
  if (resolved) co_return *resolved;
  StateErrorSet error = std::move(resolved).error();
  if (error.is<error_set::NotAuthenticated>() || error.is<error_set::NotAuthorized>()) {
    // Kinds the file history's set lacks would become `Internal` around the
    // original error; the set holds every engine kind.
    error_set::FileHistoryError kept(std::move(error));
    co_return std::unexpected(std::move(kept).context(kResolvingHistoryRevision));
  }
  auto not_found = error_set::FileHistoryError::make(error_set::RevisionNotFound{std::string(specifier)});
  not_found.trace() = error.trace().copy();
  co_return std::unexpected(std::move(not_found).context(kResolvingHistoryRevision));
}

}  // namespace vossel::state
