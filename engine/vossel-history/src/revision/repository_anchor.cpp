// The current anchor as the repository records it, for callers that have the
// opened repository rather than a loader of their own.

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/history/history_listing.hpp"
#include "vossel/history/revision_spec.hpp"
#include "vossel/repository/anchor_branch.hpp"

namespace vossel::history {

CurrentAnchorLoader repository_anchor_loader(const repository::Repository& repository) {
  // The closure keeps a reference, so the repository must outlive the loader. The lambda is also a
  // coroutine whose captures live in the closure rather than in the coroutine frame, so the loader
  // itself must stay alive until the awaitable it returned has finished.
  return [&repository]() -> asio::awaitable<state::StateResult<CurrentAnchor>> {
    // Nothing is cached here: each call of the loader asks for the record again.
    auto record = co_await repository::load_current_anchor_record(repository);
    if (!record) co_return std::unexpected(state::StateErrorSet(std::move(record).error()));
    co_return CurrentAnchor{record->revision, record->branch};
  };
}

asio::awaitable<state::StateResult<ResolvedRevision>> resolve_revision_specifier_call(
    std::string specifier, const RepositoryHandle& repository, RevisionLookupSource source,
    const repository::Repository& anchors) {
  // Awaiting here, rather than handing the inner awaitable back, keeps the temporary loader alive
  // until the inner call completes.
  co_return co_await resolve_revision_specifier_call(std::move(specifier), repository, source,
                                                     repository_anchor_loader(anchors));
}

asio::awaitable<RevisionHistoryResult> list_revision_history(const RepositoryHandle& repository,
                                                             VosselRevisionHistoryArgs args,
                                                             const repository::Repository& anchors) {
  co_return co_await list_revision_history(repository, std::move(args), repository_anchor_loader(anchors));
}

}  // namespace vossel::history
