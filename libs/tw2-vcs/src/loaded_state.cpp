/*
 * Returns a repository's changes with as little work as possible: it loads when nothing is loaded,
 * otherwise reads, and refreshes once if the read is empty.
 */
#include "tw2/vcs/loaded_state.hpp"

namespace tw2::vcs {

asio::awaitable<std::expected<ChangesState, std::string>> get_loaded_repo_state(RepoStateService& service) {
  if (!service.is_loaded()) {
    auto loaded = co_await service.get_or_load_changes_state();
    if (!loaded) co_return std::unexpected(loaded.error().display());
    co_return std::move(*loaded);
  }
  if (auto changes = co_await service.read_changes_state()) co_return std::move(*changes);

  // Loaded but without changes: a refresh is what fills the slice.
  auto refreshed = co_await service.refresh_repo_state();
  if (!refreshed) co_return std::unexpected(refreshed.error().display());
  // The refresh result serves only as an error check; a second empty read ends in an error, not
  // another refresh.
  if (auto changes = co_await service.read_changes_state()) co_return std::move(*changes);
  co_return std::unexpected(std::string("changes unavailable after load"));
}

}  // namespace tw2::vcs
